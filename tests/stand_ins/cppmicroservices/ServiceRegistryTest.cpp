// The framework's service registry and the interface ids it files services under:
// registration, lookup order, filters, GetService, service factories.

#include "TestSupport.h"

#include <cppmicroservices/Constants.h>
#include <cppmicroservices/ServiceEvent.h>
#include <cppmicroservices/ServiceFactory.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace a::b {
// Sits in a nested namespace so that its id must carry the full qualification, "a::b::C". It is
// also the class that is looked up with a leading "::".
struct C {
  virtual ~C() = default;
};
}  // namespace a::b

struct GlobalInterface {
  virtual ~GlobalInterface() = default;
};

// The id of an instantiation includes its arguments: ITmpl<int> is filed as "ITmpl<int>", so each
// argument makes a separate interface.
template <class T>
struct ITmpl {
  virtual ~ITmpl() = default;
};

struct IDeclared {
  virtual ~IDeclared() = default;
};
// Gives IDeclared an explicit id in place of its demangled type name. Lookups, filters and the
// objectclass property then all use the declared string.
CPPMICROSERVICES_DECLARE_SERVICE_INTERFACE(IDeclared, "com.example.IDeclared/1.0")

namespace csi_test {
// An interface of its own for the filter tests. The reference conversions use it as the interface
// that the registered service does not implement.
struct IProbe {
  virtual ~IProbe() = default;
};
struct Probe : IProbe {};
}  // namespace csi_test

using namespace cppmicroservices;
using namespace csi_test;

