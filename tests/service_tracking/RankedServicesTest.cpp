// RankedServices: the framework's order (ranking, then age) whatever the order of
// the reports, ranking changes and removals, also among hundreds of services;
// duplicates kept once; removal by reference (also of a service unregistered
// since, and never of an entry by an emptied reference); stamps; and the marks of
// services that yielded nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <connector/us_common/RankedServices.hpp>

#include "RunningFramework.hpp"

namespace connector::testing {
namespace {

using Set = us_common::RankedServices<Widget>;
using Registration = cppmicroservices::ServiceRegistration<Widget>;
using Reference = cppmicroservices::ServiceReference<Widget>;

// Nothing here connects the set to the framework's events. Each test publishes widgets and then
// tells the set itself what happened, through insert, rerank and remove, so the order of the
// reports and what the set knows are in the test's hands.
class RankedServicesTest : public WidgetServicesTest {
 protected:
  // Publishes a widget and reports it to the set at once. The registration goes back to the
  // caller, who needs it later to get references, change the ranking or withdraw the service.
  Registration add(int number, int ranking) {
    Registration registration = publish(number, ranking);
    Set::Node node = Set::make(reference(registration));
    set.insert(node);
    return registration;
  }
  static Reference reference(Registration& registration) { return registration.GetReference(); }
  // Changes the ranking in the framework only. The set goes on sorting by the ranking it was last
  // given until the test calls rerank or inserts the service again.
  static void setRanking(Registration& registration, int ranking) {
    registration.SetProperties({{cppmicroservices::Constants::SERVICE_RANKING, ranking}});
  }
  // The numbers of the widgets, best first, as the set holds them (marked ones too).
  std::vector<int> order() {
    std::vector<int> numbers;
    // The service is got and dereferenced for each entry, so a withdrawn service must be removed
    // from the set before this is called.
    set.visitInOrder(
        [&](const Set::Entry& entry) { numbers.push_back(context.GetService(entry.reference)->number()); });
    return numbers;
  }
  // The stamp of `registration`'s entry (0: none).
  std::uint64_t stampOf(Registration& registration) {
    std::uint64_t stamp = 0;
    set.visitInOrder([&](const Set::Entry& entry) {
      if (entry.reference == reference(registration)) {
        stamp = entry.stamp;
      }
    });
    return stamp;
  }
  // Gives -1 both for an empty set and for one in which every entry is marked, so widget numbers
  // must not be negative.
  int best() {
    Set::Entry* entry = set.best();
    return entry == nullptr ? -1 : context.GetService(entry->reference)->number();
  }

