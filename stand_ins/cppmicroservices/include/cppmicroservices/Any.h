/*
 * Stores one value of any copyable type behind a common interface and gives it back only when
 * asked for by its exact type. An Any owns a heap-allocated Holder through its Placeholder base,
 * and copying, comparing and printing go through the virtual calls. The any_cast and ref_any_cast
 * functions rest on the pointer form of any_cast, which compares type_info before it touches the
 * held value; the others turn its null result into an exception. The traits in `detail` choose at
 * compile time how a held type is printed and compared.
 */
#ifndef CPPMICROSERVICES_ANY_H
#define CPPMICROSERVICES_ANY_H

#include <cppmicroservices/FrameworkExport.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace cppmicroservices {

class Any;

namespace detail {
// [[noreturn]], so the casts below can dereference their result right after the null test.
[[noreturn]] US_Framework_EXPORT void ThrowBadAnyCastException(std::type_info const& source,
                                                               std::type_info const& target);
US_Framework_EXPORT std::string GetDemangledName(std::type_info const& typeInfo);

// False unless `os << value` compiles for a const T: the specialisation below then drops out by
// substitution failure instead of causing an error.
template <class T, class = void>
struct IsStreamable : std::false_type {};
template <class T>
struct IsStreamable<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<T const&>())>>
    : std::true_type {};

template <class T, class = void>
struct IsEqualityComparable : std::false_type {};
template <class T>
struct IsEqualityComparable<T, std::void_t<decltype(std::declval<T const&>() == std::declval<T const&>())>>
    : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Strings come first because they are streamable too, and vectors recurse per element: {1, 2, 3}
// gives "[1,2,3]", an empty vector "[]". A type that cannot be streamed yields its type name, so
// converting it still compiles.
template <class T>
std::string AnyValueToString(T const& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (IsVector<T>::value) {
    std::string out = "[";
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ",";
      out += AnyValueToString(*it);
    }
    return out + "]";
  } else if constexpr (IsStreamable<T>::value) {
    std::ostringstream os;
    os << value;
    return os.str();
  } else {
    return GetDemangledName(typeid(T));
  }
}
}  // namespace detail

class US_Framework_EXPORT BadAnyCastException : public std::bad_cast {
 public:
  explicit BadAnyCastException(std::string msg = "") : _msg(std::move(msg)) {}
  ~BadAnyCastException() override = default;
  char const* what() const noexcept override { return _msg.c_str(); }

 private:
  std::string _msg;
};

template <class ValueType>
ValueType* any_cast(Any* operand);
template <class ValueType>
ValueType const* any_cast(Any const* operand);

// A type-erased value. Holds a std::decay_t of what it is given; arrays (string
// literals) are refused so that nobody stores a dangling char pointer.
class US_Framework_EXPORT Any {
 public:
  Any() = default;

  // The enable_if leaves Any arguments to the copy and move constructors. Without it, a non-const
  // Any lvalue would match this template better than `Any const&`.
  template <class ValueType, class = std::enable_if_t<!std::is_same_v<std::decay_t<ValueType>, Any>>>
  Any(ValueType&& value) : _content(std::make_unique<Holder<std::decay_t<ValueType>>>(std::forward<ValueType>(value))) {
    static_assert(!std::is_array_v<std::remove_reference_t<ValueType>>,
                  "cppmicroservices::Any cannot hold an array; wrap string literals in std::string");
  }

  // Deep copy: each Any owns its own Holder, so changing one through a cast leaves the other as it
  // was.
  Any(Any const& other) : _content(other._content ? other._content->Clone() : nullptr) {}
  Any(Any&& other) noexcept = default;

  Any& operator=(Any const& rhs) {
    // Copies first, then swaps: if cloning throws, this Any keeps its old value, and
    // self-assignment needs no test.
    Any(rhs).Swap(*this);
    return *this;
  }
  Any& operator=(Any&& rhs) noexcept = default;

  template <class ValueType, class = std::enable_if_t<!std::is_same_v<std::decay_t<ValueType>, Any>>>
  Any& operator=(ValueType&& rhs) {
    Any(std::forward<ValueType>(rhs)).Swap(*this);
    return *this;
  }

  Any& Swap(Any& rhs) noexcept {
    std::swap(_content, rhs._content);
    return *this;
  }

  bool Empty() const { return !_content; }