namespace {

// --- Types and restrictions that code must compile against ---------------

template <class C, class = void>
struct CanLookUp : std::false_type {};
// Chosen only when the call compiles on an lvalue of C. For BundleContext const the lvalue is
// const, so a non-const member drops out and the primary template answers false.
template <class C>
struct CanLookUp<C, std::void_t<decltype(std::declval<C&>().GetServiceReferences(std::string()))>> : std::true_type {};

// A token can only be moved, which is why the tests hand it to RemoveListener with std::move and a
// vector of tokens grows by moving its elements.
static_assert(!std::is_copy_constructible_v<ListenerToken> && !std::is_copy_assignable_v<ListenerToken>);
static_assert(std::is_nothrow_move_constructible_v<ListenerToken> && std::is_nothrow_move_assignable_v<ListenerToken>);
static_assert(std::is_default_constructible_v<ListenerToken>);
// Not convertible but constructible means the bool conversion is explicit: if (token) compiles,
// while passing a token where a bool or an int is expected does not.
static_assert(!std::is_convertible_v<ListenerToken, bool> && std::is_constructible_v<bool, ListenerToken>);
static_assert(!std::is_convertible_v<BundleContext, bool> && std::is_constructible_v<bool, BundleContext>);
// Lookups are non-const members, so code that holds a const context has to copy it before it can
// look anything up.
static_assert(CanLookUp<BundleContext>::value && !CanLookUp<BundleContext const>::value);
static_assert(!std::is_default_constructible_v<ServiceReferenceBase>);
static_assert(std::is_default_constructible_v<ServiceReference<IFoo>> &&
              std::is_default_constructible_v<ServiceReferenceU>);
// The conversion is implicit and compiles for any interface; whether the service implements it
// shows only at run time, as an empty reference. GetServiceOverloadsAndReferenceConversions covers
// both outcomes.
static_assert(std::is_convertible_v<ServiceReferenceBase, ServiceReference<IFoo>>);
static_assert(std::is_convertible_v<ServiceReference<IBar>, ServiceReference<IFoo>>);
static_assert(!std::is_default_constructible_v<ServiceRegistrationBase>);
// A typed registration cannot be made from the base, whereas the next assertion shows that the
// untyped one can. Code that needs the typed form must keep what RegisterService returned.
static_assert(!std::is_constructible_v<ServiceRegistration<IFoo>, ServiceRegistrationBase const&>);
static_assert(std::is_constructible_v<ServiceRegistrationU, ServiceRegistrationBase const&>);
// Overload resolution decides the result type: an untyped reference yields the whole interface
// map, not a single pointer.
static_assert(std::is_same_v<decltype(std::declval<BundleContext&>().GetService(std::declval<ServiceReferenceU>())),
                             InterfaceMapConstPtr>);

// --- Interface ids --------------------------------------------------------

TEST(InterfaceId, DemangledNamesAndDeclaredIds) {
  struct Case {
    // Line of the table row. The checks run in one shared loop, so the trace needs it to name the
    // row that failed.
    int line;
    std::string actual;
    std::string expected;
  };
  // const on the type itself is dropped, so a::b::C const gives "a::b::C". const behind a pointer
  // belongs to the pointee type and stays, as in "a::b::C const*".
  std::vector<Case> const cases = {
      {__LINE__, us_service_interface_iid<a::b::C>(), "a::b::C"},
      {__LINE__, us_service_interface_iid<a::b::C const>(), "a::b::C"},
      {__LINE__, us_service_interface_iid<GlobalInterface>(), "GlobalInterface"},
      {__LINE__, us_service_interface_iid<ITmpl<int>>(), "ITmpl<int>"},
      {__LINE__, us_service_interface_iid<IDeclared>(), "com.example.IDeclared/1.0"},
      {__LINE__, us_service_interface_iid<void>(), ""},
      {__LINE__, detail::GetDemangledName(typeid(int)), "int"},
      {__LINE__, detail::GetDemangledName(typeid(a::b::C const*)), "a::b::C const*"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << __FILE__ << ":" << c.line);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Implements one interface with a derived id and one with a declared id, so a single registration
// exercises both kinds.
struct CImpl : a::b::C, IDeclared {};

using ServiceRegistry = FrameworkTest;

// TEST_F takes the suite name from the alias, and googletest builds a new fixture for each test.
// Every test here therefore starts with its own framework and no services of an earlier test.
TEST_F(ServiceRegistry, RegistrationPropertiesUseTheInterfaceIds) {
  auto reg = ctx.RegisterService<a::b::C, IDeclared>(std::make_shared<CImpl>());
  ServiceReferenceU ref = reg.GetReference();
  auto classes = any_cast<std::vector<std::string>>(ref.GetProperty(Constants::OBJECTCLASS));
  // Sorted because the order of the ids inside the property is not part of what is checked.
  std::sort(classes.begin(), classes.end());
  EXPECT_EQ(classes, (std::vector<std::string>{"a::b::C", "com.example.IDeclared/1.0"}));
  EXPECT_EQ(ref.GetProperty(Constants::SERVICE_SCOPE).ToString(), Constants::SCOPE_SINGLETON);
  EXPECT_TRUE(ref.GetProperty("SERVICE.ID").Type() == typeid(long)) << "case-insensitive key, long value";
  EXPECT_GT(any_cast<long>(ref.GetProperty(Constants::SERVICE_ID)), 0L);
  EXPECT_EQ(ctx.GetServiceReferences("a::b::C").size(), 1u);
  // A leading "::" in the class name is accepted and finds the same single service.
  EXPECT_EQ(ctx.GetServiceReferences("::a::b::C").size(), 1u);
}

// Ids rise with each registration, which is what lets a tie in ranking be settled in favour of the
// older service. Only the order is checked, not that the ids are consecutive.
TEST_F(ServiceRegistry, ServiceIdsIncreaseInRegistrationOrder) {
  auto first = ctx.RegisterService<IFoo>(std::make_shared<Foo>());
  auto second = ctx.RegisterService<IFoo>(std::make_shared<Foo>());
  EXPECT_LT(any_cast<long>(first.GetReference().GetProperty(Constants::SERVICE_ID)),
            any_cast<long>(second.GetReference().GetProperty(Constants::SERVICE_ID)));
}

// --- Ordering ---------------------------------------------------------------

TEST_F(ServiceRegistry, LookupsOrderByRankingThenOldestFirst) {
  struct Case {
    int line;
    std::vector<std::optional<int>> rankings;  // in registration order; nullopt = no ranking
    std::vector<int> expected;                 // indices into the registrations, best first
  };
  // In the first row the ranking 10 at index 4 comes first, then the two 5s at 1 and 3 and the two
  // 0s at 0 and 5, older one first each time, and -3 at index 2 last. A missing ranking counts as
  // 0: {nullopt, 0, -1} keeps its registration order.
  std::vector<Case> const cases = {
      {__LINE__, {0, 5, -3, 5, 10, 0}, {4, 1, 3, 0, 5, 2}},
      {__LINE__, {std::nullopt, std::nullopt, std::nullopt}, {0, 1, 2}},
      {__LINE__, {std::nullopt, 0, -1}, {0, 1, 2}},
      {__LINE__, {-1, std::nullopt, 1}, {2, 1, 0}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << __FILE__ << ":" << c.line);
    std::vector<ServiceRegistration<IFoo>> regs;
    for (auto const& rank : c.rankings) {
      ServiceProperties props;
      // nullopt leaves the property out altogether instead of storing 0, so the default is really
      // tested. The value must be an int; SetPropertiesReplacesUserPropertiesAndResorts shows a
      // long being rejected.
      if (rank) props[Constants::SERVICE_RANKING] = *rank;
      regs.push_back(ctx.RegisterService<IFoo>(std::make_shared<Foo>(), props));
    }
    // Maps a reference back to its place in registration order. Equality compares the
    // registration, so typed and untyped references both work. A reference from elsewhere becomes
    // -1, which no expected list contains.
    auto indexOf = [&](ServiceReferenceBase const& ref) {
      for (std::size_t i = 0; i < regs.size(); ++i)
        if (regs[i].GetReference() == ref) return static_cast<int>(i);
      return -1;
    };
    std::vector<int> typed;
    for (auto const& ref : ctx.GetServiceReferences<IFoo>()) typed.push_back(indexOf(ref));
    std::vector<int> byName;
    for (auto const& ref : ctx.GetServiceReferences(us_service_interface_iid<IFoo>())) byName.push_back(indexOf(ref));
    std::vector<int> unfiltered;
    for (auto const& ref : ctx.GetServiceReferences("")) unfiltered.push_back(indexOf(ref));
    std::vector<int> registrationOrder(regs.size());
    for (std::size_t i = 0; i < regs.size(); ++i) registrationOrder[i] = static_cast<int>(i);

    EXPECT_EQ(typed, c.expected);
    EXPECT_EQ(byName, c.expected);
    EXPECT_EQ(unfiltered, registrationOrder) << "an empty clazz ignores the ranking";
    EXPECT_EQ(indexOf(ctx.GetServiceReference<IFoo>()), c.expected.front());

    // Ascending operator< puts the best reference last.
    auto refs = ctx.GetServiceReferences<IFoo>();
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(indexOf(refs.back()), c.expected.front());

    // All rows share one framework. Services left registered would show up in the next row's
    // lookups as -1.
    for (auto& r : regs) r.Unregister();
  }
}

TEST_F(ServiceRegistry, SetPropertiesReplacesUserPropertiesAndResorts) {
  // Has no ranking, so it counts as 0 and loses to the 5 of the second service, although it is
  // older.
  auto low = ctx.RegisterService<IFoo>(std::make_shared<Foo>(1), {{"a", 1}, {"b", 2}});
  auto high = ctx.RegisterService<IFoo>(std::make_shared<Foo>(2), {{Constants::SERVICE_RANKING, 5}});
  EXPECT_EQ(ctx.GetServiceReference<IFoo>(), high.GetReference());

  // Taken before the change and read after it: an existing reference shows the current properties
  // of its registration, not a snapshot.
  ServiceReferenceU ref = low.GetReference();
  Any const id = ref.GetProperty(Constants::SERVICE_ID);
  // The call replaces the whole user set, so "b" disappears. The class list and the id given here
  // have no effect, since the framework keeps its own values. The ranking of 100 now beats 5.
  low.SetProperties({{"a", 3},
                     {Constants::SERVICE_RANKING, 100},
                     {Constants::OBJECTCLASS, std::vector<std::string>{"Other"}},
                     {Constants::SERVICE_ID, 999L}});
  EXPECT_EQ(any_cast<int>(ref.GetProperty("a")), 3);
  EXPECT_TRUE(ref.GetProperty("b").Empty()) << "keys not given are dropped";
  EXPECT_EQ(ref.GetProperty(Constants::SERVICE_ID), id);
  EXPECT_EQ(any_cast<std::vector<std::string>>(ref.GetProperty(Constants::OBJECTCLASS)),
            std::vector<std::string>{us_service_interface_iid<IFoo>()});
  EXPECT_EQ(ctx.GetServiceReference<IFoo>(), low.GetReference()) << "a new ranking re-sorts at once";

  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] {
        // 5L is a long where the framework wants an int. The value is not converted; the call
        // throws, and the message names both types.
        low.SetProperties({{Constants::SERVICE_RANKING, 5L}});
      }),
      "SERVICE_RANKING property has unexpected value type. cppmicroservices::BadAnyCastException: any_cast: Failed to "
      "convert from cppmicroservices::Any type long to target type int");
}

