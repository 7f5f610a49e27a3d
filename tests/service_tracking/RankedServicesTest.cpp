// RankedServices: the framework's order (ranking, then age) whatever the order of
// the reports, duplicates kept once, ranking changes, removal by reference (also
// of a service unregistered since), and the marks of services that yielded nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <connector/us_common/RankedServices.hpp>

#include "RunningFramework.hpp"

namespace connector::testing {
namespace {

using Set = us_common::RankedServices<Widget>;
using Registration = cppmicroservices::ServiceRegistration<Widget>;

// Registering a widget with the framework and reporting it to the set are separate steps here, so
// a test can report services late, in another order, twice or not at all.
class RankedServicesTest : public WidgetServicesTest {
 protected:
  Registration add(int number, int ranking) {
    Registration registration = publish(number, ranking);
    // insert takes the node by reference: when the service is already known, the node is left with
    // the caller, here to be dropped at the end of the call.
    Set::Node node = Set::make(reference(registration));
    set.insert(node);
    return registration;
  }
  static cppmicroservices::ServiceReference<Widget> reference(Registration& registration) {
    return registration.GetReference();
  }
  // The numbers of the widgets, best first, as the set holds them.
  std::vector<int> order() {
    // The numbers come from the widgets themselves, fetched through each entry's reference and
    // used without a null check, so every service still in the set has to be registered when this
    // is called.
    std::vector<int> numbers;
    for (const Set::Entry& entry : set.inOrder()) {
      numbers.push_back(context.GetService(entry.reference)->number());
    }
    return numbers;
  }
  // Gives -1 both for an empty set and for one whose entries are all marked unavailable;
  // set.empty() tells the two apart.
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
  // In the second row, 2 and 4 tie at ranking 5 and 2 was registered first, then come 1 at 0 and 3
  // at -3, which gives 2, 4, 1, 3 although the reports arrive in reverse.
  const std::vector<Case> cases = {
      {__LINE__, {{1, 0}, {2, 0}, {3, 0}}, {2, 0, 1}, {1, 2, 3}},
      {__LINE__, {{1, 0}, {2, 5}, {3, -3}, {4, 5}}, {3, 2, 1, 0}, {2, 4, 1, 3}},
      {__LINE__, {{1, 10}, {2, 1}}, {1, 0}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << __FILE__ << ":" << c.line);
    // The fixture's set is shared by the rows, so each starts with an empty one.
    set = Set();
    std::vector<Registration> registrations;
    for (const auto& [number, ranking] : c.services) {
      // Every service is registered before the first report, which fixes their ages independently
      // of reportOrder.
      registrations.push_back(publish(number, ranking));
    }
    for (const int index : c.reportOrder) {
      Set::Node node = Set::make(reference(registrations[static_cast<std::size_t>(index)]));
      EXPECT_TRUE(set.insert(node));
    }
    EXPECT_EQ(order(), c.expected);
    for (Registration& registration : registrations) {
      registration.Unregister();
    }
  }
}

TEST_F(RankedServicesTest, AServiceReportedTwiceIsKeptOnceWithItsLatestRanking) {
  Registration first = add(1, 0);
  Registration second = add(2, 3);
  // This changes the ranking in the framework only; the set learns of it from the second report,
  // where 7 beats the other's 3 and moves widget 1 to the front.
  first.SetProperties({{cppmicroservices::Constants::SERVICE_RANKING, 7}});
  Set::Node again = Set::make(reference(first));
  EXPECT_TRUE(set.insert(again)) << "the known entry took the new ranking";
  EXPECT_FALSE(again.empty()) << "the duplicate stays with the caller";
  EXPECT_EQ(order(), (std::vector<int>{1, 2}));
  // Nothing has changed since the last report, so insert returns false.
  Set::Node same = Set::make(reference(first));
  EXPECT_FALSE(set.insert(same));
}

TEST_F(RankedServicesTest, RerankMovesAnEntryAndIgnoresAnUnknownService) {
  Registration first = add(1, 5);
  Registration second = add(2, 3);
  Registration third = add(3, 1);
  // The ranking is the one passed in, not the registered property, which stays 1: 9 goes ahead of
  // 5 and 3.
  EXPECT_TRUE(set.rerank(reference(third), 9));
  EXPECT_EQ(order(), (std::vector<int>{3, 1, 2}));
  EXPECT_TRUE(set.rerank(reference(third), 3));
  EXPECT_EQ(order(), (std::vector<int>{1, 2, 3})) << "equal rankings: the older first";
  EXPECT_FALSE(set.rerank(reference(third), 3)) << "the ranking it has already";
  // Registered but never reported; had rerank added it, 100 would put it first.
  Registration unknown = publish(4, 0);
  EXPECT_FALSE(set.rerank(reference(unknown), 100));
  EXPECT_EQ(order(), (std::vector<int>{1, 2, 3}));
}

TEST_F(RankedServicesTest, RemovalMatchesByReferenceAlsoAfterTheUnregistration) {
  Registration first = add(1, 5);
  Registration second = add(2, 3);
  // Taken before Unregister, because a registration gives out no reference afterwards.
  const cppmicroservices::ServiceReference<Widget> firstReference = reference(first);
  first.Unregister();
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
  set.best()->unavailable = true;
  EXPECT_EQ(best(), 2);
  // best() now returns the entry of widget 2, so this marks the second one and leaves none to
  // offer.
  set.best()->unavailable = true;
  EXPECT_EQ(best(), -1);
  EXPECT_FALSE(set.empty());
  EXPECT_TRUE(set.retryAll());
  EXPECT_FALSE(set.retryAll()) << "no mark left";
  EXPECT_EQ(best(), 1);
  Set::Entry* const top = set.best();
  EXPECT_TRUE(set.isBest(top));
  EXPECT_TRUE(set.holds(top));
  // Taking an entry out does not depend on its service going away: widget 1 is still registered,
  // yet the set no longer holds it and widget 2 becomes the best.
  Set::Node taken = set.take(top);
  EXPECT_FALSE(set.holds(top));
  EXPECT_EQ(best(), 2);
}

}  // namespace
}  // namespace connector::testing
