// The exported interface classes: special members, access, and destruction
// through a base pointer.
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

namespace connector::request_response {
namespace {

using detail::RequestResponseRegistryFactory;

// No data members: an object is its virtual-table pointer alone.
static_assert(sizeof(Registration) == sizeof(void*));
static_assert(sizeof(RequestResponseRegistry) == sizeof(void*));
static_assert(sizeof(ServiceProviderBase) == sizeof(void*));
static_assert(sizeof(RequestResponseRegistryFactory) == sizeof(void*));

// Owners delete through a base pointer, which is undefined without a virtual destructor. For the
// other three interfaces, the `override` on Derived's destructor makes the compiler demand the
// same.
static_assert(std::has_virtual_destructor_v<Registration>);
static_assert(std::is_default_constructible_v<Registration> && std::is_copy_constructible_v<Registration> &&
              std::is_copy_assignable_v<Registration> && !std::is_abstract_v<Registration>);
// Copy construction is not asserted here because the trait is false for every abstract class;
// assignment can still be checked, as it works on existing objects.
static_assert(std::is_abstract_v<RequestResponseRegistry> && std::is_copy_assignable_v<RequestResponseRegistry>);
static_assert(std::is_abstract_v<RequestResponseRegistryFactory> &&
              std::is_copy_assignable_v<RequestResponseRegistryFactory>);
// Being abstract already makes the construction trait false, so the assignment trait is what shows
// the deleted copy here; the concrete Provider below covers construction.
static_assert(std::is_abstract_v<ServiceProviderBase> && !std::is_copy_constructible_v<ServiceProviderBase> &&
              !std::is_copy_assignable_v<ServiceProviderBase>);

// Records its destruction, then the base's empty destructor runs.
template <class Base>
class Derived : public Base {
 public:
  explicit Derived(std::vector<std::string>& log) : log(log) {}
  ~Derived() override { log.push_back("derived destroyed"); }
  // A reference to the caller's vector, so the entry can still be read once the object is gone. It
  // also deletes Derived's own copy assignment.
  std::vector<std::string>& log;
};

// The stubs below implement the pure virtual functions only so that objects can be created; the
// tests never call them.
struct Factory final : Derived<RequestResponseRegistryFactory> {
  using Derived::Derived;
  std::shared_ptr<RequestResponseRegistry> createRegistry() override { return nullptr; }
};
struct Registry final : Derived<RequestResponseRegistry> {
  using Derived::Derived;
  std::unique_ptr<Registration> registerProvider(std::shared_ptr<ServiceProviderBase>) override { return nullptr; }
  std::string request(const std::string&, const std::string&) override { return {}; }
  bool hasProvider(const std::string&) const override { return false; }
  std::vector<std::string> requestTypes() const override { return {}; }
};
struct Provider final : Derived<ServiceProviderBase> {
  using Derived::Derived;
  std::string requestType() const override { return "t"; }
  std::string handleRequest(const std::string& payload) override { return payload; }
};

// A class derived from ServiceProviderBase inherits its refusal to be copied.
static_assert(!std::is_copy_constructible_v<Provider> && !std::is_copy_assignable_v<Provider>);

template <class Base, class Impl>
void expectDerivedDestructorRuns() {
  std::vector<std::string> log;
  // Converting to unique_ptr<Base> makes the later delete go through Base*, although the object is
  // an Impl.
  std::unique_ptr<Base> object = std::make_unique<Impl>(log);
  object.reset();
  // Compares the whole log, so a destructor that was skipped or ran twice fails as well.
  EXPECT_EQ(log, std::vector<std::string>{"derived destroyed"});
}

TEST(InterfaceClasses, DeletingThroughTheBaseRunsTheDerivedDestructor) {
  // Registration is not abstract, so Derived<Registration> can be created as it is; the other
  // interfaces need a concrete subclass.
  expectDerivedDestructorRuns<Registration, Derived<Registration>>();
  expectDerivedDestructorRuns<RequestResponseRegistryFactory, Factory>();
  expectDerivedDestructorRuns<RequestResponseRegistry, Registry>();
  expectDerivedDestructorRuns<ServiceProviderBase, Provider>();
}

TEST(InterfaceClasses, RegistrationCopiesAndAssignsAsAValue) {
  Registration original;
  Registration copy(original);  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
  Registration target;
  // With no data to compare, the address of the result is what can be checked.
  Registration& result = (target = copy);
  EXPECT_EQ(&result, &target) << "copy assignment must return its left operand";
}

TEST(InterfaceClasses, CopyAssignmentOfAbstractBasesReturnsTheLeftOperand) {
  std::vector<std::string> log;
  Factory a(log);
  Factory b(log);
  // Assigning through the base reference picks the interface's operator=; `a = b` would not
  // compile, because the log reference deletes Factory's own.
  RequestResponseRegistryFactory& base = a;
  EXPECT_EQ(&(base = b), &base);
  Registry r(log);
  Registry s(log);
  RequestResponseRegistry& registryBase = r;
  EXPECT_EQ(&(registryBase = s), &registryBase);
}

}  // namespace
}  // namespace connector::request_response