TEST_F(ServiceRegistry, RegistrationErrors) {
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { ctx.RegisterService<IFoo>(std::shared_ptr<Foo>()); }),
            "Can't register as null class");
  // The pointer is not null, but the map holds no interface, and that is an error of its own with
  // its own message.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { (void)ctx.RegisterService(std::make_shared<InterfaceMap const>()); }),
            "Can't register empty InterfaceMap as a service");
  // The static type of the argument selects registration as a factory, so a null here throws
  // ServiceException and not the invalid_argument of a null service object.
  EXPECT_EQ(errorOf<ServiceException>([&] { ctx.RegisterService<IFoo>(std::shared_ptr<ServiceFactory>()); }),
            "The service factory argument must not be nullptr.");
  ServiceRegistrationU invalid;
  EXPECT_EQ(errorOf<std::logic_error>([&] { invalid.Unregister(); }), "ServiceRegistrationBase object invalid");
  // None of the rejected registrations left a service behind.
  EXPECT_TRUE(ctx.GetServiceReferences("").empty());
}

// --- Filters ----------------------------------------------------------------

TEST_F(ServiceRegistry, ObjectClassFilterSelectsServicesByInterface) {
  // With the ids of this program the text is "(objectclass=csi_test::IFoo)".
  std::string const fooFilter = "(" + Constants::OBJECTCLASS + "=" + us_service_interface_iid<IFoo>() + ")";
  std::string const barFilter = "(" + Constants::OBJECTCLASS + "=" + us_service_interface_iid<IBar>() + ")";
  std::vector<ServiceReferenceU> fooEvents;
  [[maybe_unused]] auto t1 =
      ctx.AddServiceListener([&](ServiceEvent const& e) { fooEvents.push_back(e.GetServiceReference()); }, fooFilter);

  auto foo = ctx.RegisterService<IFoo>(std::make_shared<Foo>());
  auto bar = ctx.RegisterService<IBar>(std::make_shared<Bar>());
  auto both = ctx.RegisterService<IFoo, IBar>(std::make_shared<FooBar>());

  // Events are delivered synchronously inside RegisterService, so the list can be compared at once
  // and is in registration order. The service with two interfaces produces one event, and the one
  // that is only an IBar produces none.
  EXPECT_EQ(fooEvents, (std::vector<ServiceReferenceU>{foo.GetReference(), both.GetReference()}));
  EXPECT_EQ(ctx.GetServiceReferences("", barFilter),
            (std::vector<ServiceReferenceU>{bar.GetReference(), both.GetReference()}));
  EXPECT_EQ(ctx.GetServiceReferences<IFoo>(),
            (std::vector<ServiceReference<IFoo>>{foo.GetReference(), both.GetReference()}));
}