  // An empty Any reports typeid(void), which no held value can have, so the casts need no separate
  // test for emptiness.
  std::type_info const& Type() const { return _content ? _content->Type() : typeid(void); }

  // Throws std::logic_error("empty any") when empty.
  std::string ToString() const {
    if (!_content) throw std::logic_error("empty any");
    return _content->ToString();
  }

  std::string ToStringNoExcept() const { return _content ? _content->ToString() : std::string(); }

  bool operator==(Any const& rhs) const {
    // Two empty values are equal; an empty and a filled one are not.
    if (Empty() || rhs.Empty()) return Empty() && rhs.Empty();
    // The type test must come first, since Equals casts without checking. An int 1 and a long 1
    // therefore differ.
    return Type() == rhs.Type() && _content->Equals(*rhs._content);
  }
  bool operator!=(Any const& rhs) const { return !(*this == rhs); }

  // Hidden friend: found only for actual Any arguments, so it never makes an
  // arbitrary type look streamable through the converting constructor.
  friend std::ostream& operator<<(std::ostream& os, Any const& any) { return os << any.ToString(); }

 private:
  struct Placeholder {
    // Virtual because `_content` deletes the Holder through this base.
    virtual ~Placeholder() = default;
    virtual std::type_info const& Type() const = 0;
    virtual std::unique_ptr<Placeholder> Clone() const = 0;
    virtual std::string ToString() const = 0;
    virtual bool Equals(Placeholder const& other) const = 0;
  };

  template <class T>
  struct Holder final : Placeholder {
    template <class U, class = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Holder>>>
    explicit Holder(U&& v) : held(std::forward<U>(v)) {}
    std::type_info const& Type() const override { return typeid(T); }
    std::unique_ptr<Placeholder> Clone() const override { return std::make_unique<Holder>(held); }
    std::string ToString() const override { return detail::AnyValueToString(held); }
    // Precondition: `other` is a Holder of the same T, which operator== has established.
    bool Equals(Placeholder const& other) const override {
      if constexpr (detail::IsEqualityComparable<T>::value) {
        return static_cast<bool>(held == static_cast<Holder const&>(other).held);
      } else {
        // Values of a type without operator== are never equal, not even a value and its own copy.
        return false;
      }
    }
    T held;
  };

  template <class ValueType>
  friend ValueType* any_cast(Any* operand);

  // Null means empty; moving from an Any leaves it so.
  std::unique_ptr<Placeholder> _content;
};

template <class ValueType>
ValueType* any_cast(Any* operand) {
  using V = std::remove_cv_t<ValueType>;
  // Only the exact type matches: there is no conversion from int to long or from derived to base.
  // A null operand gives nullptr as well.
  if (!operand || operand->Type() != typeid(V)) return nullptr;
  return &static_cast<Any::Holder<V>*>(operand->_content.get())->held;
}

template <class ValueType>
ValueType const* any_cast(Any const* operand) {
  // The const_cast only serves to share the lookup; the result is const again and nothing is
  // written.
  return any_cast<ValueType>(const_cast<Any*>(operand));
}

template <class ValueType>
ValueType any_cast(Any const& operand) {
  using V = std::remove_cv_t<std::remove_reference_t<ValueType>>;
  V const* result = any_cast<V>(&operand);
  if (!result) detail::ThrowBadAnyCastException(operand.Type(), typeid(V));
  return *result;
}

template <class ValueType>
ValueType any_cast(Any& operand) {
  using V = std::remove_cv_t<std::remove_reference_t<ValueType>>;
  // V has its reference removed for the lookup, while the return type keeps it: any_cast<int&>(a)
  // refers to the int inside `a`, any_cast<int>(a) copies it.
  V* result = any_cast<V>(&operand);
  if (!result) detail::ThrowBadAnyCastException(operand.Type(), typeid(V));
  return *result;
}

// Avoids the copy that any_cast makes; the reference is valid only until the Any is destroyed or
// given another value.
template <class ValueType>
ValueType const& ref_any_cast(Any const& operand) {
  ValueType const* result = any_cast<ValueType>(&operand);
  if (!result) detail::ThrowBadAnyCastException(operand.Type(), typeid(ValueType));
  return *result;
}

template <class ValueType>
ValueType& ref_any_cast(Any& operand) {
  ValueType* result = any_cast<ValueType>(&operand);
  if (!result) detail::ThrowBadAnyCastException(operand.Type(), typeid(ValueType));
  return *result;
}

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_ANY_H
