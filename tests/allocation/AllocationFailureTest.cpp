// Running out of memory at every point: each scenario below runs in a child
// process (fork) with operator new made to fail (FailureInjection.hpp), either
// once at its k-th call or at every call from the k-th on, for k = 1, 2, ...
// until the scenario goes through without an injected failure. In every child
// the library must not terminate, must answer every request exactly once
// (served, or failed with the error that stopped it), and a call that needed
// memory must throw std::bad_alloc and leave the library as it was. Failing,
// clearing and unloading never fail for want of memory: a failed request's own
// error, which they make, gives way to the module's shared one.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/ServiceRegistration.h>
#include <gtest/gtest.h>
#include <connector/request_response/RequestResponseRegistry.hpp>

#include "FailureInjection.hpp"
#include "Outcome.hpp"
#include "RegistryNames.hpp"
#include "RunningFramework.hpp"

namespace connector::testing {
namespace {

using injection::armed;
using injection::counters;
using injection::failAt;
using injection::failFromThereOn;
using injection::injectionReachesOperatorNew;
using injection::Paused;
using injection::paused;
using injection::probe;

int reportFd = -1;  // the child's end of the pipe to the parent

// One line to the parent, with write(2): usable at exit.
void say(const std::string& line) {
  Paused paused;
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(reportFd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

class Registry final : public RequestResponseRegistry {
 public:
  std::unique_ptr<request_response::Registration> registerProvider(
      std::shared_ptr<request_response::ServiceProviderBase>) override {
    return nullptr;
  }
  std::string request(const std::string&, const std::string&) override { return {}; }
  bool hasProvider(const std::string&) const override { return false; }
  std::vector<std::string> requestTypes() const override { return {}; }
};

// Allocates a registry for each request, as providers do, and keeps an eye on
// the last one.
class Factory final : public RequestResponseRegistryFactory {
 public:
  RegistryPtr createRegistry() override {
    RegistryPtr registry = std::make_shared<Registry>();
    lastMade = registry;
    return registry;
  }
  std::weak_ptr<RequestResponseRegistry> lastMade;
};

// The continuation of one request: reports how it ended.
struct Answer {
  std::string label;
  void operator()(RegistryFuture& resolved) const {
    Paused paused;
    say("answer " + label + ": " + servedOrError(resolved));
  }
};

void watch(RegistryFuture& future, const std::string& label) {
  Paused paused;
  say("asked " + label);
  future.then(Answer{label});
}

// As Answer, for a consumer whose continuation returns a value: the future of
// its result then stores that value, in the cell its state holds (storing it
// needs no memory once the continuation has returned).
struct AnswerWithValue {
  std::string label;
  int operator()(RegistryFuture& resolved) const {
    Answer{label}(resolved);
    return 1;
  }
};

void askForAValue(const std::string& label) {
  Paused paused;
  RegistryFuture future = getRequestResponseRegistry();
  say("asked " + label);
  future.then(AnswerWithValue{label});
}

// A request made with memory to spare.
void ask(const std::string& label) {
  Paused paused;
  RegistryFuture future = getRequestResponseRegistry();
  watch(future, label);
}

void askThree() {
  for (const char* label : {"w1", "w2", "w3"}) {
    ask(label);
  }
}

// Runs `call` with the injection armed; returns whether it threw std::bad_alloc
// (anything else it throws fails the scenario).
template <class Call>
bool underInjection(Call&& call) {
  bool threw = false;
  armed = true;
  try {
    call();
  } catch (const std::bad_alloc&) {
    threw = true;
  } catch (const std::exception& error) {
    armed = false;
    say(std::string("check failed: unexpected error ") + error.what());
  }
  armed = false;
  return threw;
}

void check(bool holds, const std::string& what) {
  if (!holds) {
    say("check failed: " + what);
  }
}

// The scenarios. Each runs in a child of its own and ends the child with
// std::exit, so the library's teardown runs too (armed only in the teardown
// scenarios).
void getWithAFactoryKnown(RunningFramework&) {
  const auto factory = std::make_shared<Factory>();
  setRequestResponseRegistryFactory(factory);
  std::optional<RegistryFuture> future;
  if (underInjection([&] { future.emplace(getRequestResponseRegistry()); })) {
    check(getRequestResponseRegistryFactory() == factory, "the factory changed");
    check(factory->lastMade.expired(), "the registry of a request that ran out of memory is still held");
  } else {
    watch(*future, "r");
  }
}

void getWhileWaiting(RunningFramework&) {
  std::optional<RegistryFuture> future;
  if (!underInjection([&] { future.emplace(getRequestResponseRegistry()); })) {
    watch(*future, "r");
  }
  setRequestResponseRegistryFactory(std::make_shared<Factory>());
}

void getTheFactory(RunningFramework&) {
  const auto factory = std::make_shared<Factory>();
  setRequestResponseRegistryFactory(factory);
  std::shared_ptr<RequestResponseRegistryFactory> seen;
  check(!underInjection([&] { seen = getRequestResponseRegistryFactory(); }), "reading the factory needed memory");
  check(seen == factory, "the factory read is not the current one");
}

void setWithThreeWaiting(RunningFramework&) {
  askThree();
  const auto factory = std::make_shared<Factory>();
  if (underInjection([&] { setRequestResponseRegistryFactory(factory); })) {
    check(getRequestResponseRegistryFactory() == nullptr, "a failed installation changed the factory");
  }
  setRequestResponseRegistryFactory(factory);  // serves whatever still waits
}

// The waiting requests' continuations return values; storing one runs out of
// memory inside the resolution of the request's future.
void setWithThreeWaitingForValues(RunningFramework&) {
  for (const char* label : {"w1", "w2", "w3"}) {
    askForAValue(label);
  }
  const auto factory = std::make_shared<Factory>();
  if (underInjection([&] { setRequestResponseRegistryFactory(factory); })) {
    check(getRequestResponseRegistryFactory() == nullptr, "a failed installation changed the factory");
  }
  setRequestResponseRegistryFactory(factory);  // serves whatever still waits
}

// As above, with the consumers keeping the futures then() returned: each must
// be resolved with what its continuation returned, however memory ran out
// around it, since storing that needs none (the result state then() made holds
// the cell for it).
void setWithThreeWaitingKeepingTheirResults(RunningFramework&) {
  std::vector<std::pair<std::string, foundation::spf::Future<int>>> results;
  {
    Paused paused;
    for (const char* label : {"w1", "w2", "w3"}) {
      RegistryFuture future = getRequestResponseRegistry();
      say(std::string("asked ") + label);
      results.emplace_back(label, future.then(AnswerWithValue{label}));
    }
  }
  const auto factory = std::make_shared<Factory>();
  if (underInjection([&] { setRequestResponseRegistryFactory(factory); })) {
    check(getRequestResponseRegistryFactory() == nullptr, "a failed installation changed the factory");
  }
  setRequestResponseRegistryFactory(factory);  // serves whatever still waits
  Paused paused;
  for (auto& [label, result] : results) {
    if (!result.isReady()) {
      check(false, "the future then() returned for " + label + " was never resolved");
      continue;
    }
    try {
      check(result.get() == 1, "the future then() returned for " + label + " holds another value");
    } catch (const std::exception& error) {
      check(false, "the future then() returned for " + label + " failed with " + error.what());
    }
  }
}

// Whether the thread is asleep (in the kernel, waiting), from /proc.
bool asleep(pid_t thread) {
  Paused paused;
  std::FILE* stat = std::fopen(("/proc/self/task/" + std::to_string(thread) + "/stat").c_str(), "r");
  if (stat == nullptr) {
    return false;
  }
  char state = '?';
  const int read = std::fscanf(stat, "%*d (%*[^)]) %c", &state);
  std::fclose(stat);
  return read == 1 && state == 'S';
}

// A timed waiter sleeps on a waiting request's future when its continuation,
// which returns a value, is attached; storing that value runs out of memory
// inside the resolution. The resolution must still wake the waiter: once the
// request is answered, the waiter returns (bounded here, far below its own
// time-out, and reported instead of waited for).
void setWithATimedWaiterAndAContinuation(RunningFramework&) {
  std::optional<RegistryFuture> future;
  {
    Paused paused;
    future.emplace(getRequestResponseRegistry());
    say("asked w1");
  }
  std::atomic<pid_t> waiterThread{0};
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    Paused paused;
    waiterThread = ::gettid();
    future->waitFor(std::chrono::hours(1));
    woken = true;
  });
  while (waiterThread == 0 || !asleep(waiterThread)) {
    std::this_thread::yield();
  }
  {
    Paused paused;
    future->then(AnswerWithValue{"w1"});
  }
  const auto factory = std::make_shared<Factory>();
  underInjection([&] { setRequestResponseRegistryFactory(factory); });
  setRequestResponseRegistryFactory(factory);  // serves the request if it still waits
  Paused paused;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!woken && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (woken) {
    waiter.join();
  } else {
    check(false, "the resolution did not wake the timed waiter");
    waiter.detach();  // the child's exit ends it
  }
}

// A factory whose createRegistry holds its caller until let go: a request
// inside it keeps using the factory (and the tracker's holder of it).
class HeldFactory final : public RequestResponseRegistryFactory {
 public:
  RegistryPtr createRegistry() override {
    entered = true;
    while (!letGo) {
      std::this_thread::yield();
    }
    return std::make_shared<Registry>();
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> letGo{false};
};

// Whether the thread that runs the probe found the library's lock held: another
// thread asks for the factory (which takes the tracker's lock) and the probe
// waits for it, bounded far below the test's time-out and reported instead of
// waited for.
std::atomic<int> probesAsked{0};
std::atomic<int> probesAnswered{0};
std::atomic<bool> askedUnderTheLock{false};

void probeTheLock() {
  const int asked = probesAsked.fetch_add(1) + 1;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (probesAnswered.load() < asked) {
    if (std::chrono::steady_clock::now() > bound) {
      askedUnderTheLock = true;
      return;  // the prober gets through once the lock is released
    }
    std::this_thread::yield();
  }
}

// Installing a factory while requests on three threads still use the three
// factories it replaced before, each inside its createRegistry: the tracker's
// every pooled holder is in use, and installing needs memory for another. That
// memory is asked for before the tracker's lock is taken, so that a failure
// changes nothing and an allocation never runs under the lock.
void setWhileReplacedFactoriesAreInUse(RunningFramework&) {
  std::vector<std::shared_ptr<HeldFactory>> held;
  std::vector<std::thread> users;
  std::atomic<bool> proberDone{false};
  std::thread prober;
  {
    Paused paused;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_shared<HeldFactory>());
      setRequestResponseRegistryFactory(held.back());
      users.emplace_back([i] { ask("u" + std::to_string(i + 1)); });
      while (!held.back()->entered) {
        std::this_thread::yield();
      }
    }
    prober = std::thread([&] {
      Paused proberPaused;
      while (!proberDone) {
        if (probesAnswered.load() < probesAsked.load()) {
          getRequestResponseRegistryFactory();
          probesAnswered.fetch_add(1);
        }
        std::this_thread::yield();
      }
    });
  }
  const auto current = std::make_shared<Factory>();
  setRequestResponseRegistryFactory(current);  // the last pooled holder
  const auto next = std::make_shared<Factory>();
  probe = probeTheLock;
  if (underInjection([&] { setRequestResponseRegistryFactory(next); })) {
    check(getRequestResponseRegistryFactory() == current, "a failed installation changed the factory");
  } else {
    check(getRequestResponseRegistryFactory() == next, "the installation did not take");
  }
  probe = nullptr;
  check(!askedUnderTheLock, "installing allocated while holding the tracker's lock");
  Paused paused;
  proberDone = true;
  prober.join();
  for (const auto& factory : held) {
    factory->letGo = true;
  }
  for (std::thread& user : users) {
    user.join();
  }
  ask("after");
}

void clearWithThreeWaiting(RunningFramework&) {
  askThree();
  check(!underInjection([] { setRequestResponseRegistryFactory(nullptr); }), "clearing needed memory");
}

void registerWithThreeWaiting(RunningFramework& framework) {
  askThree();
  auto context = framework.context();
  const auto factory = std::make_shared<Factory>();
  cppmicroservices::ServiceRegistration<RequestResponseRegistryFactory> registration;
  underInjection([&] { registration = context.RegisterService<RequestResponseRegistryFactory>(factory); });
  setRequestResponseRegistryFactory(factory);  // serves whatever still waits
}

void unregisterWithThreeWaiting(RunningFramework& framework) {
  ask("w0");  // starts the watcher; the registration serves it
  auto context = framework.context();
  auto registration = context.RegisterService<RequestResponseRegistryFactory>(std::make_shared<Factory>());
  askThree();  // served at once: the factory is current
  setRequestResponseRegistryFactory(nullptr);
  for (const char* label : {"v1", "v2", "v3"}) {
    ask(label);
  }
  underInjection([&] { registration.Unregister(); });
  setRequestResponseRegistryFactory(std::make_shared<Factory>());  // serves whatever still waits
}

void teardownWithThreeWaiting(RunningFramework&) {
  askThree();
  armed = true;  // through the library's teardown at exit
}

void teardownWithAFactoryServiceRegistered(RunningFramework& framework) {
  ask("w0");
  auto context = framework.context();
  context.RegisterService<RequestResponseRegistryFactory>(std::make_shared<Factory>());
  setRequestResponseRegistryFactory(nullptr);
  askThree();
  armed = true;  // the teardown's scan finds the service and reports it removed
}

struct Scenario {
  const char* id;  // the test's name in ctest: Scenarios/AllocationFailure.EveryPointFailingOnceAndFromThereOn/<id>
  const char* name;
  void (*run)(RunningFramework&);
  bool needsMemory;  // false: the armed part must not allocate at all
};

const Scenario kScenarios[] = {
    {"GetWithAFactoryKnown", "getRequestResponseRegistry with a factory known", getWithAFactoryKnown, true},
    {"GetWhileWaiting", "getRequestResponseRegistry while no factory is known", getWhileWaiting, true},
    {"GetTheFactory", "getRequestResponseRegistryFactory", getTheFactory, false},
    {"SetWithThreeWaiting", "setRequestResponseRegistryFactory with three requests waiting", setWithThreeWaiting, true},
    {"SetWithThreeWaitingForValues",
     "setRequestResponseRegistryFactory with three requests waiting whose continuations return values",
     setWithThreeWaitingForValues, true},
    {"SetWithThreeWaitingKeepingTheirResults",
     "setRequestResponseRegistryFactory with three requests waiting whose continuations' results are kept",
     setWithThreeWaitingKeepingTheirResults, true},
    {"SetWithATimedWaiterAndAContinuation",
     "setRequestResponseRegistryFactory with a timed waiter on a request whose continuation returns a value",
     setWithATimedWaiterAndAContinuation, true},
    {"ClearWithThreeWaiting", "clearing the factory with three requests waiting", clearWithThreeWaiting, true},
    {"RegisterWithThreeWaiting", "registering a factory service with three requests waiting", registerWithThreeWaiting,
     true},
    {"UnregisterWithThreeWaiting", "unregistering the factory service with three requests waiting",
     unregisterWithThreeWaiting, true},
    {"TeardownWithThreeWaiting", "teardown with three requests waiting", teardownWithThreeWaiting, true},
    {"TeardownWithAFactoryServiceRegistered", "teardown with a factory service registered",
     teardownWithAFactoryServiceRegistered, true},
    {"SetWhileReplacedFactoriesAreInUse",
     "setRequestResponseRegistryFactory while requests still use the factories it replaced",
     setWhileReplacedFactoriesAreInUse, true},
};

struct ChildRun {
  int status = 0;
  std::string output;
  long failures = 0;
};

ChildRun runChild(const Scenario& scenario, long k, bool fromThereOn) {
  counters->calls = 0;
  counters->failures = 0;
  failAt = k;
  failFromThereOn = fromThereOn;
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    reportFd = fds[1];
    {
      Paused setup;
      static RunningFramework* framework = new RunningFramework();  // outlives the library
      --paused;
      scenario.run(*framework);
      ++paused;
    }
    std::exit(0);  // NOLINT(concurrency-mt-unsafe): the child has one thread; exit runs the library's teardown
  }
  ::close(fds[1]);
  ChildRun run;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(child, &run.status, 0);
  run.failures = counters->failures.load();
  return run;
}