// The framework files a listener whose filter is made of exact objectclass and
// service.id terms under one value per key, the last one given: an OR of
// interfaces hears only its last interface, and a service.id written with a
// leading zero never fires. Code must not listen with such ORs; one listener
// per interface, or a filter the framework evaluates in full, works.
TEST_F(ServiceRegistry, ListenerFiltersOfExactObjectClassOrServiceIdHearOnlyTheLastAlternative) {
  std::string const foo = "(" + Constants::OBJECTCLASS + "=" + us_service_interface_iid<IFoo>() + ")";
  std::string const bar = "(" + Constants::OBJECTCLASS + "=" + us_service_interface_iid<IBar>() + ")";
  // Five characters of "csi_test::IBar" give the pattern "csi_t*", which matches the id of IFoo as
  // well. What matters is the wildcard, which makes the framework evaluate the filter in full.
  std::string const barPrefix =
      "(" + Constants::OBJECTCLASS + "=" + us_service_interface_iid<IBar>().substr(0, 5) + "*)";
  // The ids the next three registrations get: one counter for the whole process.
  long firstId = 0;
  {
    // Registers and withdraws a service just to read the counter. If the probe gets id 7, then
    // firstId is 8 and the three services below get 8, 9 and 10.
    auto probe = ctx.RegisterService<IFoo>(std::make_shared<Foo>());
    firstId = any_cast<long>(probe.GetReference().GetProperty(Constants::SERVICE_ID)) + 1;
    probe.Unregister();
  }
  auto idIs = [](long id) { return "(" + Constants::SERVICE_ID + "=" + std::to_string(id) + ")"; };
  // The values are 1 << (id - firstId), so they follow the order in which the services are
  // registered below: foo first, bar second, both third. Reordering the registrations means
  // changing these too.
  enum Heard { kFoo = 1, kBar = 2, kBoth = 4 };
  struct Case {
    int line;
    std::string filter;
    int heard;  // the services whose REGISTERED event the listener gets
  };
  // In (|foo bar) the second class replaces the first, so only bar and both are heard. With one
  // class and one id the two keys do not displace each other: bar's class brings bar and both, the
  // id brings foo. The id with a leading zero hears nothing.
  std::vector<Case> const cases = {
      {__LINE__, foo, kFoo | kBoth},
      {__LINE__, "(|" + foo + bar + ")", kBar | kBoth},
      {__LINE__, "(|" + bar + foo + ")", kFoo | kBoth},
      {__LINE__, "(|(|" + bar + foo + "))", kFoo | kBoth},
      {__LINE__, "(|" + foo + foo + ")", kFoo | kBoth},
      {__LINE__, idIs(firstId), kFoo},
      {__LINE__, "(" + Constants::SERVICE_ID + "=0" + std::to_string(firstId) + ")", 0},
      {__LINE__, "(|" + idIs(firstId) + idIs(firstId + 1) + ")", kBar},
      {__LINE__, "(|" + bar + idIs(firstId) + ")", kFoo | kBar | kBoth},
      // Any other term, a wildcard or an AND: evaluated in full, one event per listener.
      {__LINE__, "(|" + foo + barPrefix + ")", kFoo | kBar | kBoth},
      {__LINE__, "(|" + foo + bar + "(" + Constants::SERVICE_ID + ">=0))", kFoo | kBar | kBoth},
      {__LINE__, "(&" + foo + bar + ")", kBoth},
  };
  // Sized before the listeners are added and not resized afterwards, because they write to it
  // through a captured reference. Each keeps its own copy of i to find its slot.
  std::vector<int> heard(cases.size(), 0);
  std::vector<ListenerToken> tokens;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    tokens.push_back(ctx.AddServiceListener(
        [&, i](ServiceEvent const& e) {
          // Unregistering events pass the same filters and would set off the duplicate check
          // below.
          if (e.GetType() != ServiceEvent::SERVICE_REGISTERED) return;
          long const id = any_cast<long>(e.GetServiceReference().GetProperty(Constants::SERVICE_ID));
          int const bit = 1 << (id - firstId);
          // The third service is filed under two classes, so a listener could be reached through
          // either; it must still hear the registration only once.
          EXPECT_EQ(heard[i] & bit, 0) << "line " << cases[i].line << ": the event came twice";
          heard[i] |= bit;
        },
        cases[i].filter));
  }
  auto fooReg = ctx.RegisterService<IFoo>(std::make_shared<Foo>());
  auto barReg = ctx.RegisterService<IBar>(std::make_shared<Bar>());
  auto bothReg = ctx.RegisterService<IFoo, IBar>(std::make_shared<FooBar>());
  // The id filters and the bits assume that nobody else took an id since the probe. As ids only
  // increase, checking the first and the third also fixes the second at firstId + 1.
  ASSERT_EQ(any_cast<long>(fooReg.GetReference().GetProperty(Constants::SERVICE_ID)), firstId);
  ASSERT_EQ(any_cast<long>(bothReg.GetReference().GetProperty(Constants::SERVICE_ID)), firstId + 2);

  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(heard[i], cases[i].heard) << "line " << cases[i].line << ": " << cases[i].filter;
}

