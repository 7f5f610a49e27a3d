// The library's three functions, used as a module of this process uses them.
//
// The library's state is process-wide and lives as long as the process: each test
// here runs in a process of its own (ctest runs them one by one); run directly,
// every test after the first fails at once with a message saying so.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

#include "Expect.hpp"
#include "NumberedRegistry.hpp"
#include "Outcome.hpp"
#include "RegistryNames.hpp"
#include "RunningFramework.hpp"

namespace connector::testing {
namespace {

// Makes registries numbered 1, 2, ... and records the thread of every call.
class CountingFactory : public RequestResponseRegistryFactory {
 public:
  RegistryPtr createRegistry() override {
    std::lock_guard<std::mutex> lock(mutex);
    threads.push_back(std::this_thread::get_id());
    return std::make_shared<NumberedRegistry>(static_cast<int>(threads.size()));
  }
  std::vector<std::thread::id> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads;
  }

 private:
  std::mutex mutex;  // guards threads
  std::vector<std::thread::id> threads;
};

// How a consumer's continuation shows a registry: its number, or "empty".
std::string numberText(const RegistryPtr& registry) { return registry ? std::to_string(numberOf(registry)) : "empty"; }

// Asks for registries and records, in the order the continuations ran, what each
// request got; served() labels each outcome with its request (0 for the first).
class Consumer {
 public:
  void ask() {
    const int request = asked++;
    getRequestResponseRegistry().then([this, request](RegistryFuture& resolved) {
      std::string outcome = outcomeOf(resolved, numberText);
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(outcome);
      labelled.push_back("request " + std::to_string(request) + ": " + outcome);
    });
  }
  Strings outcomes() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  Strings served() {
    std::lock_guard<std::mutex> lock(mutex);
    return labelled;
  }

