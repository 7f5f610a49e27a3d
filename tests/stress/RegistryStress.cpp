// Concurrency stress of the library's three functions: many threads ask for
// registries while others install, clear, register, modify and unregister
// factories, and the library is finally torn down with requests still waiting.
//
// The program runs the threads, checks what they saw, then leaves requests
// waiting and returns from main (WaitingAtExit.hpp): the library's teardown at
// process exit, after all that traffic, fails those requests, and their
// continuations report it on standard output. ctest runs it through
// RunAndExpect.cmake (connector_add_exit_test), which checks those reports and
// the exit status (which carries the sanitizers' verdict, leaks included).
//
// Repeatable: every thread draws its operations from a std::mt19937 seeded from
// one printed seed and the thread's index. CONNECTOR_STRESS_SEED=<n> or --seed=<n>
// replays a seed; which operations of the threads interleave is up to the
// scheduler. Bounded: each thread does at most a fixed number of operations and
// stops early when the phase's time is up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/ServiceRegistration.h>
#include <connector/request_response/RequestResponseRegistry.hpp>
#include <foundation/cppmicroservices/Framework.hpp>

#include "WaitingAtExit.hpp"

namespace {

using connector::request_response::getRequestResponseRegistry;
using connector::request_response::RequestResponseRegistry;
using connector::request_response::detail::getRequestResponseRegistryFactory;
using connector::request_response::detail::RequestResponseRegistryFactory;
using connector::request_response::detail::setRequestResponseRegistryFactory;
using RegistryPtr = std::shared_ptr<RequestResponseRegistry>;
using RegistryFuture = foundation::spf::Future<RegistryPtr>;
using Registration = cppmicroservices::ServiceRegistration<RequestResponseRegistryFactory>;
using connector::testing::kBroken;

// ---------------------------------------------------------------------------
// Figures of one run.

constexpr int kRequesters = 8;
constexpr int kRequesterOps = 4000;
constexpr int kDirectSuppliers = 2;
constexpr int kFrameworkSuppliers = 2;
constexpr int kSupplierOps = 800;
constexpr int kThreads = kRequesters + kDirectSuppliers + kFrameworkSuppliers;
constexpr auto kStressTime = std::chrono::milliseconds(1500);  // of one round
// Rounds of the stress, each checked on its own, until this much time has passed
// or kRounds have run; the optimised build does one round in well under a tenth
// of a second, so one round alone explores few interleavings. The sanitizer and
// valgrind builds run out of time within a round or two.
constexpr auto kTotalTime = std::chrono::milliseconds(2500);
constexpr int kRounds = 200;
constexpr auto kStallLimit = std::chrono::seconds(10);  // generous for sanitizers
constexpr int kTeardownThreads = 3;
constexpr int kTeardownRequestsPerThread = 4;

// ---------------------------------------------------------------------------
// Failures and progress.

std::mutex failureMutex;  // guards failures; nothing is called while it is held
std::vector<std::string> failures;

void fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(failureMutex);
  if (failures.size() < 50) {
    failures.push_back(what);
  }
}

// Everything a watchdog report needs. Written by every thread, read by the watchdog.
std::atomic<const char*> phase{"starting"};
std::atomic<std::uint64_t> progress{0};
std::atomic<int> opsDone[kThreads];