// A lookup with an empty clazz whose filter names its classes lists, class by
// class, each class's services in ranking order; a service of two listed
// classes comes twice. The classes of an OR come in the order a hash set of
// them iterates, not in filter or name order; an AND intersects its terms'
// classes with a sorted merge over those unsorted lists, so it may pin no class
// at all and find nothing. Nothing should rely on either order; the table is
// what the framework does with these three ids.
TEST_F(ServiceRegistry, LookupsByObjectClassAlternativesListTheClassesInTheFrameworksOrder) {
  auto is = [](std::string const& id) { return "(" + Constants::OBJECTCLASS + "=" + id + ")"; };
  std::string const foo = is(us_service_interface_iid<IFoo>());
  std::string const bar = is(us_service_interface_iid<IBar>());
  std::string const baz = is(us_service_interface_iid<IBaz>());
  // No rankings are given, so within a class the older service comes first. That puts bothReg,
  // registered last, behind the single-interface service of each of its classes.
  auto fooReg = ctx.RegisterService<IFoo>(std::make_shared<Foo>());
  auto barReg = ctx.RegisterService<IBar>(std::make_shared<Bar>());
  auto bazReg = ctx.RegisterService<IBaz>(std::make_shared<Baz>());
  auto bothReg = ctx.RegisterService<IFoo, IBar>(std::make_shared<FooBar>());
  auto nameOf = [&](ServiceReferenceBase const& ref) -> std::string {
    if (ref == fooReg.GetReference()) return "foo";
    if (ref == barReg.GetReference()) return "bar";
    if (ref == bazReg.GetReference()) return "baz";
    if (ref == bothReg.GetReference()) return "both";
    return "?";
  };
  struct Case {
    int line;
    std::string filter;
    // Names in the order found, separated by spaces, with repeats kept.
    std::string found;
  };
  // "bar both foo both" is bar's class followed by foo's, with bothReg listed in each. The plain
  // AND of foo and bar finds nothing although bothReg implements both; the row records that
  // result. Changing an id or the standard library's hash can change these orders.
  std::vector<Case> const cases = {
      {__LINE__, "(|" + foo + bar + ")", "bar both foo both"},
      {__LINE__, "(|" + bar + foo + ")", "foo both bar both"},
      {__LINE__, "(|" + foo + bar + baz + ")", "baz bar both foo both"},
      {__LINE__, "(|" + baz + foo + bar + ")", "bar both foo both baz"},
      {__LINE__, "(|" + foo + "(|" + bar + baz + "))", "bar both baz foo both"},
      {__LINE__, "(|(|" + foo + bar + ")" + baz + ")", "baz foo both bar both"},
      {__LINE__, "(|" + foo + bar + foo + ")", "bar both foo both"},
      {__LINE__, "(&" + foo + bar + ")", ""},
      {__LINE__, "(&" + foo + "(|" + foo + bar + "))", "foo both"},
      {__LINE__, "(&(|" + foo + bar + ")(|" + foo + bar + "))", "bar both foo both"},
      {__LINE__, "(&(|" + foo + bar + ")(service.id>=0))", "bar both foo both"},
  };
  for (auto const& c : cases) {
    std::string found;
    for (auto const& ref : ctx.GetServiceReferences("", c.filter)) found += (found.empty() ? "" : " ") + nameOf(ref);
    EXPECT_EQ(found, c.found) << "line " << c.line << ": " << c.filter;
  }
}