// What went wrong in one child, or "" when all held.
std::string faultsOf(const ChildRun& run) {
  std::ostringstream faults;
  if (WIFSIGNALED(run.status)) {
    faults << "killed by signal " << WTERMSIG(run.status) << "; ";
  } else if (WEXITSTATUS(run.status) != 0) {
    faults << "exit code " << WEXITSTATUS(run.status) << "; ";
  }
  std::map<std::string, int> answers;
  std::istringstream lines(run.output);
  std::string line;
  std::vector<std::string> asked;
  while (std::getline(lines, line)) {
    if (line.rfind("asked ", 0) == 0) {
      asked.push_back(line.substr(6));
      answers.emplace(line.substr(6), 0);
    } else if (line.rfind("answer ", 0) == 0) {
      const std::string label = line.substr(7, line.find(':') - 7);
      if (answers.count(label) == 0) {
        faults << "an answer to " << label << ", which was not asked; ";
      }
      // Served, failed as a broken promise, or out of memory: nothing else.
      const std::string outcome = line.substr(line.find(':') + 2);
      if (outcome != "served" && outcome != kBroken && outcome != "std::bad_alloc") {
        faults << line << "; ";
      }
      ++answers[label];
    } else if (line.rfind("check failed: ", 0) == 0) {
      faults << line << "; ";
    }
  }
  for (const std::string& label : asked) {
    if (answers[label] != 1) {
      faults << label << " answered " << answers[label] << " times; ";
    }
  }
  return faults.str();
}

