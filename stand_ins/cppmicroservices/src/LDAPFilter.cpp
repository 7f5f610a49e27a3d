// Recursive-descent LDAP filter parser and evaluator.
//
//   filter  := '(' ( ('&' | '|') filter+ | '!' filter | item ) ')'
//   item    := attr ( '=' | '<=' | '>=' | '~=' ) value
//
// '*' in a value is a wildcard ("(attr=*)" tests presence), '\' escapes the next
// character, balanced parentheses are allowed inside a value so that demangled
// names such as "(anonymous namespace)::IFoo" work unescaped.

#include "Internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <typeinfo>
#include <unordered_set>
#include <vector>

namespace cppmicroservices::detail {

namespace {

// Parses filter text into a tree of const nodes and evaluates that tree against service
// properties. The Filter constructor runs Parser once, and malformed text leaves it as
// std::invalid_argument; afterwards the tree is only read. Match goes through Evaluate, which
// combines the logic nodes and hands each comparison to Compare, where the stored type of the
// property picks the kind of comparison. ObjectClasses and ListenerIndex walk the same tree
// without any properties, to find the classes or listener keys that the filter names.
enum class Op { And, Or, Not, Equal, LessEq, GreaterEq, Approx, Present };

}  // namespace

struct Filter::Node {
  Op op;
  std::vector<std::shared_ptr<Node const>> children;  // And, Or, Not
  std::string attr;
  // A value with n unescaped stars has n + 1 parts: "a*b" gives {"a", "b"} and "*" gives {"", ""}.
  // An escaped star stays inside its part, so a single part means there is no wildcard.
  std::vector<std::string> parts;  // the value split at unescaped '*'

  // Rejoins the parts for comparisons that know no wildcards, where a star is an ordinary
  // character again.
  std::string Literal() const {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "*" : "") + parts[i];
    return out;
  }
};

namespace {

using NodePtr = std::shared_ptr<Filter::Node const>;

// The cast matters: std::isspace is undefined for a negative char other than EOF.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Trim(std::string const& s) {
  auto b = std::find_if_not(s.begin(), s.end(), IsSpace);
  auto e = std::find_if_not(s.rbegin(), s.rend(), IsSpace).base();
  // For all-blank text b is the end and e the beginning, so the test fails and the result is
  // empty.
  return b < e ? std::string(b, e) : std::string();
}