TEST_F(ServiceRegistry, FilterMatchingRules) {
  // The stored type decides how a filter's text is compared, so there is one property for each
  // kind of value, and a mixed-case key to show that key case does not matter.
  ServiceProperties const props = {
      {"name", std::string("Alpha")},
      {"count", 3},
      {"big", 10000000000L},
      {"ratio", 0.5},
      {"flag", true},
      {"tags", std::vector<std::string>{"red", "green"}},
      {"Mixed.Case", std::string("x")},
  };
  struct Case {
    int line;
    std::string filter;
    bool matches;
  };
  // (count>=10) is false because 3 is compared as a number; as text, "3" would sort after "10".
  // Text that is no number, as in (count=abc), does not match and does not throw. Values are
  // case-sensitive with = but not with ~=, and a list matches if one element does.
  std::vector<Case> const cases = {
      {__LINE__, "(name=Alpha)", true},
      {__LINE__, "(NAME=Alpha)", true},
      {__LINE__, "(name=alpha)", false},
      {__LINE__, "(name~=ALPHA)", true},
      {__LINE__, "(name=Al*)", true},
      {__LINE__, "(name=*ph*)", true},
      {__LINE__, "(name=*z*)", false},
      {__LINE__, "(name=*)", true},
      {__LINE__, "(missing=*)", false},
      {__LINE__, "(missing=x)", false},
      {__LINE__, "(!(missing=*))", true},
      {__LINE__, "(count=3)", true},
      {__LINE__, "(count>=2)", true},
      {__LINE__, "(count<=2)", false},
      {__LINE__, "(count>=10)", false},
      {__LINE__, "(count=abc)", false},
      {__LINE__, "(big>=9999999999)", true},
      {__LINE__, "(ratio<=0.75)", true},
      {__LINE__, "(flag=true)", true},
      {__LINE__, "(flag=TRUE)", true},
      {__LINE__, "(flag=false)", false},
      {__LINE__, "(tags=green)", true},
      {__LINE__, "(tags=blue)", false},
      {__LINE__, "(mixed.case=x)", true},
      {__LINE__, "(&(name=Alpha)(count=3))", true},
      {__LINE__, "(&(name=Alpha)(count=4))", false},
      {__LINE__, "(|(name=x)(count=3))", true},
      {__LINE__, "(!(name=Alpha))", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << __FILE__ << ":" << c.line << " " << c.filter);
    int delivered = 0;
    // Added before the service is registered, so that the same filter is tested on the
    // registration event as well as in both lookups.
    [[maybe_unused]] auto token = ctx.AddServiceListener([&](ServiceEvent const&) { ++delivered; }, c.filter);
    auto reg = ctx.RegisterService<IProbe>(std::make_shared<Probe>(), props);
    EXPECT_EQ(ctx.GetServiceReferences(us_service_interface_iid<IProbe>(), c.filter).size(), c.matches ? 1u : 0u);
    EXPECT_EQ(ctx.GetServiceReferences("", c.filter).size(), c.matches ? 1u : 0u);
    // Must be checked before Unregister, which sends a matching listener a second event.
    EXPECT_EQ(delivered, c.matches ? 1 : 0) << "listener filter";
    reg.Unregister();
    // The listener refers to this row's counter, so it has to go before the row ends.
    // RemoveListener takes the token as an rvalue.
    ctx.RemoveListener(std::move(token));
  }
}

TEST_F(ServiceRegistry, MalformedFiltersAreRejected) {
  struct Case {
    int line;
    std::string filter;
    std::string message;
  };
  // The messages end with the text that was still unparsed at the error: "(a 1)" stops at ")", and
  // a filter that ends too early leaves nothing after the colon. A NOT takes exactly one operand,
  // so the last row is rejected.
  std::vector<Case> const cases = {
      {__LINE__, "bad", "Malformed query: bad"},
      {__LINE__, "objectclass=IFoo", "Malformed query: objectclass=IFoo"},
      {__LINE__, "(objectclass=IFoo", "Unexpected end of query: "},
      {__LINE__, "(&(a=1)(b=2)", "Unexpected end of query: "},
      {__LINE__, " ", "Unexpected end of query: "},
      {__LINE__, "(a=1))", "Trailing garbage ')': )"},
      {__LINE__, "(a=1) x", "Trailing garbage ' x':  x"},
      {__LINE__, "(a 1)", "Undefined operator: )"},
      {__LINE__, "()", "Malformed query: )"},
      {__LINE__, "(!(a=1)(b=2))", "Malformed query: "},
  };
  // Needed for the lookups to throw at all: a filter is parsed only when there are candidates to
  // apply it to, as the IBar lookup at the end of the loop shows.
  auto reg = ctx.RegisterService<IFoo>(std::make_shared<Foo>());
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << __FILE__ << ":" << c.line << " [" << c.filter << "]");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { ctx.GetServiceReferences("", c.filter); }), c.message);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { ctx.GetServiceReferences<IFoo>(c.filter); }), c.message);
    // A listener's filter is parsed when it is added, so the error comes at once and not with the
    // first event.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { ctx.AddServiceListener([](ServiceEvent const&) {}, c.filter); }),
              c.message);
    // Nothing registered under the class: the filter is not even looked at.
    EXPECT_TRUE(ctx.GetServiceReferences<IBar>(c.filter).empty());
  }
}

// --- GetService and references -----------------------------------------------

