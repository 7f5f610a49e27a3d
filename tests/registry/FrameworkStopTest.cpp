// The library across a framework's life: stopped, restarted, replaced.
//
// The library's state is process-wide and lives as long as the process: each test
// here runs in a process of its own (ctest runs them one by one).
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/ServiceRegistration.h>
#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/cppmicroservices/Framework.hpp>

#include "ExampleModule.hpp"
#include "Expect.hpp"
#include "NumberedRegistry.hpp"
#include "Outcome.hpp"
#include "RegistryNames.hpp"

namespace connector::testing {
namespace {

using FactoryRegistration = cppmicroservices::ServiceRegistration<RequestResponseRegistryFactory>;

// Every registry it makes carries the factory's number.
class NumberedFactory final : public RequestResponseRegistryFactory {
 public:
  explicit NumberedFactory(int number) : number(number) {}
  RegistryPtr createRegistry() override { return std::make_shared<NumberedRegistry>(number); }
  const int number;
};

std::shared_ptr<NumberedFactory> factory(int number) { return std::make_shared<NumberedFactory>(number); }

int numberOf(const std::shared_ptr<RequestResponseRegistryFactory>& f) {
  return f ? static_cast<const NumberedFactory&>(*f).number : 0;
}

// The outcomes of requests, by the order they were made: the registry's number
// (or the error text) and the thread that served them.
class Requests {
 public:
  void ask() {
    std::size_t index;
    {
      std::lock_guard<std::mutex> lock(mutex);
      index = outcomes.size();
      outcomes.emplace_back();
    }
    getRequestResponseRegistry().then([this, index](RegistryFuture& resolved) {
      std::string what = outcomeOf(resolved, [](const RegistryPtr& registry) { return registry->request("", ""); });
      std::lock_guard<std::mutex> lock(mutex);
      outcomes[index] = Outcome{what, std::this_thread::get_id()};
    });
  }
  // "" for a request still waiting.
  Strings whats() {
    std::lock_guard<std::mutex> lock(mutex);
    Strings result;
    for (const Outcome& o : outcomes) result.push_back(o.what);
    return result;
  }
  std::thread::id servedOn(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return outcomes.at(index).thread;
  }

 private:
  struct Outcome {
    std::string what;
    std::thread::id thread;
  };
  std::mutex mutex;  // guards outcomes
  std::vector<Outcome> outcomes;
};

// How many times a request was resolved: one request of a race, made with its
// count, which its continuation raises. The very first request may throw instead
// (no framework, or one stopped), and that counts as its one resolution.
using Count = std::shared_ptr<std::atomic<int>>;
Count askCounted() {
  Count count = std::make_shared<std::atomic<int>>(0);
  try {
    getRequestResponseRegistry().then([count](RegistryFuture& resolved) {
      servedOrError(resolved);
      ++*count;
    });
  } catch (const std::exception&) {
    ++*count;
  }
  return count;
}

// Fails for each request of `counts` (by asker, by request) not resolved exactly once.
void expectEachResolvedOnce(const std::vector<std::vector<Count>>& counts) {
  for (std::size_t a = 0; a < counts.size(); ++a) {
    for (std::size_t i = 0; i < counts[a].size(); ++i) {
      ASSERT_EQ(counts[a][i]->load(), 1) << "asker " << a << ", request " << i;
    }
  }
}

// A framework of the host: started, installed as the process's framework, stopped
// and restarted at will.
class HostFramework {
 public:
  HostFramework() : framework(cppmicroservices::FrameworkFactory().NewFramework()) { framework.Start(); }
  ~HostFramework() {
    framework.Stop();
    framework.WaitForStop(std::chrono::milliseconds(0));
  }
  HostFramework(const HostFramework&) = delete;
  HostFramework& operator=(const HostFramework&) = delete;