class AllocationFailure : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AllocationFailure, EveryPointFailingOnceAndFromThereOn) {
  if (!injectionReachesOperatorNew()) {
    GTEST_SKIP() << "operator new is not this test's (valgrind replaces it): no failure can be injected";
  }
  const Scenario& scenario = kScenarios[GetParam()];
  for (const bool fromThereOn : {false, true}) {
    long k = 1;
    for (;; ++k) {
      SCOPED_TRACE(std::string(scenario.name) + (fromThereOn ? ", every allocation failing from the " : ", the ") +
                   std::to_string(k) + "th allocation" + (fromThereOn ? " on" : " failing"));
      const ChildRun run = runChild(scenario, k, fromThereOn);
      const std::string faults = faultsOf(run);
      ASSERT_EQ(faults, "") << "output:\n" << run.output;
      if (run.failures == 0) {
        break;  // went through without an injected failure: every point walked
      }
      ASSERT_LT(k, 5000) << "the walk does not end";
    }
    if (scenario.needsMemory) {
      EXPECT_GT(k, 1) << "nothing was injected: the scenario allocated nothing";
    } else {
      EXPECT_EQ(k, 1) << "the scenario needed memory";
    }
    RecordProperty(fromThereOn ? "points_failing_from_there_on" : "points_failing_once", static_cast<int>(k - 1));
    std::printf("%s, %s: %ld points\n", scenario.name, fromThereOn ? "failing from there on" : "failing once", k - 1);
  }
}

std::string nameOf(const ::testing::TestParamInfo<std::size_t>& info) { return kScenarios[info.param].id; }

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocationFailure,
                         ::testing::Range<std::size_t>(0, sizeof kScenarios / sizeof kScenarios[0]), nameOf);

}  // namespace
}  // namespace connector::testing