TEST_F(ServiceRegistry, GetServiceOverloadsAndReferenceConversions) {
  // FooBar has two polymorphic bases at different addresses, so the pointer checks below can tell
  // whether GetService returned the right subobject.
  auto impl = std::make_shared<FooBar>();
  auto reg = ctx.RegisterService<IFoo, IBar>(impl);
  ServiceReferenceU untyped = reg.GetReference<IFoo>();
  EXPECT_EQ(untyped.GetInterfaceId(), us_service_interface_iid<IFoo>());

  // The untyped overload returns the whole map, with one entry for each interface the service was
  // registered under.
  InterfaceMapConstPtr map = ctx.GetService(ServiceReferenceU(ctx.GetServiceReferences("")[0]));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 2u);
  std::shared_ptr<IFoo> foo = ctx.GetService(ServiceReference<IFoo>(untyped));
  EXPECT_EQ(foo.get(), static_cast<IFoo*>(impl.get()));
  // The cast to the base picks the overload that returns shared_ptr<void>. Its pointer is that of
  // the interface the reference is bound to, here IBar.
  std::shared_ptr<void> asBar = ctx.GetService(static_cast<ServiceReferenceBase const&>(reg.GetReference<IBar>()));
  // Goes through IBar* before void*. A direct cast of the object's own address would not give the
  // IBar part.
  EXPECT_EQ(asBar.get(), static_cast<void*>(static_cast<IBar*>(impl.get())));

  ServiceReference<IBar> rebound = untyped;
  EXPECT_EQ(rebound.GetInterfaceId(), us_service_interface_iid<IBar>()) << "rebound to the implemented interface";
  EXPECT_TRUE(rebound == untyped) << "still the same registration";
  // The hash has to agree with ==, which ignores the bound interface; otherwise equal references
  // would land in different buckets of a hash container.
  EXPECT_EQ(std::hash<ServiceReference<IBar>>()(rebound), std::hash<ServiceReferenceU>()(untyped));
  // Converting to an interface the service does not offer yields an empty reference and does not
  // throw, so callers must test the result.
  ServiceReference<IProbe> unimplemented = untyped;
  EXPECT_FALSE(unimplemented);
  EXPECT_EQ(unimplemented.GetInterfaceId(), "");

  ServiceReferenceU fromRegistration = reg.GetReference();  // bound to IFoo
  // Copying to the untyped registration loses the interface, so references obtained from it are
  // bound to none.
  ServiceRegistrationU plain = reg;
  EXPECT_EQ(plain.GetReference().GetInterfaceId(), "");
  // The conversions above worked while the service was registered. Afterwards the framework no
  // longer confirms the interface, and the result is empty even though IBar was implemented.
  reg.Unregister();
  EXPECT_FALSE(ServiceReference<IBar>(fromRegistration)) << "no conversion once unregistered";
  EXPECT_TRUE(ServiceReference<IFoo>().GetInterfaceId().empty());
}

class CountingFactory : public ServiceFactory {
 public:
  InterfaceMapConstPtr GetService(Bundle const&, ServiceRegistrationBase const&) override {
    // Incremented before the object is made, so the first Foo has value 1 and the second 2. The
    // value tells which call produced a service.
    ++gets;
    return MakeInterfaceMap<IFoo>(std::make_shared<Foo>(gets));
  }
  void UngetService(Bundle const&, ServiceRegistrationBase const&, InterfaceMapConstPtr const&) override { ++ungets; }
  int gets = 0;
  int ungets = 0;
};

TEST_F(ServiceRegistry, FactoryResultIsCachedWhileInUse) {
  auto factory = std::make_shared<CountingFactory>();
  // ToFactory makes RegisterService treat the object as a source of services and not as the
  // service itself. The scope property then reads bundle instead of singleton.
  auto reg = ctx.RegisterService<IFoo>(ToFactory(factory));
  EXPECT_EQ(reg.GetReference().GetProperty(Constants::SERVICE_SCOPE).ToString(), Constants::SCOPE_BUNDLE);
  EXPECT_EQ(factory->gets, 0) << "the factory is only asked on demand";

  auto first = ctx.GetService(reg.GetReference());
  auto second = ctx.GetService(reg.GetReference());
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(factory->gets, 1);
  // The returned pointers count as uses. Dropping one of two changes nothing; dropping the last
  // makes the framework call UngetService and forget the cached object.
  first.reset();
  EXPECT_EQ(factory->ungets, 0);
  second.reset();
  EXPECT_EQ(factory->ungets, 1) << "released when the last user lets go";

  auto third = ctx.GetService(reg.GetReference());
  EXPECT_EQ(factory->gets, 2);
  // Value 2 proves that this is a new object from the second factory call, not the released one.
  EXPECT_EQ(third->Value(), 2);
}

class FailingFactory : public ServiceFactory {
 public:
  // Chooses between the two ways of failing: true throws, false returns a null map.
  explicit FailingFactory(bool throws_) : throws(throws_) {}
  InterfaceMapConstPtr GetService(Bundle const&, ServiceRegistrationBase const&) override {
    if (throws) throw std::runtime_error("factory failure");
    return nullptr;
  }
  void UngetService(Bundle const&, ServiceRegistrationBase const&, InterfaceMapConstPtr const&) override {}
  bool throws;
};