std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Parser {
 public:
  // Thrown by Peek at whatever depth the text runs out, and turned into the public error in Parse.
  struct EndOfInput {};

  explicit Parser(std::string const& text) : s(text) {}

  NodePtr Parse() {
    NodePtr root;
    try {
      root = ParseExpr();
    } catch (EndOfInput const&) {
      Error("Unexpected end of query");
    }
    // Whitespace after the closing parenthesis is accepted, anything else is an error.
    std::string rest = s.substr(pos);
    if (!Trim(rest).empty()) Error("Trailing garbage '" + rest + "'");
    return root;
  }

 private:
  char Peek() const {
    if (pos >= s.size()) throw EndOfInput{};
    return s[pos];
  }

  // Advances only on a match, so alternatives can be tried one after another from the same
  // position.
  bool Prefix(std::string_view p) {
    if (std::string_view(s).substr(pos, p.size()) != p) return false;
    pos += p.size();
    return true;
  }

  void SkipWhite() {
    while (IsSpace(Peek())) ++pos;
  }

  [[noreturn]] void Error(std::string const& reason) const {
    throw std::invalid_argument(reason + ": " + s.substr(std::min(pos, s.size())));
  }

  NodePtr ParseExpr() {
    SkipWhite();
    if (!Prefix("(")) Error("Malformed query");
    SkipWhite();
    char c = Peek();
    if (c != '&' && c != '|' && c != '!') return ParseSimple();
    ++pos;
    auto node = std::make_shared<Filter::Node>();
    node->op = c == '&' ? Op::And : c == '|' ? Op::Or : Op::Not;
    // The body runs before the test, so a logic node has at least one child; "(&)" fails in the
    // nested ParseExpr, which finds ")" instead of "(".
    do {
      node->children.push_back(ParseExpr());
      SkipWhite();
    } while (Peek() == '(');
    // Evaluate looks only at the first child of a Not, so a second one has to be rejected here.
    if (!Prefix(")") || (node->op == Op::Not && node->children.size() > 1)) Error("Malformed query");
    return node;
  }

  NodePtr ParseSimple() {
    auto node = std::make_shared<Filter::Node>();
    node->attr = AttributeName();
    if (node->attr.empty()) Error("Malformed query");
    if (Prefix("="))
      node->op = Op::Equal;
    else if (Prefix("<="))
      node->op = Op::LessEq;
    else if (Prefix(">="))
      node->op = Op::GreaterEq;
    else if (Prefix("~="))
      node->op = Op::Approx;
    else
      Error("Undefined operator");
    node->parts = AttributeValue();
    if (!Prefix(")")) Error("Malformed query");
    // Only "=" with a lone star becomes a presence test. "(a=**)" has three empty parts and stays
    // Equal, so it still depends on the type of the value.
    if (node->op == Op::Equal && node->parts.size() == 2 && node->parts[0].empty() && node->parts[1].empty())
      node->op = Op::Present;
    return node;
  }

  // Up to an operator character, without trailing whitespace.
  std::string AttributeName() {
    std::size_t start = pos;
    std::size_t end = pos;
    for (;; ++pos) {
      char c = Peek();
      if (c == '(' || c == ')' || c == '<' || c == '>' || c == '=' || c == '~') break;
      // end trails the last non-blank character: "a b =" yields "a b", with the inner blank kept.
      if (!IsSpace(c)) end = pos + 1;
    }
    return s.substr(start, end - start);
  }

  std::vector<std::string> AttributeValue() {
    std::vector<std::string> parts(1);
    int depth = 0;
    for (;; ++pos) {
      char c = Peek();
      // Tested before depth is lowered, so depth cannot go below zero. In "(n=f(x))" the first ")"
      // finds depth 1 and joins the value; the second finds 0 and ends it.
      if (c == ')' && depth == 0) break;
      if (c == '(')
        ++depth;
      else if (c == ')')
        --depth;
      if (c == '*') {
        parts.emplace_back();
      } else if (c == '\\') {
        // The escaped character skips the checks above, so it neither splits the value nor counts
        // as a parenthesis. A backslash at the end of the text makes Peek throw.
        ++pos;
        parts.back() += Peek();
      } else {
        parts.back() += c;
      }
    }
    return parts;
  }

  // A reference, not a copy: the text must outlive the parser.
  std::string const& s;
  // Stays at or below s.size(), as it moves only past characters already seen; the substr calls
  // would throw beyond that.
  std::size_t pos = 0;
};

// Anchors the first part at the start and the last at the end, then searches for the others from
// left to right. Taking the earliest hit is enough, as it leaves the most text for the parts that
// follow.
bool Glob(std::string_view s, std::vector<std::string> const& parts) {
  if (parts.size() == 1) return s == parts[0];
  std::string const& first = parts.front();
  std::string const& last = parts.back();
  // The length test keeps head and tail from sharing characters: "aba" does not match "ab*ba",
  // since 3 < 2 + 2.
  if (s.size() < first.size() + last.size() || s.substr(0, first.size()) != first ||
      s.substr(s.size() - last.size()) != last)
    return false;
  // Cutting off the tail keeps a middle part from matching inside it.
  std::string_view middle = s.substr(0, s.size() - last.size());
  std::size_t at = first.size();
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    at = middle.find(parts[i], at);
    if (at == std::string_view::npos) return false;
    at += parts[i].size();
  }
  return true;
}