  void install() {
    foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(framework));
  }
  void stop() {
    framework.Stop();
    ASSERT_EQ(framework.WaitForStop(std::chrono::milliseconds(0)).GetType(),
              cppmicroservices::FrameworkEvent::FRAMEWORK_STOPPED);
  }
  void start() { framework.Start(); }
  FactoryRegistration publish(const std::shared_ptr<RequestResponseRegistryFactory>& f) {
    return framework.GetBundleContext().RegisterService<RequestResponseRegistryFactory>(f);
  }

 private:
  cppmicroservices::Framework framework;
};

// The fault this guards against: a stop delivers no service event, so a factory
// discovered before it stayed current; its provider then unregistered (no event
// either, the framework being stopped) and was unloaded, and the next request ran
// createRegistry in unmapped code.
TEST(FrameworkStop, AFactoryOfAStoppedFrameworkIsReleasedAndItsProviderCanBeUnloaded) {
  if (std::string(CONNECTOR_PROVIDER_PATH).empty()) GTEST_SKIP() << "built without the examples";
  HostFramework host;
  host.install();
  void* provider = ::dlopen(CONNECTOR_PROVIDER_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(provider, nullptr) << ::dlerror();  // NOLINT(concurrency-mt-unsafe): one loading thread
  auto publish = reinterpret_cast<decltype(&example_provider_publish)>(::dlsym(provider, "example_provider_publish"));
  auto withdraw =
      reinterpret_cast<decltype(&example_provider_withdraw)>(::dlsym(provider, "example_provider_withdraw"));
  auto liveObjects =
      reinterpret_cast<decltype(&example_provider_live_objects)>(::dlsym(provider, "example_provider_live_objects"));
  ASSERT_TRUE(publish && withdraw && liveObjects);

  ASSERT_EQ(publish(nullptr), 0);
  RegistryFuture first = getRequestResponseRegistry();
  ASSERT_TRUE(first.isReady());
  EXPECT_EQ(first.get()->request("greeting", "world"), "hello, world");

  host.stop();
  EXPECT_EQ(getRequestResponseRegistryFactory(), nullptr) << "the stopped framework's factory is still current";
  ASSERT_EQ(withdraw(), 0);
  EXPECT_EQ(liveObjects(), 0u) << "the library still holds an object of the provider";
  ASSERT_EQ(::dlclose(provider), 0);
  ASSERT_EQ(::dlopen(CONNECTOR_PROVIDER_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the provider is still mapped";

  RegistryFuture afterwards = getRequestResponseRegistry();
  EXPECT_FALSE(afterwards.isReady()) << "no factory: the request waits";
  setRequestResponseRegistryFactory(factory(3));
  ASSERT_TRUE(afterwards.isReady());
  EXPECT_EQ(afterwards.get()->request("", ""), "3");
}

// Requests waiting when the framework stops fail, on its shutdown thread; one made
// while it is stopped waits; after the restart the next request that waits watches
// the restarted framework, and a factory service there serves both, oldest first.
TEST(FrameworkStop, RequestsWaitingAtAStopFailAndARestartedFrameworkServesTheNextOnes) {
  HostFramework host;
  host.install();
  Requests requests;
  requests.ask();
  requests.ask();
  ASSERT_EQ(requests.whats(), (Strings{"", ""}));

  host.stop();
  EXPECT_EQ(requests.whats(), (Strings{kBroken, kBroken}));
  EXPECT_NE(requests.servedOn(0), std::this_thread::get_id()) << "failed on the framework's shutdown thread";

  EXPECT_NO_THROW(requests.ask()) << "a framework that has stopped is no error after the first request";
  host.start();
  auto early = host.publish(factory(7));
  EXPECT_EQ(requests.whats()[2], "") << "nobody watches the restarted framework until a request waits";
  requests.ask();  // watches the restarted framework; its scan finds the factory
  EXPECT_EQ(requests.whats(), (Strings{kBroken, kBroken, "7", "7"}));

  early.Unregister();
  requests.ask();
  auto later = host.publish(factory(8));
  EXPECT_EQ(requests.whats().back(), "8") << "events of the restarted framework reach the library";
}

// A second framework installed while the first is stopped is the one watched
// next; the first one's registrations, old or new, no longer count.
TEST(FrameworkStop, ASecondFrameworkInstalledWhileTheFirstIsStoppedIsWatchedNext) {
  HostFramework first;
  first.install();
  auto one = first.publish(factory(1));
  EXPECT_EQ(getRequestResponseRegistry().get()->request("", ""), "1");
  first.stop();
  EXPECT_EQ(getRequestResponseRegistryFactory(), nullptr);

  HostFramework second;
  second.install();
  Requests requests;
  requests.ask();
  auto two = second.publish(factory(2));
  EXPECT_EQ(requests.whats(), Strings{"2"});

  one.Unregister();  // a registration of the stopped framework: nothing happens
  first.start();
  auto three = first.publish(factory(3));
  three.Unregister();
  EXPECT_EQ(numberOf(getRequestResponseRegistryFactory()), 2);
}

// The early request throws; asking too early does not turn discovery off.
TEST(FrameworkStop, AnEarlyRequestThrowsAndALaterOneWatchesTheFrameworkOnceThereIsOne) {
  EXPECT_EQ(runtimeErrorOf([] { getRequestResponseRegistry(); }), "Invalid CppMicroServices framework");
  Requests requests;
  EXPECT_NO_THROW(requests.ask()) << "only the first request reports the missing framework";

  HostFramework host;
  host.install();
  auto published = host.publish(factory(4));
  EXPECT_EQ(requests.whats(), Strings{""}) << "nobody watches until a request waits";
  requests.ask();
  EXPECT_EQ(requests.whats(), (Strings{"4", "4"}));
  EXPECT_EQ(requests.servedOn(0), std::this_thread::get_id()) << "served by the start's scan, on this thread";
}

// What runs on the shutdown thread may call the library: a request failed by the
// stop asks again from its continuation, and the dropped factory's destructor
// asks too. Those requests wait (the framework is stopping) and are served later.
TEST(FrameworkStop, TheShutdownThreadMayCallTheLibraryAgain) {
  struct Calls {
    std::mutex mutex;  // guards everything below
    std::thread::id continuationOn;
    std::thread::id destructorOn;
    std::vector<RegistryFuture> asked;
  } calls;
  class CallingFactory final : public RequestResponseRegistryFactory {
   public:
    explicit CallingFactory(Calls& calls) : calls(calls) {}
    ~CallingFactory() override {
      RegistryFuture future = getRequestResponseRegistry();
      std::lock_guard<std::mutex> lock(calls.mutex);
      calls.destructorOn = std::this_thread::get_id();
      calls.asked.push_back(std::move(future));
    }
    RegistryPtr createRegistry() override { return std::make_shared<NumberedRegistry>(6); }

   private:
    Calls& calls;
  };

  HostFramework host;
  host.install();
  getRequestResponseRegistry().then([&calls](RegistryFuture& failed) {
    EXPECT_EQ(servedOrError(failed), kBroken);
    RegistryFuture again = getRequestResponseRegistry();
    std::lock_guard<std::mutex> lock(calls.mutex);
    calls.continuationOn = std::this_thread::get_id();
    calls.asked.push_back(std::move(again));
  });
  host.stop();
  {
    std::lock_guard<std::mutex> lock(calls.mutex);
    ASSERT_EQ(calls.asked.size(), 1u);
    EXPECT_NE(calls.continuationOn, std::this_thread::get_id());
    EXPECT_FALSE(calls.asked[0].isReady()) << "asked while the framework stops: it waits";
  }

  host.start();
  host.publish(std::make_shared<CallingFactory>(calls));  // the framework alone holds it
  EXPECT_EQ(getRequestResponseRegistry().get()->request("", ""), "6");
  EXPECT_TRUE(calls.asked[0].isReady()) << "the scan of the restarted framework served it";
  host.stop();
  {
    std::lock_guard<std::mutex> lock(calls.mutex);
    ASSERT_EQ(calls.asked.size(), 2u) << "the factory was not destroyed by the stop";
    EXPECT_NE(calls.destructorOn, std::this_thread::get_id());
    EXPECT_FALSE(calls.asked[1].isReady());
  }
  setRequestResponseRegistryFactory(factory(9));
  EXPECT_EQ(calls.asked[1].get()->request("", ""), "9");
  EXPECT_EQ(calls.asked[0].get()->request("", ""), "6");
}

// A factory installed directly is not the framework's: a stop leaves it current.
TEST(FrameworkStop, AFactoryInstalledDirectlySurvivesAStop) {
  HostFramework host;
  host.install();
  auto discovered = host.publish(factory(1));
  EXPECT_EQ(getRequestResponseRegistry().get()->request("", ""), "1");  // watching
  setRequestResponseRegistryFactory(factory(5));
  host.stop();
  EXPECT_EQ(numberOf(getRequestResponseRegistryFactory()), 5);
  EXPECT_EQ(getRequestResponseRegistry().get()->request("", ""), "5");
}

// Requests from several threads race with stops, restarts and a provider that
// publishes and withdraws its factory on a thread of its own. Each request is
// resolved exactly once; once a stop has been waited for, no factory of the
// framework is current; and a factory installed at the end serves every request
// still waiting.
TEST(FrameworkStop, StopsRacingWithRequestsAndRegistrations) {
  HostFramework host;
  host.install();
  constexpr std::size_t kAskers = 4;
  constexpr int kRequestsEach = 1000;
  constexpr int kCycles = 50;  // at least; more while requests are still being made

  std::vector<std::vector<Count>> resolutions(kAskers);  // by asker, by request
  std::atomic<bool> done{false};
  std::atomic<std::size_t> asking{kAskers};
  std::vector<std::thread> askers;
  askers.reserve(kAskers);
  for (std::size_t a = 0; a < kAskers; ++a) {
    askers.emplace_back([&, a] {
      for (int i = 0; i < kRequestsEach; ++i) {
        resolutions[a].push_back(askCounted());
      }
      --asking;
    });
  }
  std::thread providerThread([&] {
    std::mt19937 random(7);
    int number = 100;
    while (!done) {
      try {
        auto registration = host.publish(factory(++number));
        if (random() % 2 == 0) registration.Unregister();
      } catch (const std::exception&) {
        // The framework is stopped right now.
      }
      // Lets the other threads run between turns: under valgrind, which runs one
      // thread at a time, a provider that never yields starves the stops.
      std::this_thread::yield();
    }
  });
  for (int cycle = 0; cycle < kCycles || asking > 0; ++cycle) {
    host.stop();
    EXPECT_EQ(getRequestResponseRegistryFactory(), nullptr) << "cycle " << cycle;
    host.start();
  }
  done = true;
  for (std::thread& t : askers) t.join();
  providerThread.join();
  host.stop();
  setRequestResponseRegistryFactory(factory(1));  // serves whatever still waits
  expectEachResolvedOnce(resolutions);
}

// A framework that is initialised but not started is starting: its context works
// and it will tell its bundle listeners when it stops. A request that waits then
// watches it and is served when a factory service registers, before and after
// the framework starts.
TEST(FrameworkStop, AnInitialisedFrameworkNotYetStartedIsWatched) {
  cppmicroservices::Framework framework = cppmicroservices::FrameworkFactory().NewFramework();
  framework.Init();
  foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(framework));
  Requests requests;
  requests.ask();
  EXPECT_EQ(requests.whats(), Strings{""});
  auto published = framework.GetBundleContext().RegisterService<RequestResponseRegistryFactory>(factory(3));
  EXPECT_EQ(requests.whats(), Strings{"3"}) << "served by the registration's event";
  framework.Start();
  published.Unregister();
  requests.ask();
  auto again = framework.GetBundleContext().RegisterService<RequestResponseRegistryFactory>(factory(4));
  EXPECT_EQ(requests.whats(), (Strings{"3", "4"})) << "still watched once started";
  foundation::cppmicroservices::setFramework(nullptr);
  framework.Stop();
  framework.WaitForStop(std::chrono::milliseconds(0));
}

// Bundles other than the system bundle stop too, with the same BUNDLE_STOPPING
// event: only the system bundle's means that the framework stops. A real bundle
// started and stopped while the library watches ends no run and fails no
// request, and the library goes on watching.
// Built against the real framework only (the stand-in installs no bundles).
#ifdef CONNECTOR_BUNDLE_PATH
TEST(FrameworkStop, ABundleStoppingIsNotTheFrameworkStopping) {
  const std::string path = CONNECTOR_BUNDLE_PATH;
  if (path.empty() || ::access(path.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no bundle to install beside the framework (" << path << ")";
  }
  HostFramework host;
  host.install();
  Requests requests;
  requests.ask();  // waits, and watches
  cppmicroservices::BundleContext context = foundation::cppmicroservices::getFramework()->GetBundleContext();
  std::vector<cppmicroservices::Bundle> bundles = context.InstallBundles(path);
  ASSERT_EQ(bundles.size(), 1u);
  ASSERT_NE(bundles[0].GetBundleId(), 0);
  bundles[0].Start();
  bundles[0].Stop();
  EXPECT_EQ(bundles[0].GetState(), cppmicroservices::Bundle::STATE_RESOLVED);
  EXPECT_EQ(requests.whats(), Strings{""}) << "the bundle's stop failed the waiting request";
  auto published = host.publish(factory(6));
  EXPECT_EQ(requests.whats(), Strings{"6"}) << "the library no longer watched the framework";
}
#endif

// The host's own shutdown and restart, in a loop, while threads make waiting
// requests: uninstall the framework, stop it, wait for the stop, drop the last
// handle, then start a new one and install it. A context does not keep its
// framework alive, so the library must hold the framework for as long as it uses
// the context (a listener added, the state read or a scan made while the last
// handle goes used freed memory). Each request is resolved exactly once; a
// factory installed at the end serves those still waiting. Bounded by cycles and
// by time, whichever ends first (valgrind runs it too).
TEST(FrameworkStop, TheHostsShutdownAndRestartRacingWithWaitingRequests) {
  constexpr std::size_t kAskers = 4;
  constexpr int kMaxCycles = 20000;
  constexpr auto kMaxTime = std::chrono::seconds(2);
  constexpr std::size_t kMaxRequestsEach = 20000;
  std::vector<std::vector<Count>> resolutions(kAskers);  // by asker, by request
  std::atomic<bool> done{false};
  std::vector<std::thread> askers;
  askers.reserve(kAskers);
  for (std::size_t a = 0; a < kAskers; ++a) {
    askers.emplace_back([&, a] {
      while (!done && resolutions[a].size() < kMaxRequestsEach) {
        resolutions[a].push_back(askCounted());
        std::this_thread::yield();
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kMaxTime;
  int cycles = 0;
  for (; cycles < kMaxCycles && std::chrono::steady_clock::now() < deadline; ++cycles) {
    cppmicroservices::Framework framework = cppmicroservices::FrameworkFactory().NewFramework();
    framework.Start();
    foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(framework));
    std::this_thread::yield();
    foundation::cppmicroservices::setFramework(nullptr);
    framework.Stop();
    framework.WaitForStop(std::chrono::milliseconds(0));
  }  // the host's last handle goes here
  done = true;
  for (std::thread& t : askers) t.join();
  setRequestResponseRegistryFactory(factory(1));  // serves whatever still waits
  SCOPED_TRACE(::testing::Message() << cycles << " cycles");
  expectEachResolvedOnce(resolutions);
}

}  // namespace
}  // namespace connector::testing