 private:
  int asked = 0;     // ask() runs on the test's thread only
  std::mutex mutex;  // guards seen and labelled
  Strings seen;
  Strings labelled;
};

class RegistryFunctions : public ::testing::Test {
 protected:
  // Each test needs the library as loaded: whether the watcher was started, and
  // on which framework, lasts as long as the process. A second test in the same
  // process fails at once, saying so, instead of failing oddly or hanging.
  void SetUp() override {
    static int testsInThisProcess = 0;
    if (++testsInThisProcess > 1) {
      GTEST_FAIL() << "the library's state is process-wide, so each RegistryFunctions test needs a process of its own: "
                      "run them through ctest (ctest --test-dir <build> -R RegistryFunctions), or one at a time "
                      "with --gtest_filter=RegistryFunctions.<name>";
    }
  }
  ~RegistryFunctions() override { setRequestResponseRegistryFactory(nullptr); }
  std::shared_ptr<CountingFactory> factory = std::make_shared<CountingFactory>();
  Consumer consumer;
};

// No framework is installed: had the request started watching, it would throw.
TEST_F(RegistryFunctions, KnownFactoryServesTheRequestOnTheCallingThreadAtOnce) {
  setRequestResponseRegistryFactory(factory);
  RegistryFuture future = getRequestResponseRegistry();
  EXPECT_EQ(factory->calls(), std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(numberOf(future.get()), 1);
  setRequestResponseRegistryFactory(nullptr);
  EXPECT_EQ(runtimeErrorOf([] { getRequestResponseRegistry(); }), "Invalid CppMicroServices framework")
      << "the watcher had been started before";
}

TEST_F(RegistryFunctions, ReadingTheFactoryNeitherWaitsNorStartsWatching) {
  EXPECT_EQ(getRequestResponseRegistryFactory(), nullptr);
  EXPECT_EQ(runtimeErrorOf([] { getRequestResponseRegistry(); }), "Invalid CppMicroServices framework");
  setRequestResponseRegistryFactory(factory);
  EXPECT_EQ(getRequestResponseRegistryFactory(), factory);
}

TEST_F(RegistryFunctions, WaitingRequestsAreServedInOrderByTheInstallingThread) {
  RunningFramework framework;
  for (int i = 0; i < 3; ++i) {
    consumer.ask();
  }
  ASSERT_EQ(consumer.outcomes(), Strings{});
  std::thread::id installer;
  Strings whenInstallReturned;
  runOnAnotherThread(
      [&] {
        installer = std::this_thread::get_id();
        setRequestResponseRegistryFactory(factory);
        whenInstallReturned = consumer.served();
      },
      "setRequestResponseRegistryFactory did not return");
  EXPECT_EQ(whenInstallReturned, (Strings{"request 0: 1", "request 1: 2", "request 2: 3"}))
      << "request i must hold the registry of the i-th createRegistry call, oldest first";
  EXPECT_EQ(factory->calls(), std::vector<std::thread::id>(3, installer));
}

TEST_F(RegistryFunctions, ClearingTheFactoryFailsTheWaitingRequests) {
  RunningFramework framework;
  for (int i = 0; i < 3; ++i) {
    consumer.ask();
  }
  setRequestResponseRegistryFactory(nullptr);
  EXPECT_EQ(consumer.outcomes(), (Strings{kBroken, kBroken, kBroken}));
  EXPECT_TRUE(factory->calls().empty());
  consumer.ask();
  EXPECT_EQ(consumer.outcomes().size(), 3u) << "a fourth request must wait";
  setRequestResponseRegistryFactory(factory);
  EXPECT_EQ(consumer.outcomes().back(), "1");
}

TEST_F(RegistryFunctions, WhatCreateRegistryGivesReachesTheRequester) {
  struct Throws final : RequestResponseRegistryFactory {
    RegistryPtr createRegistry() override { throw std::domain_error("no registry today"); }
  };
  // Not a std::exception: the requester still gets this very object.
  struct Refusal {
    int code;
  };
  struct ThrowsRefusal final : RequestResponseRegistryFactory {
    RegistryPtr createRegistry() override { throw Refusal{7}; }
  };
  struct Empty final : RequestResponseRegistryFactory {
    RegistryPtr createRegistry() override { return nullptr; }
  };
  setRequestResponseRegistryFactory(std::make_shared<Throws>());
  RegistryFuture failed = getRequestResponseRegistry();
  EXPECT_EQ(errorOf<std::domain_error>([&] { failed.get(); }), "no registry today");
  setRequestResponseRegistryFactory(std::make_shared<ThrowsRefusal>());
  RegistryFuture refused = getRequestResponseRegistry();
  try {
    refused.get();
    ADD_FAILURE() << "get returned";
  } catch (const Refusal& refusal) {
    EXPECT_EQ(refusal.code, 7);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "got " << error.what() << " instead of what createRegistry threw";
  }
  setRequestResponseRegistryFactory(std::make_shared<Empty>());
  EXPECT_EQ(getRequestResponseRegistry().get(), nullptr);
}

// A provider that installs its own member and withdraws from inside
// createRegistry: it lets go of the member, then clears the factory.
class WithdrawingProvider {
 public:
  WithdrawingProvider() : installed(std::make_shared<Factory>(*this)) {}
  void publish() { setRequestResponseRegistryFactory(installed); }

 private:
  struct Factory final : RequestResponseRegistryFactory {
    explicit Factory(WithdrawingProvider& provider) : provider(provider) {}
    RegistryPtr createRegistry() override {
      WithdrawingProvider& mine = provider;  // `this` may be gone once the provider withdrew
      const int number = ++mine.made;
      if (number == 1) {
        mine.installed.reset();
        setRequestResponseRegistryFactory(nullptr);
      }
      return std::make_shared<NumberedRegistry>(number);
    }
    WithdrawingProvider& provider;
  };
  std::shared_ptr<RequestResponseRegistryFactory> installed;
  int made = 0;
};

// The provider withdraws while two requests wait. Both were detached with the
// installed factory, so it serves both: the installing call must not read the
// provider's member again once foreign code has run.
TEST_F(RegistryFunctions, ProviderMayWithdrawItsOwnMemberFromInsideCreateRegistry) {
  RunningFramework framework;
  consumer.ask();
  consumer.ask();
  WithdrawingProvider provider;
  provider.publish();
  EXPECT_EQ(consumer.served(), (Strings{"request 0: 1", "request 1: 2"}));
  EXPECT_EQ(getRequestResponseRegistryFactory(), nullptr);
}

TEST_F(RegistryFunctions, WithoutAFrameworkTheFirstWaitingRequestThrowsAndLaterOnesWait) {
  EXPECT_EQ(runtimeErrorOf([] { getRequestResponseRegistry(); }), "Invalid CppMicroServices framework");
  consumer.ask();
  EXPECT_EQ(consumer.outcomes(), Strings{});
  setRequestResponseRegistryFactory(factory);
  EXPECT_EQ(consumer.outcomes(), Strings{"1"});
}

TEST_F(RegistryFunctions, FactoryServicesAreDiscoveredAndWithdrawn) {
  RunningFramework framework;
  auto context = framework.context();
  consumer.ask();
  std::thread::id publisher;
  cppmicroservices::ServiceRegistration<RequestResponseRegistryFactory> registration;
  runOnAnotherThread(
      [&] {
        publisher = std::this_thread::get_id();
        registration = context.RegisterService<RequestResponseRegistryFactory>(factory);
      },
      "the registration did not return");
  EXPECT_EQ(consumer.outcomes(), Strings{"1"});
  EXPECT_EQ(factory->calls(), std::vector<std::thread::id>{publisher});
  EXPECT_EQ(getRequestResponseRegistryFactory(), factory);

  registration.Unregister();
  EXPECT_EQ(getRequestResponseRegistryFactory(), nullptr);
  consumer.ask();
  EXPECT_EQ(consumer.outcomes().size(), 1u) << "a request after the withdrawal must wait";
}

TEST_F(RegistryFunctions, FactoryServiceRegisteredBeforeTheFirstRequestServesItAtOnce) {
  RunningFramework framework;
  auto context = framework.context();
  auto registration = context.RegisterService<RequestResponseRegistryFactory>(factory);
  RegistryFuture future = getRequestResponseRegistry();
  EXPECT_EQ(factory->calls(), std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(numberOf(future.get()), 1);
}

// createRegistry may use every function of the library, nested.
TEST_F(RegistryFunctions, CreateRegistryMayCallEveryFunction) {
  struct Reentrant final : CountingFactory {
    RegistryPtr createRegistry() override {
      RegistryPtr mine = CountingFactory::createRegistry();
      if (!nested) {
        nested = true;
        sawItself = getRequestResponseRegistryFactory().get() == this;
        nestedNumber = numberOf(getRequestResponseRegistry().get());
        setRequestResponseRegistryFactory(getRequestResponseRegistryFactory());
      }
      return mine;
    }
    bool nested = false;
    bool sawItself = false;
    int nestedNumber = 0;
  };
  auto reentrant = std::make_shared<Reentrant>();
  setRequestResponseRegistryFactory(reentrant);
  EXPECT_EQ(numberOf(getRequestResponseRegistry().get()), 1);
  EXPECT_TRUE(reentrant->sawItself);
  EXPECT_EQ(reentrant->nestedNumber, 2);
}

// The replaced factory's destructor runs on the replacing thread, with no lock
// held, and may use every function of the library.
TEST_F(RegistryFunctions, FactoryDestructorMayCallEveryFunction) {
  struct CallsOnDestruction final : RequestResponseRegistryFactory {
    explicit CallsOnDestruction(std::vector<std::string>& log) : log(log) {}
    ~CallsOnDestruction() override {
      log.push_back(getRequestResponseRegistryFactory() ? "a factory is current" : "no factory");
      log.push_back(std::to_string(numberOf(getRequestResponseRegistry().get())));
      setRequestResponseRegistryFactory(getRequestResponseRegistryFactory());
    }
    RegistryPtr createRegistry() override { return std::make_shared<NumberedRegistry>(0); }
    std::vector<std::string>& log;
  };
  std::vector<std::string> log;
  setRequestResponseRegistryFactory(std::make_shared<CallsOnDestruction>(log));
  setRequestResponseRegistryFactory(factory);
  EXPECT_EQ(log, (Strings{"a factory is current", "1"}));
}

}  // namespace
}  // namespace connector::testing