std::string Fold(std::string const& s) {
  std::string out;
  for (char c : s)
    if (!IsSpace(c)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool CompareString(std::string const& value, Filter::Node const& n) {
  switch (n.op) {
    case Op::Equal:
      return Glob(value, n.parts);
    case Op::LessEq:
      // Strings are ordered character by character, so "10" <= "9" holds.
      return value <= n.Literal();
    case Op::GreaterEq:
      return value >= n.Literal();
    case Op::Approx: {
      std::vector<std::string> folded;
      // Folding part by part keeps the wildcards; blanks and case are ignored, so "Foo Bar"
      // matches "foo*r".
      for (auto const& p : n.parts) folded.push_back(Fold(p));
      return Glob(Fold(value), folded);
    }
    default:
      return false;
  }
}

template <class T>
bool Ordered(T value, T operand, Op op) {
  switch (op) {
    case Op::Equal:
    case Op::Approx:
      return value == operand;
    case Op::LessEq:
      return value <= operand;
    case Op::GreaterEq:
      return value >= operand;
    default:
      return false;
  }
}

// Numeric properties compare numerically with the operand parsed as a number;
// an operand that is not a number never matches.
template <class T>
bool CompareNumber(Any const& a, Filter::Node const& n) {
  T value = *any_cast<T>(&a);
  std::string text = Trim(n.Literal());
  // Without this, strtoll would stop at once on the terminator and the empty operand would pass as
  // 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // The conversion functions set errno on a range error but do not clear it, so an old value would
  // spoil the test below.
  errno = 0;
  if constexpr (std::is_floating_point_v<T>) {
    double operand = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && Ordered<double>(value, operand, n.op);
  } else if constexpr (std::is_signed_v<T>) {
    long long operand = std::strtoll(text.c_str(), &end, 10);
    // The end check rejects a partly numeric operand such as "12abc".
    return errno == 0 && *end == '\0' && Ordered<long long>(value, operand, n.op);
  } else {
    // strtoull accepts a minus sign and wraps the result, so "-1" would become the largest value.
    if (text[0] == '-') return false;
    unsigned long long operand = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && Ordered<unsigned long long>(value, operand, n.op);
  }
}

bool Compare(Any const& a, Filter::Node const& n) {
  std::type_info const& t = a.Type();
  if (t == typeid(std::string)) return CompareString(*any_cast<std::string>(&a), n);
  if (t == typeid(std::vector<std::string>)) {
    auto const& v = *any_cast<std::vector<std::string>>(&a);
    // One matching element is enough, so a negated term holds only if no element matches.
    return std::any_of(v.begin(), v.end(), [&](std::string const& s) { return CompareString(s, n); });
  }
  if (t == typeid(std::vector<Any>)) {
    auto const& v = *any_cast<std::vector<Any>>(&a);
    return std::any_of(v.begin(), v.end(), [&](Any const& e) { return Compare(e, n); });
  }
  if (t == typeid(bool)) {
    std::string text = ToLower(Trim(n.Literal()));
    bool value = *any_cast<bool>(&a);
    // The operator is not consulted: every comparison with a bool is a test for equality.
    return (text == "true" && value) || (text == "false" && !value);
  }
  if (t == typeid(int)) return CompareNumber<int>(a, n);
  if (t == typeid(long)) return CompareNumber<long>(a, n);
  if (t == typeid(long long)) return CompareNumber<long long>(a, n);
  if (t == typeid(short)) return CompareNumber<short>(a, n);
  if (t == typeid(unsigned int)) return CompareNumber<unsigned int>(a, n);
  if (t == typeid(unsigned long)) return CompareNumber<unsigned long>(a, n);
  if (t == typeid(unsigned long long)) return CompareNumber<unsigned long long>(a, n);
  if (t == typeid(unsigned short)) return CompareNumber<unsigned short>(a, n);
  if (t == typeid(double)) return CompareNumber<double>(a, n);
  if (t == typeid(float)) return CompareNumber<float>(a, n);
  // The types above are matched exactly. A value of another type fails every comparison but still
  // passes a presence test.
  return false;
}

bool Evaluate(Filter::Node const& n, ServiceProperties const& props) {
  switch (n.op) {
    case Op::And:
      return std::all_of(n.children.begin(), n.children.end(), [&](NodePtr const& c) { return Evaluate(*c, props); });
    case Op::Or:
      return std::any_of(n.children.begin(), n.children.end(), [&](NodePtr const& c) { return Evaluate(*c, props); });
    case Op::Not:
      return !Evaluate(*n.children.front(), props);
    case Op::Present:
      return FindProperty(props, n.attr) != nullptr;
    default: {
      Any const* value = FindProperty(props, n.attr);
      // An absent property fails the comparison, so "(!(a=1))" is true for a service without a.
      return value && Compare(*value, n);
    }
  }
}

// The framework intersects the classes of an AND's terms with the merge step of
// a sorted intersection, applied to lists in hash order, which are not sorted:
// (&(objectclass=A)(|(objectclass=A)(objectclass=B))) pins no class at all, and
// finds nothing. Reproduced step for step.
std::vector<std::string> MergeIntersection(std::vector<std::string> const& a, std::vector<std::string> const& b) {
  std::vector<std::string> out;
  auto i = a.begin();
  auto j = b.begin();
  // With a = {A} and b = {B, A}, A < B skips the only entry of a, and the result is empty although
  // both hold A.
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      out.push_back(*i);
      ++i;
      ++j;
    }
  }
  return out;
}