// Fails the run when progress stops: a deadlock, or a request that never resolves
// while somebody waits for it. Exits the process so that CI does not hang.
class Watchdog {
 public:
  Watchdog() : thread([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    condition.notify_all();
    thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch() {
    std::uint64_t seen = progress.load();
    auto lastChange = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    while (!condition.wait_for(lock, std::chrono::milliseconds(100), [this] { return finished; })) {
      const std::uint64_t now = progress.load();
      if (now != seen) {
        seen = now;
        lastChange = std::chrono::steady_clock::now();
        continue;
      }
      if (std::chrono::steady_clock::now() - lastChange > kStallLimit) {
        std::fprintf(
            stderr,
            "STRESS FAILURE: no progress for %lld s in phase '%s' after %llu steps; operations done per thread:",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStallLimit).count()), phase.load(),
            static_cast<unsigned long long>(now));
        for (const std::atomic<int>& ops : opsDone) {
          std::fprintf(stderr, " %d", ops.load());
        }
        std::fprintf(stderr, "\n");
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  std::mutex mutex;  // guards finished
  std::condition_variable condition;
  bool finished = false;
  std::thread thread;
};

// ---------------------------------------------------------------------------
// What every request saw.

enum class Fate { None, Registry, Refusal, Broken, Other };
enum class Consumer { Undecided, Then, Get, Drop };

// One request. `before` and `after` are tickets of one process-wide counter,
// taken right before getRequestResponseRegistry() and right after it returned:
// a.after < b.before means a was queued before b. The first run of a consumer
// writes the fate fields; the requesting thread writes the others. They are read
// only after every thread has been joined.
struct RequestRecord {
  std::atomic<int> runs{0};
  Consumer consumer = Consumer::Undecided;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  Fate fate = Fate::None;
  long value = 0;    // registry id or refusal serial
  long factory = 0;  // the factory that made it
  int supply = 0;    // the supplying call whose batch ran the continuation; 0: none
  bool ranAtAttach = false;
};

class Ledger {
 public:
  explicit Ledger(int capacity) : records(new RequestRecord[static_cast<std::size_t>(capacity)]), capacity(capacity) {}

  int allocate() {
    const int id = next.fetch_add(1);
    if (id >= capacity) {
      std::fprintf(stderr, "STRESS FAILURE: more than %d requests; the ledger is too small\n", capacity);
      std::abort();
    }
    return id;
  }
  RequestRecord& operator[](int id) { return records[static_cast<std::size_t>(id)]; }
  int size() const { return std::min(next.load(), capacity); }

 private:
  std::unique_ptr<RequestRecord[]> records;
  const int capacity;
  std::atomic<int> next{0};
};

Ledger* ledger = nullptr;  // lives in run()
std::atomic<std::uint64_t> tickets{1};
std::atomic<int> outstanding{0};  // continuations attached and not yet run
std::atomic<int> drops{0};

// One call that supplies the tracker (install, clear, register, modify,
// unregister), or one that may resolve a registered factory service and serve the
// waiting requests with it (a request, a read of the current factory). The
// continuations that the call's batch runs run on its thread and append to
// `batch`, in the order they ran.
enum class SupplyKind { Install, Clear, Register, Modify, Unregister, Resolve };
struct Supply {
  int id = 0;
  SupplyKind kind = SupplyKind::Install;
  long factory = 0;  // Install, Register: the factory supplied
  std::vector<int> batch;
};
std::atomic<int> supplyIds{1};

thread_local Supply* currentSupply = nullptr;

// The calls of kind Resolve, kept where they are made (deque: each stays in place).
std::mutex resolvesMutex;  // guards resolves' growth; each Supply is written by its own thread
std::deque<Supply> resolves;

Supply& newResolve() {
  std::lock_guard<std::mutex> lock(resolvesMutex);
  Supply& supply = resolves.emplace_back();
  supply.id = supplyIds.fetch_add(1);
  supply.kind = SupplyKind::Resolve;
  return supply;
}

// The factories published as services: a request that a service event or a
// resolving call serves gets one of them.
std::mutex registeredMutex;  // guards registeredFactories
std::set<long> registeredFactories;

bool wasRegistered(long factory) {
  std::lock_guard<std::mutex> lock(registeredMutex);
  return registeredFactories.count(factory) != 0;
}
thread_local int attachingRequest = -1;  // the request whose then() this thread is inside
thread_local int factoryDepth = 0;       // >0 inside a factory's own calls of the library

// Marks the calling thread as inside one supplying call.
class SupplyScope {
 public:
  explicit SupplyScope(Supply& supply) : previous(std::exchange(currentSupply, &supply)) {}
  ~SupplyScope() { currentSupply = previous; }
  SupplyScope(const SupplyScope&) = delete;
  SupplyScope& operator=(const SupplyScope&) = delete;

 private:
  Supply* previous;
};

// ---------------------------------------------------------------------------
// Registries and factories.

std::atomic<long> registrySerials{1};
std::atomic<long> refusalSerials{1};
std::atomic<long> factorySerials{1};
std::atomic<long> createCalls{0};
std::atomic<long> registriesAlive{0};
std::atomic<long> factoriesAlive{0};

class StressRegistry final : public RequestResponseRegistry {
 public:
  StressRegistry(long id, long factory) : id(id), factory(factory) { ++registriesAlive; }
  ~StressRegistry() override { --registriesAlive; }
  std::unique_ptr<connector::request_response::Registration> registerProvider(
      std::shared_ptr<connector::request_response::ServiceProviderBase>) override {
    return nullptr;
  }
  std::string request(const std::string&, const std::string&) override { return std::to_string(id); }
  bool hasProvider(const std::string&) const override { return false; }
  std::vector<std::string> requestTypes() const override { return {}; }
  const long id;
  const long factory;
};

struct Refusal : std::runtime_error {
  Refusal(long factory, long serial)
      : std::runtime_error("factory " + std::to_string(factory) + " refuses"), factory(factory), serial(serial) {}
  long factory;
  long serial;
};

enum Trait : unsigned {
  kRefuses = 1u,                // createRegistry throws
  kRequestsWhileCreating = 2u,  // createRegistry asks the library again
  kRequestsWhenDestroyed = 4u,  // the destructor asks the library again
};

void requestAndAttach();

constexpr int kAliveMagic = 0x5ca1ab1e;

class StressFactory final : public RequestResponseRegistryFactory {
 public:
  explicit StressFactory(unsigned traits) : id(factorySerials.fetch_add(1)), traits(traits) { ++factoriesAlive; }
  ~StressFactory() override {
    magic = 0;
    if ((traits & kRequestsWhenDestroyed) && factoryDepth == 0) {
      ++factoryDepth;
      try {
        checkCurrentFactory();
        requestAndAttach();
      } catch (const std::exception& error) {
        fail(std::string("a factory's destructor could not use the library: ") + error.what());
      }
      --factoryDepth;
    }
    --factoriesAlive;
  }
  RegistryPtr createRegistry() override {
    ++createCalls;
    if (magic != kAliveMagic) {
      fail("createRegistry called on a destroyed factory " + std::to_string(id));
    }
    if ((traits & kRequestsWhileCreating) && factoryDepth == 0) {
      ++factoryDepth;
      checkCurrentFactory();
      requestAndAttach();
      --factoryDepth;
    }
    if (traits & kRefuses) {
      throw Refusal(id, refusalSerials.fetch_add(1));
    }
    return std::make_shared<StressRegistry>(registrySerials.fetch_add(1), id);
  }

  static void checkCurrentFactory() {
    std::shared_ptr<RequestResponseRegistryFactory> current;
    {
      SupplyScope scope(newResolve());
      current = getRequestResponseRegistryFactory();
    }
    if (current && static_cast<const StressFactory&>(*current).magic != kAliveMagic) {
      fail("getRequestResponseRegistryFactory returned a destroyed factory");
    }
  }

  const long id;
  const unsigned traits;
  std::atomic<int> magic{kAliveMagic};
};

std::shared_ptr<StressFactory> newFactory(std::mt19937& random) {
  unsigned traits = 0;
  if (random() % 5 == 0) traits |= kRefuses;
  if (random() % 3 == 0) traits |= kRequestsWhileCreating;
  if (random() % 3 == 0) traits |= kRequestsWhenDestroyed;
  return std::make_shared<StressFactory>(traits);
}

// ---------------------------------------------------------------------------
// Consumers.

void recordFate(RequestRecord& record, RegistryFuture& future) {
  try {
    const RegistryPtr registry = future.get();
    if (!registry) {
      record.fate = Fate::Other;
      return;
    }
    const auto& made = static_cast<const StressRegistry&>(*registry);
    record.fate = Fate::Registry;
    record.value = made.id;
    record.factory = made.factory;
  } catch (const Refusal& refusal) {
    record.fate = Fate::Refusal;
    record.value = refusal.serial;
    record.factory = refusal.factory;
  } catch (const std::runtime_error& error) {
    record.fate = std::strcmp(error.what(), kBroken) == 0 ? Fate::Broken : Fate::Other;
    if (record.fate == Fate::Other) {
      fail(std::string("a request failed with an unexpected error: ") + error.what());
    }
  } catch (...) {
    record.fate = Fate::Other;
    fail("a request failed with something that is not a std::runtime_error");
  }
}

// The continuation every attached request gets.
struct Observer {
  int id;
  void operator()(RegistryFuture& resolved) const {
    RequestRecord& record = (*ledger)[id];
    if (record.runs.fetch_add(1) != 0) {
      fail("request " + std::to_string(id) + ": its continuation ran twice");
      return;
    }
    recordFate(record, resolved);
    if (attachingRequest == id) {
      record.ranAtAttach = true;
    } else if (currentSupply != nullptr) {
      record.supply = currentSupply->id;
      currentSupply->batch.push_back(id);
    } else {
      fail("request " + std::to_string(id) + " was resolved outside every supplying call");
    }
    --outstanding;
    ++progress;
  }
};

void attach(RegistryFuture& future, int id) {
  RequestRecord& record = (*ledger)[id];
  record.consumer = Consumer::Then;
  ++outstanding;
  const int previous = std::exchange(attachingRequest, id);
  future.then(Observer{id});
  attachingRequest = previous;
}

RegistryFuture request(int& id) {
  id = ledger->allocate();
  RequestRecord& record = (*ledger)[id];
  record.before = tickets.fetch_add(1);
  std::optional<RegistryFuture> future;
  {
    SupplyScope scope(newResolve());
    future.emplace(getRequestResponseRegistry());
  }
  record.after = tickets.fetch_add(1);
  return std::move(*future);
}

void requestAndAttach() {
  int id = 0;
  RegistryFuture future = request(id);
  attach(future, id);
}

void consumeWithGet(RegistryFuture& future, int id) {
  RequestRecord& record = (*ledger)[id];
  record.consumer = Consumer::Get;
  recordFate(record, future);
  record.runs.fetch_add(1);
}

// Releases the future without looking at it.
void consumeWithDrop(RegistryFuture&& future, int id) {
  { const RegistryFuture dropped(std::move(future)); }
  (*ledger)[id].consumer = Consumer::Drop;
  ++drops;
}

// ---------------------------------------------------------------------------
// The threads.

struct Shared {
  cppmicroservices::BundleContext context;
  std::chrono::steady_clock::time_point deadline;
  std::atomic<int> requestersDone{0};
  std::mutex leftoverMutex;  // guards leftovers and supplies
  std::vector<Registration> leftovers;
  std::vector<Supply> supplies;

  bool timeUp() const { return std::chrono::steady_clock::now() >= deadline; }
  void hand(std::vector<Supply>&& mine, std::vector<Registration>&& registrations) {
    std::lock_guard<std::mutex> lock(leftoverMutex);
    for (Supply& supply : mine) supplies.push_back(std::move(supply));
    for (Registration& registration : registrations) leftovers.push_back(std::move(registration));
  }
};

void requester(Shared& shared, int index, std::mt19937 random) {
  std::vector<std::pair<int, RegistryFuture>> held;
  for (int op = 0; op < kRequesterOps && !shared.timeUp(); ++op) {
    const unsigned choice = random() % 100;
    int id = 0;
    if (choice < 40) {
      RegistryFuture future = request(id);
      attach(future, id);
    } else if (choice < 55) {
      RegistryFuture future = request(id);
      consumeWithGet(future, id);
    } else if (choice < 67) {
      RegistryFuture future = request(id);
      consumeWithDrop(std::move(future), id);
    } else if (choice < 80) {
      if (held.size() >= 6) {
        consumeWithDrop(std::move(held.front().second), held.front().first);
        held.erase(held.begin());
      }
      RegistryFuture future = request(id);
      held.emplace_back(id, std::move(future));
    } else if (choice < 92) {
      if (!held.empty()) {
        const std::size_t at = random() % held.size();
        auto [heldId, future] = std::move(held[at]);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
        switch (random() % 3) {
          case 0:
            attach(future, heldId);
            break;
          case 1:
            consumeWithGet(future, heldId);
            break;
          default:
            consumeWithDrop(std::move(future), heldId);
            break;
        }
      }
    } else {
      StressFactory::checkCurrentFactory();
    }
    opsDone[index].store(op + 1);
    ++progress;
  }
  for (auto& [heldId, future] : held) {
    attach(future, heldId);
  }
  ++shared.requestersDone;
}

bool suppliersGoOn(Shared& shared, int op) {
  return op < kSupplierOps && !shared.timeUp() && shared.requestersDone.load() < kRequesters;
}

void directSupplier(Shared& shared, int index, std::mt19937 random) {
  std::vector<Supply> mine;
  for (int op = 0; suppliersGoOn(shared, op); ++op) {
    const unsigned choice = random() % 100;
    Supply supply;
    supply.id = supplyIds.fetch_add(1);
    if (choice < 55) {
      std::shared_ptr<StressFactory> factory = newFactory(random);
      supply.kind = SupplyKind::Install;
      supply.factory = factory->id;
      SupplyScope scope(supply);
      setRequestResponseRegistryFactory(factory);
    } else if (choice < 85) {
      supply.kind = SupplyKind::Clear;
      SupplyScope scope(supply);
      setRequestResponseRegistryFactory(nullptr);
    } else {
      // Installing the current factory again serves what waits with it.
      std::shared_ptr<RequestResponseRegistryFactory> current;
      {
        SupplyScope reading(newResolve());  // the read may resolve a registered factory service
        current = getRequestResponseRegistryFactory();
      }
      supply.kind = current ? SupplyKind::Install : SupplyKind::Clear;
      supply.factory = current ? static_cast<const StressFactory&>(*current).id : 0;
      SupplyScope scope(supply);
      setRequestResponseRegistryFactory(current);
    }
    mine.push_back(std::move(supply));
    opsDone[index].store(op + 1);
    ++progress;
  }
  shared.hand(std::move(mine), {});
}

// CppMicroServices 3.8.12 crashes when one thread's SetProperties re-sorts the
// registrations of an interface while another thread unregisters or registers
// one (seen without the library: two threads registering, changing rankings and
// unregistering crash it within seconds). A ranking change therefore waits for
// the framework suppliers' other changes, and they for it; everything else,
// the library's calls among them, stays concurrent.
std::shared_mutex registrationOrder;

void frameworkSupplier(Shared& shared, int index, std::mt19937 random) {
  cppmicroservices::BundleContext context = shared.context;
  std::vector<Registration> registrations;
  std::vector<Supply> mine;
  auto ranking = [&random] { return cppmicroservices::Any(static_cast<int>(random() % 3) - 1); };
  for (int op = 0; suppliersGoOn(shared, op); ++op) {
    const unsigned choice = random() % 100;
    Supply supply;
    supply.id = supplyIds.fetch_add(1);
    if (registrations.empty() || (choice < 40 && registrations.size() < 4)) {
      std::shared_ptr<StressFactory> factory = newFactory(random);
      supply.kind = SupplyKind::Register;
      supply.factory = factory->id;
      {
        std::lock_guard<std::mutex> lock(registeredMutex);
        registeredFactories.insert(factory->id);
      }
      SupplyScope scope(supply);
      const std::shared_lock<std::shared_mutex> order(registrationOrder);
      registrations.push_back(context.RegisterService<RequestResponseRegistryFactory>(
          factory, {{cppmicroservices::Constants::SERVICE_RANKING, ranking()}}));
    } else if (choice < 60) {
      Registration& target = registrations[random() % registrations.size()];
      supply.kind = SupplyKind::Modify;
      SupplyScope scope(supply);
      const std::unique_lock<std::shared_mutex> order(registrationOrder);
      target.SetProperties(
          {{cppmicroservices::Constants::SERVICE_RANKING, ranking()}, {"stress.revision", cppmicroservices::Any(op)}});
    } else {
      const std::size_t at = random() % registrations.size();
      supply.kind = SupplyKind::Unregister;
      {
        SupplyScope scope(supply);
        const std::shared_lock<std::shared_mutex> order(registrationOrder);
        registrations[at].Unregister();
      }
      registrations.erase(registrations.begin() + static_cast<std::ptrdiff_t>(at));
    }
    mine.push_back(std::move(supply));
    opsDone[index].store(op + 1);
    ++progress;
  }
  shared.hand(std::move(mine), std::move(registrations));
}

// ---------------------------------------------------------------------------
// The checks after the threads.

void checkRequests(const std::map<int, const Supply*>& supplyById) {
  std::vector<long> registries;
  std::vector<long> refusals;
  for (int id = 0; id < ledger->size(); ++id) {
    RequestRecord& record = (*ledger)[id];
    const std::string name = "request " + std::to_string(id);
    const int runs = record.runs.load();
    switch (record.consumer) {
      case Consumer::Then:
      case Consumer::Get:
        if (runs != 1) {
          fail(name + " was resolved " + std::to_string(runs) + " times, not once");
          continue;
        }
        break;
      case Consumer::Drop:
        continue;
      case Consumer::Undecided:
        fail(name + " was never consumed by the test");
        continue;
    }
    if (record.fate == Fate::Registry) registries.push_back(record.value);
    if (record.fate == Fate::Refusal) refusals.push_back(record.value);
    if (record.fate == Fate::None || record.fate == Fate::Other) {
      fail(name + " holds neither a registry, nor its factory's error, nor the broken promise");
    }
    if (record.supply == 0) continue;
    const Supply& supply = *supplyById.at(record.supply);
    const std::string where = name + " in the batch of supplying call " + std::to_string(supply.id);
    const bool servedByAService =
        (record.fate == Fate::Registry || record.fate == Fate::Refusal) && wasRegistered(record.factory);
    switch (supply.kind) {
      case SupplyKind::Install:
        if ((record.fate != Fate::Registry && record.fate != Fate::Refusal) || record.factory != supply.factory) {
          fail(where + " was not served by the factory that call supplied (" + std::to_string(supply.factory) + ")");
        }
        break;
      case SupplyKind::Clear:
        if (record.fate != Fate::Broken) fail(where + ", a clearing call, did not fail with the broken promise");
        break;
      case SupplyKind::Unregister:
        // The last registered service withdrawn fails what waits; one withdrawn
        // while others remain (after a direct clear hid them) serves with the best.
        if (record.fate != Fate::Broken && !servedByAService) {
          fail(where + ", a withdrawal, neither failed it nor served it with a registered factory");
        }
        break;
      case SupplyKind::Register:
      case SupplyKind::Modify:
      case SupplyKind::Resolve:
        if (!servedByAService) fail(where + " was not served by a factory registered as a service");
        break;
    }
  }

  // What the futures hold is what the createRegistry calls made: each registry id
  // and refusal serial at most once, and only those that were made. The calls whose
  // result nobody observed belong to dropped futures.
  auto checkUnique = [](std::vector<long>& values, long made, const char* what) {
    std::sort(values.begin(), values.end());
    if (std::adjacent_find(values.begin(), values.end()) != values.end()) {
      fail(std::string("one ") + what + " reached two futures");
    }
    if (!values.empty() && (values.front() < 1 || values.back() >= made)) {
      fail(std::string("a future holds a ") + what + " that no createRegistry call made");
    }
  };
  checkUnique(registries, registrySerials.load(), "registry");
  checkUnique(refusals, refusalSerials.load(), "refusal");
  const long made = (registrySerials.load() - 1) + (refusalSerials.load() - 1);
  if (made != createCalls.load()) {
    fail("createRegistry calls (" + std::to_string(createCalls.load()) + ") and their results (" +
         std::to_string(made) + ") differ");
  }
  const long unobserved = made - static_cast<long>(registries.size() + refusals.size());
  if (unobserved < 0 || unobserved > drops.load()) {
    fail(std::to_string(unobserved) + " createRegistry results were observed by no future, but only " +
         std::to_string(drops.load()) + " futures were dropped");
  }
}

// Within one supplying call, the waiting requests are served oldest first: no
// request in a batch may have been queued (its call had returned) before a
// request that the batch served earlier was even made.
void checkBatchOrder(const std::vector<Supply>& supplies) {
  for (const Supply& supply : supplies) {
    std::uint64_t latestStart = 0;
    int latestId = -1;
    for (const int id : supply.batch) {
      const RequestRecord& record = (*ledger)[id];
      if (record.after < latestStart) {
        fail("supplying call " + std::to_string(supply.id) + " served request " + std::to_string(latestId) +
             " before request " + std::to_string(id) + ", which was queued before " + std::to_string(latestId) +
             " was made");
      }
      if (record.before > latestStart) {
        latestStart = record.before;
        latestId = id;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The run.

// A factory whose destructor calls nothing: the framework releases it after the
// library has gone.
struct QuietFactory final : RequestResponseRegistryFactory {
  RegistryPtr createRegistry() override { return nullptr; }
};

// One round of the stress and its checks. Every request, factory and registry of
// a round is gone at its end; a failure exits the process.
void runRound(const cppmicroservices::BundleContext& context, std::uint32_t seed, int round) {
  const auto started = std::chrono::steady_clock::now();
  // The figures the checks compare start afresh; ids and tickets keep counting.
  outstanding = 0;
  drops = 0;
  createCalls = 0;
  registrySerials = 1;
  refusalSerials = 1;
  for (std::atomic<int>& ops : opsDone) ops = 0;
  resolves.clear();  // their batches name requests of the ledger of their round
  registeredFactories.clear();
  const int capacity =
      4 * (kRequesters * kRequesterOps + 2 * kSupplierOps * (kDirectSuppliers + kFrameworkSuppliers)) + 1000;
  Ledger requests(capacity);
  ledger = &requests;
  Shared shared;
  shared.context = context;
  std::vector<Supply> mainSupplies;
  auto mainSupply = [&](SupplyKind kind, const std::shared_ptr<RequestResponseRegistryFactory>& factory, auto action) {
    Supply supply;
    supply.id = supplyIds.fetch_add(1);
    supply.kind = kind;
    supply.factory = factory ? static_cast<const StressFactory&>(*factory).id : 0;
    {
      SupplyScope scope(supply);
      action();
    }
    mainSupplies.push_back(std::move(supply));
  };

  {
    Watchdog watchdog;

    // The first request that waits starts watching the framework, here, so that no
    // thread of the stress starts it from inside another call.
    phase = "first request";
    requestAndAttach();
    {
      const auto plain = std::make_shared<StressFactory>(0u);
      mainSupply(SupplyKind::Install, plain, [&] { setRequestResponseRegistryFactory(plain); });
    }
    mainSupply(SupplyKind::Clear, nullptr, [] { setRequestResponseRegistryFactory(nullptr); });

    phase = "stress";
    shared.deadline = std::chrono::steady_clock::now() + kStressTime;
    std::vector<std::thread> requesters;
    std::vector<std::thread> suppliers;
    for (int t = 0; t < kThreads; ++t) {
      std::seed_seq sequence{seed, static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(round)};
      std::mt19937 random(sequence);
      if (t < kRequesters) {
        requesters.emplace_back(requester, std::ref(shared), t, random);
      } else if (t < kRequesters + kDirectSuppliers) {
        suppliers.emplace_back(directSupplier, std::ref(shared), t, random);
      } else {
        suppliers.emplace_back(frameworkSupplier, std::ref(shared), t, random);
      }
    }
    for (std::thread& t : suppliers) t.join();

    // The suppliers are done: a last factory serves whoever still waits, so that
    // the requesters blocked in get() can finish.
    phase = "serving the rest";
    {
      const auto last = std::make_shared<StressFactory>(0u);
      mainSupply(SupplyKind::Install, last, [&] { setRequestResponseRegistryFactory(last); });
    }
    for (std::thread& t : requesters) t.join();

    // Drain: unregister what is left, serve the requests that destroyed factories
    // made, and clear, until nothing waits and no stress factory is left.
    phase = "draining";
    std::vector<Registration> leftovers = std::move(shared.leftovers);
    for (Registration& registration : leftovers) {
      mainSupply(SupplyKind::Unregister, nullptr, [&] { registration.Unregister(); });
    }
    leftovers.clear();
    mainSupply(SupplyKind::Clear, nullptr, [] { setRequestResponseRegistryFactory(nullptr); });
    for (int round = 0; round < 5 && (outstanding.load() != 0 || factoriesAlive.load() != 0); ++round) {
      {
        const auto drain = std::make_shared<StressFactory>(0u);
        mainSupply(SupplyKind::Install, drain, [&] { setRequestResponseRegistryFactory(drain); });
      }
      mainSupply(SupplyKind::Clear, nullptr, [] { setRequestResponseRegistryFactory(nullptr); });
    }
    phase = "checking";
  }
  if (outstanding.load() != 0) {
    fail(std::to_string(outstanding.load()) + " attached continuations never ran");
  }
  if (factoriesAlive.load() != 0) {
    fail(std::to_string(factoriesAlive.load()) + " factories are still alive after the drain");
  }
  if (registriesAlive.load() != 0) {
    fail(std::to_string(registriesAlive.load()) + " registries are still alive after every future is gone");
  }

  std::vector<Supply> supplies = std::move(shared.supplies);
  for (Supply& supply : mainSupplies) supplies.push_back(std::move(supply));
  for (Supply& supply : resolves) supplies.push_back(std::move(supply));
  std::map<int, const Supply*> supplyById;
  std::size_t batched = 0;
  for (const Supply& supply : supplies) {
    supplyById[supply.id] = &supply;
    batched += supply.batch.size();
  }
  checkRequests(supplyById);
  checkBatchOrder(supplies);

  int opsTotal = 0;
  for (const std::atomic<int>& ops : opsDone) opsTotal += ops.load();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::fprintf(stderr,
               "stress: %d requesters x %d ops, %d direct + %d framework suppliers x %d ops; done %d ops, %d requests, "
               "%ld createRegistry calls, %zu supplying calls, %zu continuations run in batches, %d drops, %lld ms\n",
               kRequesters, kRequesterOps, kDirectSuppliers, kFrameworkSuppliers, kSupplierOps, opsTotal,
               ledger->size(), createCalls.load(), supplies.size(), batched, drops.load(),
               static_cast<long long>(elapsed.count()));
  {
    std::lock_guard<std::mutex> lock(failureMutex);
    if (!failures.empty()) {
      for (const std::string& failure : failures) std::fprintf(stderr, "STRESS FAILURE: %s\n", failure.c_str());
      std::fprintf(stderr, "STRESS FAILURE: seed %u, round %d\n", seed, round);
      // Factories still alive would call into this function's objects at exit.
      std::fflush(stderr);
      std::_Exit(1);
    }
  }

  ledger = nullptr;
}

int run(std::uint32_t seed) {
  const auto started = std::chrono::steady_clock::now();
  auto framework = std::make_shared<cppmicroservices::Framework>(cppmicroservices::FrameworkFactory().NewFramework());
  framework->Start();
  foundation::cppmicroservices::setFramework(framework);

  const cppmicroservices::BundleContext context = framework->GetBundleContext();
  int rounds = 0;
  do {
    ++rounds;
    runRound(context, seed, rounds);
  } while (rounds < kRounds && std::chrono::steady_clock::now() - started < kTotalTime);
  std::fprintf(
      stderr, "stress: %d rounds, %lld ms\n", rounds,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));

  // Teardown with requests waiting. A factory service stays registered while no
  // factory is current, so the library's teardown reports it removed, and that
  // report fails the requests, oldest first.
  phase = "teardown";
  ledger = nullptr;
  cppmicroservices::BundleContext teardownContext = context;
  auto quiet = teardownContext.RegisterService<RequestResponseRegistryFactory>(std::make_shared<QuietFactory>());
  setRequestResponseRegistryFactory(nullptr);
  connector::testing::leaveRequestsWaiting(kTeardownThreads, kTeardownRequestsPerThread);
  return 0;
}

std::uint32_t seedFrom(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seed=", 7) == 0) return static_cast<std::uint32_t>(std::stoul(argv[i] + 7));
  }
  // Read before any thread starts.
  if (const char* fromEnvironment = std::getenv("CONNECTOR_STRESS_SEED")) {  // NOLINT(concurrency-mt-unsafe)
    return static_cast<std::uint32_t>(std::stoul(fromEnvironment));
  }
  return std::random_device()();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::uint32_t seed = seedFrom(argc, argv);
    std::fprintf(stderr, "stress seed %u (replay with CONNECTOR_STRESS_SEED=%u)\n", seed, seed);
    return run(seed);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "STRESS FAILURE: %s\n", error.what());
    return 2;
  }
}