  Set set;
};

TEST_F(RankedServicesTest, KeepsTheFrameworksOrderWhateverTheOrderOfTheReports) {
  struct Case {
    int line;
    std::vector<std::pair<int, int>> services;  // number, ranking, in registration order
    std::vector<int> reportOrder;               // indices into services
    std::vector<int> expected;
  };
  // In the second case widgets 2 and 4 share ranking 5 and 2 was registered first, so they lead;
  // then come 1 with ranking 0 and 3 with -3. The reports arrive as 4, 3, 2, 1, which must not
  // show in the result.
  const std::vector<Case> cases = {
      {__LINE__, {{1, 0}, {2, 0}, {3, 0}}, {2, 0, 1}, {1, 2, 3}},
      {__LINE__, {{1, 0}, {2, 5}, {3, -3}, {4, 5}}, {3, 2, 1, 0}, {2, 4, 1, 3}},
      {__LINE__, {{1, 10}, {2, 1}}, {1, 0}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << __FILE__ << ":" << c.line);
    set = Set();
    std::vector<Registration> registrations;
    for (const auto& [number, ranking] : c.services) {
      registrations.push_back(publish(number, ranking));
    }
    for (const int index : c.reportOrder) {
      Set::Node node = Set::make(reference(registrations[static_cast<std::size_t>(index)]));
      EXPECT_TRUE(set.insert(node));
      EXPECT_TRUE(node.empty()) << "the set took the entry";
    }
    EXPECT_EQ(order(), c.expected);
    // Letting a registration go out of scope does not withdraw its service, so each case withdraws
    // its own.
    for (Registration& registration : registrations) {
      registration.Unregister();
    }
  }
}

// Hundreds of services with few distinct rankings, reported out of order, then
// reranked and withdrawn in turn: after every step the set holds what the
// framework lists, in the framework's own order (GetServiceReferences).
TEST_F(RankedServicesTest, FollowsTheFrameworksOrderThroughManyRegistrationsRanksAndWithdrawals) {
  constexpr int kServices = 400;
  std::vector<Registration> registrations;
  registrations.reserve(kServices);
  for (int n = 0; n < kServices; ++n) {
    // Gives rankings from -5 to 5: n = 0, 1, 2, 3 get -5, -1, 3, -4. Each ranking is shared by 36
    // or 37 services, so age decides most places.
    registrations.push_back(publish(n, (n * 37) % 11 - 5));
  }
  // A failed ASSERT returns from this lambda only and the test goes on, hence the step's name in
  // the trace. The sizes are compared first because the loop indexes both lists.
  const auto expectFrameworksOrder = [&](const char* step) {
    SCOPED_TRACE(step);
    std::vector<Reference> held;
    set.visitInOrder([&](const Set::Entry& entry) { held.push_back(entry.reference); });
    const std::vector<Reference> listed = context.GetServiceReferences<Widget>();
    ASSERT_EQ(held.size(), listed.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
      ASSERT_TRUE(held[i] == listed[i]) << "at " << i;
    }
    ASSERT_TRUE(set.best() != nullptr && set.best()->reference == listed.front());
  };
  // Reported in a scattered order (7 is prime to 400).
  for (int i = 0; i < kServices; ++i) {
    // The indices run 0, 7, 14 and so on to 399, then 6, 13 and onwards, reaching every service
    // exactly once.
    Set::Node node = Set::make(reference(registrations[static_cast<std::size_t>((i * 7) % kServices)]));
    ASSERT_TRUE(set.insert(node));
  }
  expectFrameworksOrder("reported");
  for (int n = 0; n < kServices; n += 3) {
    Registration& registration = registrations[static_cast<std::size_t>(n)];
    // The framework must have the new ranking first, since the next line reads it back through
    // rankingOf. The values lie between -8 and 8; n = 3 gets 39 % 17 - 8 = -3.
    setRanking(registration, (n * 13) % 17 - 8);
    set.rerank(reference(registration), Set::rankingOf(reference(registration)));
  }
  expectFrameworksOrder("reranked");
  for (int n = 1; n < kServices; n += 4) {
    Registration& registration = registrations[static_cast<std::size_t>(n)];
    // The reference has to be taken before Unregister, as a withdrawn registration no longer gives
    // one.
    const Reference withdrawn = reference(registration);
    registration.Unregister();
    ASSERT_EQ(set.remove(withdrawn).size(), 1U);
  }
  expectFrameworksOrder("withdrawn");
  for (int n = 0; n < kServices; ++n) {
    // Those with n % 4 == 1 were withdrawn above, and unregistering a service twice throws.
    if (n % 4 != 1) {
      registrations[static_cast<std::size_t>(n)].Unregister();
    }
  }
}

TEST_F(RankedServicesTest, AServiceReportedTwiceIsKeptOnceWithItsLatestRanking) {
  Registration first = add(1, 0);
  Registration second = add(2, 3);
  setRanking(first, 7);
  Set::Node again = Set::make(reference(first));
  // True means that the set changed, not that it took the node: the held entry goes from 0 to 7
  // and passes widget 2. To learn who owns the node, look at the node.
  EXPECT_TRUE(set.insert(again)) << "the known entry took the new ranking";
  EXPECT_EQ(again.size(), 1U) << "the duplicate stays with the caller";
  EXPECT_EQ(order(), (std::vector<int>{1, 2}));
  Set::Node same = Set::make(reference(first));
  EXPECT_FALSE(set.insert(same));
  EXPECT_EQ(same.size(), 1U);
  EXPECT_EQ(set.remove(reference(first)).size(), 1U) << "held once";
  EXPECT_TRUE(set.remove(reference(first)).empty());
}

TEST_F(RankedServicesTest, RerankMovesAnEntryAndIgnoresAnUnknownService) {
  Registration first = add(1, 5);
  Registration second = add(2, 3);
  Registration third = add(3, 1);
  // The ranking passed in decides; the framework still has 1 for this service.
  EXPECT_TRUE(set.rerank(reference(third), 9));
  EXPECT_EQ(order(), (std::vector<int>{3, 1, 2}));
  EXPECT_TRUE(set.rerank(reference(third), 3));
  EXPECT_EQ(order(), (std::vector<int>{1, 2, 3})) << "equal rankings: the older first";
  EXPECT_FALSE(set.rerank(reference(third), 3)) << "the ranking it has already";
  Registration unknown = publish(4, 0);
  // Even with the highest ranking, an unknown service is not added by a rerank.
  EXPECT_FALSE(set.rerank(reference(unknown), 100));
  EXPECT_EQ(order(), (std::vector<int>{1, 2, 3}));
}

TEST_F(RankedServicesTest, RemovalMatchesByReferenceAlsoAfterTheUnregistration) {
  Registration first = add(1, 5);
  Registration second = add(2, 3);
  const Reference firstReference = reference(first);
  const cppmicroservices::ServiceReferenceU untyped =
      static_cast<cppmicroservices::ServiceRegistrationBase&>(first).GetReference(std::string());
  first.Unregister();
  // Converted after the unregistration, a reference is emptied: it names no service.
  const Reference emptied = untyped;
  ASSERT_FALSE(emptied);
  // The entry of `first` is still held here, so an emptied reference must not be taken for a match
  // with a withdrawn service.
  EXPECT_TRUE(set.remove(emptied).empty());
  EXPECT_FALSE(set.rerank(emptied, 100));
  // Unregistering alone leaves the entry in the set. The typed reference taken beforehand still
  // identifies it.
  Set::Node removed = set.remove(firstReference);
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_TRUE(set.remove(firstReference).empty()) << "removed once";
  EXPECT_EQ(order(), (std::vector<int>{2}));
  Set::Node rest = set.remove(reference(second));
  EXPECT_EQ(rest.size(), 1U);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.best(), nullptr);
}

TEST_F(RankedServicesTest, BestPassesOverMarkedEntriesUntilTheyAreRetried) {
  Registration first = add(1, 5);
  Registration second = add(2, 3);
  Registration third = add(3, 1);
  EXPECT_FALSE(set.retryAll()) << "no mark yet";
  // A mark hides the entry from best() only; visiting, stamps, rerank and removal still reach it.
  set.markUnavailable(set.best());
  EXPECT_EQ(best(), 2);
  EXPECT_TRUE(set.find(stampOf(first))->unavailable) << "the mark reads as set";
  set.markUnavailable(set.best());
  EXPECT_EQ(best(), 3);
  set.markUnavailable(set.best());
  EXPECT_EQ(best(), -1);
  // Marked entries count as held, so best() can be null while the set is not empty.
  EXPECT_FALSE(set.empty());
  EXPECT_EQ(order(), (std::vector<int>{1, 2, 3})) << "marked entries keep their place";
  // A marked entry reranked is still marked, and comes back at its new place.
  EXPECT_TRUE(set.rerank(reference(third), 9));
  EXPECT_EQ(best(), -1);
  // True tells that at least one mark was cleared, so a second call in a row gives false.
  EXPECT_TRUE(set.retryAll());
  EXPECT_FALSE(set.retryAll()) << "no mark left";
  EXPECT_EQ(order(), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(best(), 3);
  EXPECT_FALSE(set.best()->unavailable);
  // Marked entries are found, reranked and removed like the others.
  set.markUnavailable(set.best());
  // With the order 3, 1, 2, the first call marked widget 3, so best() now gives widget 1 to mark.
  set.markUnavailable(set.best());
  EXPECT_EQ(best(), 2);
  // best() cannot lead to a marked entry, so it is looked up by its stamp.
  Set::Entry* const markedFirst = set.find(stampOf(first));
  ASSERT_NE(markedFirst, nullptr);
  EXPECT_TRUE(markedFirst->unavailable);
  EXPECT_EQ(set.take(markedFirst).size(), 1U);
  EXPECT_EQ(set.remove(reference(third)).size(), 1U);
  EXPECT_FALSE(set.retryAll()) << "the marked entries went with their services";
  EXPECT_EQ(order(), (std::vector<int>{2}));
  Set::Entry* const top = set.best();
  EXPECT_TRUE(set.isBest(top));
  EXPECT_FALSE(set.isBest(nullptr));
  EXPECT_EQ(set.take(top).size(), 1U);
  EXPECT_TRUE(set.empty());
}

TEST_F(RankedServicesTest, StampsNameOneEntryForTheSetsLife) {
  Registration first = add(1, 5);
  Registration second = add(2, 3);
  const std::uint64_t firstStamp = stampOf(first);
  const std::uint64_t secondStamp = stampOf(second);
  // Also rules out that both lookups failed, as each would then have given 0.
  ASSERT_NE(firstStamp, secondStamp);
  ASSERT_NE(set.find(firstStamp), nullptr);
  EXPECT_TRUE(set.find(firstStamp)->reference == reference(first));
  EXPECT_TRUE(set.rerank(reference(second), 8)) << "a rerank keeps the stamp";
  EXPECT_TRUE(set.find(secondStamp)->reference == reference(second));
  EXPECT_EQ(set.remove(reference(first)).size(), 1U);
  EXPECT_EQ(set.find(firstStamp), nullptr);
  Set::Node again = Set::make(reference(first));
  ASSERT_TRUE(set.insert(again));
  // The service is the same but its entry has another stamp, so a stamp kept from before the
  // removal cannot reach the later entry.
  EXPECT_EQ(set.find(firstStamp), nullptr) << "reported again, it is a new entry";
  EXPECT_EQ(order(), (std::vector<int>{2, 1}));
  // One node carries both entries out, and their stamps find nothing in the set afterwards.
  Set::Node all = set.takeAll();
  EXPECT_EQ(all.size(), 2U);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.find(secondStamp), nullptr);
  EXPECT_EQ(set.best(), nullptr);
}

}  // namespace
}  // namespace connector::testing