// The classes in the framework's order: an OR gathers its alternatives' classes
// into a hash set, in filter order, and lists them as that set iterates.
std::optional<std::vector<std::string>> Classes(Filter::Node const& n) {
  // No value means that the filter does not restrict the class; an empty list means that it names
  // classes but none is left.
  switch (n.op) {
    case Op::Equal:
      if (n.parts.size() == 1 && EqualsIgnoreCase(n.attr, "objectclass")) return std::vector<std::string>{n.parts[0]};
      return std::nullopt;
    case Op::Or: {
      std::unordered_set<std::string> all;
      for (auto const& c : n.children) {
        auto sub = Classes(*c);
        // A match could come through this alternative with any class, so the whole OR is
        // unrestricted.
        if (!sub) return std::nullopt;
        all.insert(sub->begin(), sub->end());
      }
      return std::vector<std::string>(all.begin(), all.end());
    }
    case Op::And: {
      std::optional<std::vector<std::string>> common;
      for (auto const& c : n.children) {
        auto sub = Classes(*c);
        // The other terms of an AND still restrict the class, so this one is passed over.
        if (!sub) continue;
        if (!common) {
          common = std::move(sub);
        } else {
          common = MergeIntersection(*common, *sub);
        }
      }
      return common;
    }
    default:
      return std::nullopt;
  }
}

// Fills `keys` from a filter of exact objectclass and service.id terms under
// ORs; false for any other shape. Later alternatives overwrite earlier ones.
bool CollectListenerKeys(Filter::Node const& n, Filter::ListenerKeys& keys) {
  switch (n.op) {
    case Op::Equal:
      // A key is one exact text, so a value with a wildcard cannot be filed.
      if (n.parts.size() != 1) return false;
      if (EqualsIgnoreCase(n.attr, "objectclass")) {
        keys.objectClass = n.parts[0];
        return true;
      }
      if (EqualsIgnoreCase(n.attr, "service.id")) {
        keys.serviceId = n.parts[0];
        return true;
      }
      return false;
    case Op::Or:
      return std::all_of(n.children.begin(), n.children.end(),
                         [&](NodePtr const& c) { return CollectListenerKeys(*c, keys); });
    default:
      return false;
  }
}

}  // namespace

bool Filter::ListenerKeys::Selects(std::vector<std::string> const& classes, long id) const {
  if (objectClass && std::find(classes.begin(), classes.end(), *objectClass) != classes.end()) return true;
  // Compared as text: id 7 is selected by "7" but not by "07".
  return serviceId && *serviceId == std::to_string(id);
}

std::optional<Filter::ListenerKeys> Filter::ListenerIndex() const {
  ListenerKeys keys;
  // A failed walk may already have filled some keys, so they are dropped as a whole.
  if (!CollectListenerKeys(*root, keys)) return std::nullopt;
  return keys;
}

// Parse returns a node or throws, so root is set in every Filter built here. The nodes own their
// strings, and text is needed only during this call.
Filter::Filter(std::string const& text) : root(Parser(text).Parse()) {}

bool Filter::Match(ServiceProperties const& props) const { return Evaluate(*root, props); }

std::optional<std::vector<std::string>> Filter::ObjectClasses() const { return Classes(*root); }

}  // namespace cppmicroservices::detail