TEST_F(ServiceRegistry, FailingFactoryYieldsNoServiceAndAFrameworkError) {
  struct Case {
    int line;
    bool throws;
    std::string message;
  };
  std::vector<Case> const cases = {
      {__LINE__, false, "ServiceFactory returned an empty or nullptr interface map."},
      {__LINE__, true, "ServiceFactory threw an unknown exception."},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << __FILE__ << ":" << c.line);
    std::vector<std::string> errors;
    // Added before the service is requested, because the reason for a failure is reported only
    // through this event; GetService itself just returns null.
    [[maybe_unused]] auto token = ctx.AddFrameworkListener([&](FrameworkEvent const& e) {
      if (e.GetType() == FrameworkEvent::FRAMEWORK_ERROR) errors.push_back(e.GetMessage());
    });
    auto reg = ctx.RegisterService<IFoo>(ToFactory(std::make_shared<FailingFactory>(c.throws)));
    std::shared_ptr<IFoo> service;
    // An exception from the factory must not escape GetService. An assertion that stops the test
    // is used because the checks below rely on the result.
    ASSERT_NO_THROW(service = ctx.GetService(reg.GetReference()));
    EXPECT_FALSE(service);
    // Exactly one error for each request. When the factory throws, the message is the framework's
    // own text and does not contain the exception's "factory failure".
    EXPECT_EQ(errors, std::vector<std::string>{c.message});
    reg.Unregister();
    // The listener writes to this row's errors vector, so it is removed before that vector goes
    // out of scope.
    ctx.RemoveListener(std::move(token));
  }
}

// Two threads inside one factory service's GetService at once: the framework
// does not make the second wait for the first. Each call asks the factory; the
// instance made first is cached and handed to both, the other one is dropped.
class MeetingFactory : public ServiceFactory {
 public:
  InterfaceMapConstPtr GetService(Bundle const&, ServiceRegistrationBase const&) override {
    int const made = ++gets;
    inside.CountDown();
    if (inside.WaitFor(std::chrono::seconds(10))) ++met;
    return MakeInterfaceMap<IFoo>(std::make_shared<Foo>(made));
  }
  void UngetService(Bundle const&, ServiceRegistrationBase const&, InterfaceMapConstPtr const&) override { ++ungets; }
  std::atomic<int> gets{0};
  std::atomic<int> ungets{0};
  std::atomic<int> met{0};  // calls that saw the other one inside
  Latch inside{2};
};

TEST_F(ServiceRegistry, ConcurrentGetServiceCallsOfOneFactoryDoNotWaitForEachOther) {
  auto factory = std::make_shared<MeetingFactory>();
  auto reg = ctx.RegisterService<IFoo>(ToFactory(factory));
  auto const ref = reg.GetReference();
  std::shared_ptr<IFoo> first;
  std::shared_ptr<IFoo> second;
  std::thread one([&] { first = ctx.GetService(ref); });
  std::thread two([&] { second = ctx.GetService(ref); });
  one.join();
  two.join();
  EXPECT_EQ(factory->met.load(), 2) << "one GetService waited for the other";
  EXPECT_EQ(factory->gets.load(), 2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first, second) << "both get the instance cached first";
  EXPECT_EQ(factory->ungets.load(), 0) << "the dropped instance is not handed back to the factory";
  first.reset();
  second.reset();
  reg.Unregister();
}

// What a factory throws that is no std::exception reaches the caller of
// GetService; the service can be got again afterwards.
class ThrowingOnceFactory : public ServiceFactory {
 public:
  InterfaceMapConstPtr GetService(Bundle const&, ServiceRegistrationBase const&) override {
    if (gets++ == 0) throw 7;  // NOLINT(hicpp-exception-baseclass): the foreign exception under test
    return MakeInterfaceMap<IFoo>(std::make_shared<Foo>(gets));
  }
  void UngetService(Bundle const&, ServiceRegistrationBase const&, InterfaceMapConstPtr const&) override {}
  int gets = 0;
};

TEST_F(ServiceRegistry, AFactoryExceptionThatIsNoStdExceptionReachesTheCaller) {
  auto reg = ctx.RegisterService<IFoo>(ToFactory(std::make_shared<ThrowingOnceFactory>()));
  EXPECT_THROW(ctx.GetService(reg.GetReference()), int);
  std::shared_ptr<IFoo> service;
  ASSERT_NO_THROW(service = ctx.GetService(reg.GetReference()));
  ASSERT_TRUE(service) << "the call that threw left the service refused for good";
  EXPECT_EQ(service->Value(), 2);
  service.reset();
  reg.Unregister();
}

// A ranking that is not an int: taken at registration, for a service registered
// alone, and ordered as 0; SetProperties refuses one.
TEST_F(ServiceRegistry, ARankingThatIsNotAnIntIsTakenAtRegistrationAndRefusedBySetProperties) {
  ServiceRegistration<IFoo> reg;
  ASSERT_NO_THROW(
      reg = ctx.RegisterService<IFoo>(std::make_shared<Foo>(1), {{Constants::SERVICE_RANKING, std::string("high")}}));
  auto const refs = ctx.GetServiceReferences<IFoo>();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(ctx.GetService(refs.front())->Value(), 1);
  EXPECT_THROW(reg.SetProperties({{Constants::SERVICE_RANKING, 5L}}), std::invalid_argument);
  reg.Unregister();
}

}  // namespace
