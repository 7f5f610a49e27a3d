// The tracker model and the engine; see TrackerModel.hpp.
#include "TrackerModel.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/ServiceFactory.h>
#include <cppmicroservices/ServiceInterface.h>
#include <cppmicroservices/ServiceProperties.h>
#include <cppmicroservices/ServiceRegistration.h>
#include <connector/detail/Future.hpp>
#include <connector/us_common/MicroServiceFactoryWrapper.hpp>
#include <foundation/cppmicroservices/Framework.hpp>
#include <foundation/spf/Future.hpp>

#include "Outcome.hpp"

namespace connector::testing::model {

// The service interface of the model: a factory-like maker of products.
struct Product {
  Product(int maker, long serial) : maker(maker), serial(serial) {}
  int maker;
  long serial;  // one per make() call of the sequence, counted from 1
};
using ProductPtr = std::shared_ptr<Product>;

class Maker {
 public:
  virtual ~Maker() = default;
  virtual ProductPtr make() = 0;
};

namespace {

constexpr const char* kNoFramework = "Invalid CppMicroServices framework";
constexpr const char* kInvalidContext = "The bundle context is no longer valid";
// The property by which a listed reference is traced back to its registration:
// the number of the registered maker.
constexpr const char* kMakerKey = "model.maker";

using MakerPtr = std::shared_ptr<Maker>;
using ProductFuture = foundation::spf::Future<ProductPtr>;
using Tracker = us_common::FactoryTrackerHandle<Maker>;
using Registration = cppmicroservices::ServiceRegistration<Maker>;

// What an operation's choice bytes mean, for apply() and describe() alike.
bool refusingMaker(const Op& op) { return op.b % 4 == 0; }  // SetService, Register, RegisterFactory
// A ranking of -1, 0 or 1, or none (the framework counts that as 0).
std::optional<int> rankingOf(std::uint8_t choice) {
  return choice / 3 % 4 == 0 ? std::nullopt : std::optional<int>(choice % 3 - 1);
}
std::optional<int> registerRanking(const Op& op) { return rankingOf(op.a); }  // Register, RegisterFactory
int factoryRefusals(const Op& op) { return op.b / 4 % 4; }                  // RegisterFactory: asks that yield nothing
bool factoryThrows(const Op& op) { return op.b / 16 % 2 == 1; }             // RegisterFactory: by throwing
std::optional<int> modifyRanking(const Op& op) { return rankingOf(op.b); }  // Modify
// RegisterActivating: the ranking of the service the activation registers, above
// every other ranking of a sequence. So a resolution that the registration's event
// runs, nested in the activating service's own, resolves that new service first and
// never asks a service factory that is busy on the same thread: the framework's
// answer to that is not reliable (CppMicroServices 3.8.12 answers the first such
// ask with nothing and calls the busy factory again for the next one).
constexpr int kActivationRanking = 2;

// The properties of a registration: the ranking, if any, and the number of the
// maker it registers.
cppmicroservices::ServiceProperties propertiesOf(std::optional<int> ranking, int maker) {
  cppmicroservices::ServiceProperties properties = {{kMakerKey, cppmicroservices::Any(maker)}};
  if (ranking) properties.emplace(cppmicroservices::Constants::SERVICE_RANKING, cppmicroservices::Any(*ranking));
  return properties;
}

std::string rankingText(std::optional<int> ranking) {
  return ranking ? " ranking " + std::to_string(*ranking) : std::string(" without a ranking");
}

class NumberedMaker final : public Maker {
 public:
  NumberedMaker(int number, bool refuses, long& serials) : number(number), refuses(refuses), serials(serials) {}
  ProductPtr make() override {
    if (refuses) {
      throw std::runtime_error("maker " + std::to_string(number) + " refuses");
    }
    return std::make_shared<Product>(number, ++serials);
  }
  const int number;
  const bool refuses;

 private:
  long& serials;
};

// A service factory of one maker. The framework asks it for the service object
// (GetService) whenever it holds no object of it that is still in use; for its
// first `refusals` asks it yields nothing, by returning no object or by throwing.
// Its first ask may run an activation first, as a lazily activated provider's
// does. It counts the asks, so that the engine sees which services the tracker
// resolved.
class CountingFactory final : public cppmicroservices::ServiceFactory {
 public:
  CountingFactory(std::shared_ptr<NumberedMaker> maker, int refusals, bool throws,
                  std::function<void()> activation = nullptr)
      : maker(std::move(maker)), refusals(refusals), throws(throws), activation(std::move(activation)) {}
  cppmicroservices::InterfaceMapConstPtr GetService(
      const cppmicroservices::Bundle& /*bundle*/,
      const cppmicroservices::ServiceRegistrationBase& /*registration*/) override {
    if (++gets == 1 && activation) {
      activation();
    }
    if (gets <= refusals) {
      if (throws) {
        throw std::runtime_error("the factory of maker " + std::to_string(maker->number) + " fails");
      }
      return nullptr;
    }
    return cppmicroservices::MakeInterfaceMap<Maker>(maker);
  }
  void UngetService(const cppmicroservices::Bundle& /*bundle*/,
                    const cppmicroservices::ServiceRegistrationBase& /*registration*/,
                    const cppmicroservices::InterfaceMapConstPtr& /*service*/) override {}

  // Called on the engine's thread, or on a shutdown thread while the engine waits for it.
  long asks() const { return gets; }

 private:
  const std::shared_ptr<NumberedMaker> maker;
  const long refusals;
  const bool throws;
  const std::function<void()> activation;
  long gets = 0;
};

// The consumer chain, as the library builds it for a registry: the continuation of
// one request's service future, resolving the request's exported promise.
class ProductCreation {
 public:
  explicit ProductCreation(foundation::spf::Promise<ProductPtr>&& promise) : promise(std::move(promise)) {}
  void operator()(connector::detail::Future<MakerPtr>& makerFuture) {
    try {
      const MakerPtr maker = makerFuture.get();
      promise.setValue(maker->make());
    } catch (...) {
      promise.setException();
    }
  }

 private:
  foundation::spf::Promise<ProductPtr> promise;
};

// A product as a consumer's log shows it: "m<maker>#<serial>", or "empty".
std::string productText(const ProductPtr& product) {
  if (!product) return "empty";
  return "m" + std::to_string(product->maker) + "#" + std::to_string(product->serial);
}

std::string logEntry(int request, const std::string& outcome) {
  return "request " + std::to_string(request) + ": " + outcome;
}

// A consumer's continuation: appends what it saw to the real log.
struct LogOutcome {
  std::vector<std::string>* log;
  int request;
  void operator()(ProductFuture& resolved) const {
    log->push_back(logEntry(request, outcomeOf(resolved, productText)));
  }
};

// What the model expects of one request.
struct ModelRequest {
  enum class Fate { Pending, Resolved, StartError };
  enum class Consumer { Held, Attached, Taken, Dropped, None };
  Fate fate = Fate::Pending;
  std::string outcome;  // as outcomeOf(future, productText) writes it, once resolved
  Consumer consumer = Consumer::Held;
  bool stranded = false;  // queued in the tracker, but its start failed: nobody continues it
};

struct Registered {
  // The real side.
  Registration registration;
  std::shared_ptr<NumberedMaker> maker;
  std::shared_ptr<CountingFactory> factory;  // null: the maker is registered as a plain service object
  // What the world knows of it.
  int ranking = 0;
  long order = 0;             // registration order, the framework's tie-break (service.id)
  bool unregistered = false;  // Unregister was called
  bool inRegistry = true;     // listed by the framework: registered, and the framework not stopped since
  int framework = 0;          // which framework of the sequence it was registered in
  int refusals = 0;           // a factory's first asks that yield nothing
  bool throws = false;        // ... by throwing
  bool activates = false;     // a factory's first ask registers another service first
  // What the model expects the tracker to know of it.
  long asks = 0;                // GetService calls a factory has had
  bool known = false;           // in the tracker's set of the current run's registered services
  int knownRanking = 0;         // the ranking the tracker was last told of
  bool passedOver = false;      // it yielded nothing: not tried again until a retry
  bool yieldedNothing = false;  // it yielded nothing at least once
};

class World {
 public:
  explicit World(Coverage* coverage)
      : framework(cppmicroservices::FrameworkFactory().NewFramework()),
        tracker(std::make_unique<Tracker>()),
        coverage(coverage) {
    framework.Start();
    installedFramework = std::make_shared<cppmicroservices::Framework>(framework);
    foundation::cppmicroservices::setFramework(installedFramework);
  }
  // Replaced frameworks are kept: registrations and references of theirs stay
  // meaningful only while a handle of their framework exists.

  // The tracker goes first: its teardown reports to the consumers' log and stops
  // the watcher in the framework.
  ~World() {
    tracker.reset();
    futures.clear();
    for (Registered& r : registrations) {
      if (!r.unregistered) {
        try {
          r.registration.Unregister();
        } catch (const std::exception&) {
          // Already gone with a stopped framework: nothing to release.
        }
      }
    }
    foundation::cppmicroservices::setFramework(nullptr);
    if (running) {
      framework.Stop();
      framework.WaitForStop(std::chrono::milliseconds(0));
    }
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Applies one operation to both sides; a difference in what the operation
  // itself returned or threw is reported here, the rest by compare().
  std::optional<std::string> apply(const Op& op, std::size_t step) {
    switch (op.kind) {
      case OpKind::Request:
        return trackerAlive ? request() : std::nullopt;
      case OpKind::SetService:
        if (trackerAlive) {
          const std::shared_ptr<NumberedMaker> maker = newMaker(refusingMaker(op));
          tracker->setService(maker);
          supplyDirectly(maker.get(), Branch::SetServiceServed);
        }
        return std::nullopt;
      case OpKind::ClearService:
        if (trackerAlive) {
          tracker->setService(nullptr);
          supplyDirectly(nullptr, Branch::ClearServiceFailed);
        }
        return std::nullopt;
      case OpKind::Register:
        return registerService(op, Kind::Plain);
      case OpKind::RegisterFactory:
        return registerService(op, Kind::Factory);
      case OpKind::RegisterActivating:
        return registerService(op, Kind::Activating);
      case OpKind::Modify:
        return modify(op, step);
      case OpKind::Unregister:
        return unregister(op);
      case OpKind::GetService:
        return trackerAlive ? getService() : std::nullopt;
      case OpKind::Get:
        return get(op);
      case OpKind::Then:
        return attach(op);
      case OpKind::Drop: {
        const std::vector<int> held =
            requestsWhere([](const ModelRequest& r) { return r.consumer == ModelRequest::Consumer::Held; });
        if (!held.empty()) {
          const int id = held[op.a % held.size()];
          futures[static_cast<std::size_t>(id)].reset();
          requests[static_cast<std::size_t>(id)].consumer = ModelRequest::Consumer::Dropped;
          note(Branch::FutureDropped);
        }
        return std::nullopt;
      }
      case OpKind::Stop:
        if (trackerAlive) {
          tracker->stop();
          stopWatcher();
        }
        return std::nullopt;
      case OpKind::DestroyTracker:
        if (trackerAlive) destroyTracker();
        return std::nullopt;
      case OpKind::UninstallFramework:
        if (installed) {
          foundation::cppmicroservices::setFramework(nullptr);
          installed = false;
        }
        return std::nullopt;
      case OpKind::InstallFramework:
        if (!installed) {
          foundation::cppmicroservices::setFramework(installedFramework);
          installed = true;
        }
        return std::nullopt;
      case OpKind::StopFramework:
        if (running) stopFramework();
        return std::nullopt;
      case OpKind::RestartFramework:
        if (!running) {
          framework.Start();
          running = true;
          ++incarnation;
          note(Branch::FrameworkRestarted);
        }
        return std::nullopt;
      case OpKind::ReplaceFramework:
        if (running) stopFramework();
        retired.push_back(framework);
        framework = cppmicroservices::FrameworkFactory().NewFramework();
        framework.Start();
        installedFramework = std::make_shared<cppmicroservices::Framework>(framework);
        if (installed) foundation::cppmicroservices::setFramework(installedFramework);
        running = true;
        ++incarnation;
        ++frameworkIndex;
        note(Branch::FrameworkReplaced);
        return std::nullopt;
      case OpKind::Count:
        break;
    }
    return std::nullopt;
  }

  // The tracker's destruction at the end of a sequence, compared like a step.
  std::optional<std::string> finish() {
    if (trackerAlive) destroyTracker();
    return compare();
  }

  std::optional<std::string> compare() {
    if (!unmodelled.empty()) return "the model cannot tell: " + unmodelled;
    if (trackerAlive) {
      const Maker* real = publishedService();
      if (real != current) {
        return "current service: real " + nameOf(real) + ", model " + nameOf(current);
      }
    }
    if (realLog != expectedLog) {
      std::size_t at = 0;
      while (at < realLog.size() && at < expectedLog.size() && realLog[at] == expectedLog[at]) ++at;
      return "continuation log differs at entry " + std::to_string(at) + ": real '" +
             (at < realLog.size() ? realLog[at] : std::string("<nothing>")) + "', model '" +
             (at < expectedLog.size() ? expectedLog[at] : std::string("<nothing>")) + "'";
    }
    for (std::size_t id = 0; id < requests.size(); ++id) {
      if (requests[id].consumer != ModelRequest::Consumer::Held) continue;
      const bool realReady = futures[id]->isReady();
      const bool modelReady = requests[id].fate != ModelRequest::Fate::Pending;
      if (realReady != modelReady) {
        return "request " + std::to_string(id) + ": real future " + (realReady ? "resolved" : "pending") + ", model " +
               (modelReady ? "resolved with '" + requests[id].outcome + "'" : "pending");
      }
    }
    if (realSerials != modelSerials) {
      return "make() calls: real " + std::to_string(realSerials) + ", model " + std::to_string(modelSerials);
    }
    for (const Registered& r : registrations) {
      if (r.factory && r.factory->asks() != r.asks) {
        return "GetService calls of the factory of " + nameOf(r.maker.get()) + ": real " +
               std::to_string(r.factory->asks()) + ", model " + std::to_string(r.asks);
      }
    }
    return checkInvariant();
  }

 private:
  // What the tracker was told of a registered service.
  enum class Change { Registration, Modification, Withdrawal, StopReport };
  // How a maker is registered: as a plain service object, through a service
  // factory, or through a service factory whose activation registers another.
  enum class Kind { Plain, Factory, Activating };
  // A registration made by an activation, which the model takes up where the
  // tracker is told of it.
  struct Activated {
    Registration registration;
    std::shared_ptr<NumberedMaker> maker;
    int ranking;
  };

  // ---- operations

  std::optional<std::string> request() {
    const int id = static_cast<int>(requests.size());
    requests.emplace_back();
    futures.emplace_back();

    std::string realError;
    {
      foundation::spf::Promise<ProductPtr> promise;
      ProductFuture future = promise.getFuture();
      try {
        connector::detail::Future<MakerPtr> makerFuture = tracker->getServiceFuture();
        makerFuture.then(ProductCreation(std::move(promise)));
        futures.back().emplace(std::move(future));
      } catch (const std::exception& error) {
        realError = error.what();
      }
    }

    std::string modelError;
    if (current != nullptr) {
      note(Branch::ServedAtOnce);
      resolveWith(id, current);
    } else {
      queue.push_back(id);
      if (watch == Watch::Watching) {
        note(Branch::Waits);
        if (held && anyKnown()) note(Branch::ClearHidRegistered);
        // A request that has to wait tries every registered service again, the
        // ones passed over included.
        if (mayResolve() && anyKnown()) {
          if (anyPassedOver()) note(Branch::RequestRetried);
          clearMarks();
          resolveBest(Branch::RequestResolvedBest);
        }
      } else {
        // Only the first start of the tracker reports its failure.
        const bool first = watch == Watch::Never;
        if (!installed) {
          watch = Watch::Off;
          if (first) modelError = kNoFramework;
          note(first ? Branch::StartFoundNoFramework : Branch::LaterStartFoundNoFramework);
        } else if (!running) {
          // The stopped framework hands out a context that is no longer valid,
          // which refuses the watcher's listeners.
          watch = Watch::Off;
          watcherIncarnation = kNoContext;
          if (first) modelError = kInvalidContext;
          note(first ? Branch::StartFoundFrameworkStopped : Branch::LaterStartFoundFrameworkStopped);
        } else {
          listening = true;
          watcherIncarnation = incarnation;
          note(first ? Branch::WatcherStarted : Branch::WatcherStartedAgain);
          // The start's scan reports what the framework lists as registrations
          // of the run; nothing is resolved before the start is over.
          const std::vector<std::size_t> found = listed();
          for (const std::size_t index : found) {
            edit(Change::Registration, index);
            endHolds();
          }
          if (found.size() > 1) note(Branch::StartScanRecordedSeveral);
          watch = Watch::Watching;
          resolveBest(Branch::StartScanServed);
        }
      }
    }
    ModelRequest& r = requests.back();
    if (!modelError.empty()) {
      r.stranded = true;
      r.consumer = ModelRequest::Consumer::None;
      r.fate = ModelRequest::Fate::StartError;
      r.outcome = modelError;
    }
    if (realError != modelError) {
      return "request " + std::to_string(id) + " threw '" + realError + "', model '" + modelError + "'";
    }
    return std::nullopt;
  }

  std::optional<std::string> registerService(const Op& op, Kind kind) {
    const std::optional<int> ranking = registerRanking(op);
    const std::shared_ptr<NumberedMaker> maker = newMaker(refusingMaker(op));
    const std::size_t index = registrations.size();
    std::shared_ptr<CountingFactory> factory;
    if (kind == Kind::Factory) {
      factory = std::make_shared<CountingFactory>(maker, factoryRefusals(op), factoryThrows(op));
    } else if (kind == Kind::Activating) {
      factory = std::make_shared<CountingFactory>(maker, 0, false, [this] { activate(kActivationRanking); });
    }
    const cppmicroservices::ServiceProperties properties = propertiesOf(ranking, maker->number);
    std::string realError;
    Registration registration;
    try {
      cppmicroservices::BundleContext context = framework.GetBundleContext();
      registration = factory ? context.RegisterService<Maker>(cppmicroservices::ToFactory(factory), properties)
                             : context.RegisterService<Maker>(maker, properties);
    } catch (const std::exception& error) {
      realError = error.what();
    }
    std::string modelError;
    if (!running) {
      modelError = kInvalidContext;
      note(Branch::RegistrationRefused);
    } else {
      Registered added;
      added.registration = registration;
      added.maker = maker;
      added.factory = factory;
      added.ranking = ranking.value_or(0);
      added.order = ++orders;
      added.framework = frameworkIndex;
      if (kind == Kind::Factory) {
        added.refusals = factoryRefusals(op);
        added.throws = factoryThrows(op);
        note(Branch::FactoryRegistered);
      }
      added.activates = kind == Kind::Activating;
      registrations.push_back(std::move(added));
      if (trackerAlive && listening) {
        note(Branch::RegistrationReached);
        event(Change::Registration, index);
      }
    }
    if (realError != modelError) {
      return "RegisterService threw '" + realError + "', model '" + modelError + "'";
    }
    return std::nullopt;
  }

  std::optional<std::string> modify(const Op& op, std::size_t step) {
    const std::vector<std::size_t> live = liveRegistrations();
    if (live.empty()) return std::nullopt;
    const std::size_t index = live[op.a % live.size()];
    Registered& target = registrations[index];
    const std::optional<int> ranking = modifyRanking(op);
    cppmicroservices::ServiceProperties properties = propertiesOf(ranking, target.maker->number);
    properties.emplace("model.step", cppmicroservices::Any(static_cast<int>(step)));
    try {
      target.registration.SetProperties(properties);
    } catch (const std::exception& error) {
      return std::string("SetProperties threw '") + error.what() + "'";
    }
    target.ranking = ranking.value_or(0);
    note(Branch::PropertiesChanged);
    // As with its unregistration (below), a registration from before a restart
    // still tells the restarted framework's listeners of its changes.
    const bool stale = !target.inRegistry && running && target.framework == frameworkIndex;
    if (stale) note(Branch::StaleRegistrationModified);
    // To the tracker a property change is an event only when it moves a service
    // it knows of: a new ranking. Another property, or the ranking it had, is no
    // event (a lazily activated provider changes its properties inside the
    // tracker's own GetService).
    const bool moves = target.known && target.knownRanking != target.ranking;
    if ((target.inRegistry || stale) && trackerAlive && listening && moves) event(Change::Modification, index);
    return std::nullopt;
  }

  std::optional<std::string> unregister(const Op& op) {
    const std::vector<std::size_t> live = liveRegistrations();
    if (live.empty()) return std::nullopt;
    const std::size_t index = live[op.a % live.size()];
    Registered& target = registrations[index];
    try {
      target.registration.Unregister();
    } catch (const std::exception& error) {
      return std::string("Unregister threw '") + error.what() + "'";
    }
    target.unregistered = true;
    if (target.inRegistry) {
      target.inRegistry = false;
      if (trackerAlive && listening) {
        note(Branch::UnregistrationReached);
        event(Change::Withdrawal, index);
      }
    } else if (running && target.framework == frameworkIndex) {
      // The framework was stopped and started again since the registration: the
      // restarted framework still delivers SERVICE_UNREGISTERING for it to its
      // listeners, although its registry never held it. To the tracker that is
      // an unregistration like any other.
      note(Branch::StaleRegistrationUnregistered);
      if (trackerAlive && listening) {
        note(Branch::UnregistrationReached);
        event(Change::Withdrawal, index);
      }
    } else {
      note(Branch::StoppedRegistrationUnregistered);
    }
    return std::nullopt;
  }

  // getService(): the current service; when there is none, the best registered
  // service that may be tried is resolved first, as for a request, but without
  // retrying the services passed over, without waiting and without starting to
  // watch.
  std::optional<std::string> getService() {
    // What the invariant says it returns, unless an activation it runs registers
    // another service meanwhile.
    const int promised = invariantBest();
    const std::size_t registered = registrations.size();
    const MakerPtr real = tracker->getService();
    if (current != nullptr) {
      note(Branch::GetServiceReturnedCurrent);
    } else if (mayResolve() && bestKnown(true) >= 0) {
      note(Branch::GetServiceResolved);
      resolveBest(Branch::GetServiceResolved);
    }
    if (current == nullptr) note(Branch::GetServiceFoundNone);
    if (real.get() != current) {
      return "getService() returned " + nameOf(real.get()) + ", model " + nameOf(current);
    }
    if (promised >= 0 && registrations.size() == registered &&
        real.get() != registrations[static_cast<std::size_t>(promised)].maker.get()) {
      return "getService() returned " + nameOf(real.get()) + ", but the best registered service that yields an " +
             "object is " + nameOf(registrations[static_cast<std::size_t>(promised)].maker.get());
    }
    return std::nullopt;
  }

  std::optional<std::string> get(const Op& op) {
    const std::vector<int> ready = requestsWhere([](const ModelRequest& r) {
      return r.consumer == ModelRequest::Consumer::Held && r.fate == ModelRequest::Fate::Resolved;
    });
    if (ready.empty()) return std::nullopt;
    const int id = ready[op.a % ready.size()];
    std::optional<ProductFuture>& future = futures[static_cast<std::size_t>(id)];
    ModelRequest& r = requests[static_cast<std::size_t>(id)];
    if (!future->isReady()) {
      return "request " + std::to_string(id) + ": get() would block, model resolved with '" + r.outcome + "'";
    }
    const std::string outcome = outcomeOf(*future, productText);
    future.reset();
    r.consumer = ModelRequest::Consumer::Taken;
    note(Branch::ConsumerGot);
    if (outcome != r.outcome) {
      return "request " + std::to_string(id) + ": get() gave '" + outcome + "', model '" + r.outcome + "'";
    }
    return std::nullopt;
  }

  std::optional<std::string> attach(const Op& op) {
    const std::vector<int> held =
        requestsWhere([](const ModelRequest& r) { return r.consumer == ModelRequest::Consumer::Held; });
    if (held.empty()) return std::nullopt;
    const int id = held[op.a % held.size()];
    std::optional<ProductFuture>& future = futures[static_cast<std::size_t>(id)];
    future->then(LogOutcome{&realLog, id});
    future.reset();
    ModelRequest& r = requests[static_cast<std::size_t>(id)];
    r.consumer = ModelRequest::Consumer::Attached;
    if (r.fate == ModelRequest::Fate::Resolved) {
      expectedLog.push_back(logEntry(id, r.outcome));
      note(Branch::ContinuationRanAtAttach);
    } else {
      note(Branch::ContinuationAttachedToWaiting);
    }
    return std::nullopt;
  }

  // ---- the model's steps

  // setService: `maker` (or none, for a clear) becomes current and the detached
  // queue is resolved with it, oldest first (or fails, for none). Either holds
  // until the next service event of the run.
  void supplyDirectly(NumberedMaker* maker, Branch branch) {
    current = maker;
    currentFrom = kNotFromTheSet;
    held = true;
    failQueue(maker, branch);
  }

  // Edits the set of the run's registered services as one report of the watcher
  // tells.
  void edit(Change change, std::size_t index) {
    Registered& target = registrations[index];
    switch (change) {
      case Change::Registration:
        target.known = true;
        target.knownRanking = target.ranking;
        break;
      case Change::Modification:
        if (target.known) target.knownRanking = target.ranking;
        break;
      case Change::Withdrawal:
      case Change::StopReport:
        target.known = false;
        break;
    }
  }

  // What holds until the next service event ends with every report: a direct
  // install or clear, and the marks of the services passed over.
  void endHolds() {
    held = false;
    clearMarks();
  }

  // One service event of the watched run, reported to the tracker. The current
  // service stays only if it is still the best registered one (a direct install
  // never does). When nothing is current, the best is resolved only if requests
  // wait; with none registered, a removal fails them instead. So an event with
  // nobody waiting resolves nothing, and a removed service is never resolved.
  void event(Change change, std::size_t index) {
    const bool removal = change == Change::Withdrawal || change == Change::StopReport;
    const bool clearHeld = held && current == nullptr;
    edit(change, index);
    const int bestBeforeRetry = bestKnown(true);
    endHolds();
    if (current != nullptr) {
      const bool installed = currentFrom == kNotFromTheSet;
      const bool stays = !installed && bestKnown(false) == currentFrom;
      if (installed) {
        note(Branch::InstallEndedByEvent);
      } else if (!stays && bestBeforeRetry == currentFrom) {
        note(Branch::RetryDroppedCurrent);
      } else {
        switch (change) {
          case Change::Registration:
            note(stays ? Branch::RegistrationLeftCurrent : Branch::RegistrationDroppedCurrent);
            break;
          case Change::Modification:
            note(stays ? Branch::RankingChangeLeftCurrent : Branch::RankingChangeChoseAgain);
            break;
          case Change::Withdrawal:
            if (stays) {
              note(Branch::WithdrawalLeftCurrent);
            } else if (anyKnown()) {
              note(Branch::WithdrawalTookUpNext);
            }
            break;
          case Change::StopReport:
            break;
        }
      }
      if (!stays) dropCurrent();
    }
    if (current != nullptr) return;
    if (queue.empty()) {
      if (change == Change::Registration) note(Branch::RegistrationResolvedNothing);
      return;
    }
    if (clearHeld) note(Branch::ClearEndedByEvent);
    if (anyKnown()) {
      resolveBest(Branch::EventResolvedForWaiters);
      if (current == nullptr && change == Change::Withdrawal) note(Branch::WithdrawalLeftWaiting);
    } else if (removal) {
      failQueue(nullptr, change == Change::Withdrawal ? Branch::UnregistrationFailed : Branch::WatcherStopFailed);
    }
  }

  // The tracker resolves the best registered service it may try (the highest
  // ranking, then the oldest, passing over those marked) while nothing is current
  // and it may resolve: nothing installed or cleared directly holds, it watches a
  // run and it has not been stopped. A plain service yields its object; a service
  // factory yields nothing for its first asks. A service that yields nothing is
  // marked and the next best is tried at once; the first that yields becomes
  // current and serves the waiting requests. Returns whether one did.
  //
  // A service whose first ask activates it, and whose activation registers
  // another service, is being resolved while the tracker is told of that
  // registration, an event like any other (with requests waiting, the best is
  // resolved for them then and there). The object it then yields goes unused,
  // since the set changed while it was being resolved, and the choice is made
  // again.
  bool resolveBest(Branch served) {
    bool passedOverOne = false;
    while (mayResolve()) {
      const int chosen = bestKnown(true);
      if (chosen < 0) return false;
      Registered& r = registrations[static_cast<std::size_t>(chosen)];
      if (passedOverOne) note(Branch::NextTriedAfterNothing);
      bool yields = true;
      if (std::find(beingResolved.begin(), beingResolved.end(), chosen) != beingResolved.end()) {
        // See kActivationRanking: what the framework would yield is not known.
        unmodelled = "a nested resolution asked " + nameOf(r.maker.get()) + ", whose resolution is under way";
        return false;
      }
      if (r.factory) {
        ++r.asks;
        yields = r.asks > r.refusals;
        if (r.activates && r.asks == 1) {
          beingResolved.push_back(chosen);
          takeUpActivation();
          beingResolved.pop_back();
          note(Branch::ResolutionMadeAgain);
          continue;
        }
      }
      if (!yields) {
        r.passedOver = true;
        r.yieldedNothing = true;
        passedOverOne = true;
        note(Branch::ResolutionYieldedNothing);
        if (r.throws) note(Branch::ResolutionThrew);
        continue;
      }
      if (r.yieldedNothing) note(Branch::RetryServed);
      current = r.maker.get();
      currentFrom = chosen;
      failQueue(current, served);
      return true;
    }
    return current != nullptr;
  }

  // The real side of an activation: registers a plain service of a new maker in
  // the framework, on the thread that resolves the activating service. Noted
  // before the registration, whose event may run other activations: in the
  // order the registrations are made.
  void activate(int ranking) {
    const std::shared_ptr<NumberedMaker> maker = newMaker(false);
    const std::size_t slot = activations.size();
    activations.push_back(Activated{Registration(), maker, ranking});
    Registration registration =
        framework.GetBundleContext().RegisterService<Maker>(maker, propertiesOf(ranking, maker->number));
    activations[slot].registration = registration;
  }

  // The model's side: the registration the activation made, which the tracker
  // is told of, as it is made.
  void takeUpActivation() {
    if (activations.empty()) return;  // the real activation did not run: compare() tells
    Activated made = std::move(activations.front());
    activations.erase(activations.begin());
    Registered added;
    added.registration = made.registration;
    added.maker = made.maker;
    added.ranking = made.ranking;
    added.order = ++orders;
    added.framework = frameworkIndex;
    const std::size_t index = registrations.size();
    registrations.push_back(std::move(added));
    note(Branch::ActivationRegistered);
    event(Change::Registration, index);
  }

  bool mayResolve() const { return current == nullptr && !held && !stopped && watch == Watch::Watching; }

  void dropCurrent() {
    current = nullptr;
    currentFrom = kNotFromTheSet;
  }

  void failQueue(NumberedMaker* maker, Branch branch) {
    std::vector<int> detached;
    detached.swap(queue);
    bool servedAny = false;
    for (const int id : detached) {
      if (requests[static_cast<std::size_t>(id)].stranded) continue;
      servedAny = true;
      if (maker != nullptr) {
        resolveWith(id, maker);
      } else {
        resolve(id, kBroken);
      }
    }
    if (servedAny) note(branch);
  }

  void resolveWith(int id, NumberedMaker* maker) {
    if (maker->refuses) {
      note(Branch::MakerRefused);
      resolve(id, "maker " + std::to_string(maker->number) + " refuses");
    } else {
      resolve(id, "m" + std::to_string(maker->number) + "#" + std::to_string(++modelSerials));
    }
  }

  void resolve(int id, const std::string& outcome) {
    ModelRequest& r = requests[static_cast<std::size_t>(id)];
    r.fate = ModelRequest::Fate::Resolved;
    r.outcome = outcome;
    if (r.consumer == ModelRequest::Consumer::Attached) {
      expectedLog.push_back(logEntry(id, outcome));
    }
  }

  // Stop() + WaitForStop. The watcher's bundle listener, if it listens to this run,
  // ends the run: a maker from the framework is dropped, an installed one stays,
  // the run's set of registered services is dropped, the waiting requests fail,
  // and the next waiting request starts watching anew. Then the framework clears
  // its registry and its listeners silently.
  void stopFramework() {
    framework.Stop();
    framework.WaitForStop(std::chrono::milliseconds(0));
    if (trackerAlive && listening && watcherIncarnation == incarnation) {
      watch = Watch::Off;
      if (current != nullptr && currentFrom != kNotFromTheSet) {
        dropCurrent();
        note(Branch::StopDroppedDiscoveredService);
      } else if (current != nullptr) {
        note(Branch::StopKeptInstalledService);
      }
      for (Registered& r : registrations) {
        r.known = false;
        r.passedOver = false;
      }
      failQueue(nullptr, Branch::StopFailed);
    }
    running = false;
    listening = false;
    for (Registered& r : registrations) r.inRegistry = false;
    note(Branch::FrameworkStopped);
  }

  // The tracker's stop: from now on it resolves nothing. The watcher stops
  // listening, and if its context still works it reports every service the
  // framework lists as removed; to the tracker those are removals of its run.
  void stopWatcher() {
    stopped = true;
    listening = false;
    if (running && watcherIncarnation == incarnation && watch == Watch::Watching) {
      for (const std::size_t index : listed()) {
        note(Branch::WatcherStopReportedRemoval);
        event(Change::StopReport, index);
      }
    }
  }

  // The handle's destruction: stop, then the tracker goes and fails what waits.
  void destroyTracker() {
    tracker.reset();
    stopWatcher();
    failQueue(nullptr, Branch::DestructionFailed);
    dropCurrent();
    trackerAlive = false;
    note(Branch::TrackerDestroyed);
  }

  // ---- the invariant

  // Whenever the tracker, watching a run and not stopped, has been told of a
  // registered service that yields an object (its GetService would give one, and
  // it has not been passed over since the last retry), and no factory was
  // installed or cleared directly since the last service event, no request waits
  // and the current service, as getService() would return it, is the best of
  // them. Returns that best one's registration, or -1 when the premise fails.
  int invariantBest() const {
    if (!trackerAlive || !listening || stopped || held || watch != Watch::Watching) return -1;
    int best = -1;
    for (std::size_t i = 0; i < registrations.size(); ++i) {
      const Registered& r = registrations[i];
      const bool yields = r.factory == nullptr || r.asks >= r.refusals;
      if (r.known && !r.passedOver && yields &&
          (best < 0 || comesBefore(r, registrations[static_cast<std::size_t>(best)]))) {
        best = static_cast<int>(i);
      }
    }
    return best;
  }

  std::optional<std::string> checkInvariant() {
    const int best = invariantBest();
    if (best < 0) return std::nullopt;
    note(Branch::InvariantApplied);
    const Registered& r = registrations[static_cast<std::size_t>(best)];
    if (!queue.empty()) {
      return "invariant: " + std::to_string(queue.size()) + " request(s) wait while " + nameOf(r.maker.get()) +
             " is registered and yields an object";
    }
    if (current != nullptr && current != r.maker.get()) {
      return "invariant: " + nameOf(current) +
             " is current, but the best registered service that yields an object is " + nameOf(r.maker.get());
    }
    return std::nullopt;
  }

  // ---- helpers

  // Whether `a` comes before `b` in the framework's order as the tracker knows it:
  // the higher ranking, then the older registration.
  static bool comesBefore(const Registered& a, const Registered& b) {
    return a.knownRanking != b.knownRanking ? a.knownRanking > b.knownRanking : a.order < b.order;
  }

  // The best registered service the tracker knows of in the run, passing over the
  // marked ones when `skipMarked`; -1 when there is none.
  int bestKnown(bool skipMarked) const {
    int best = -1;
    for (std::size_t i = 0; i < registrations.size(); ++i) {
      const Registered& r = registrations[i];
      if (r.known && !(skipMarked && r.passedOver) &&
          (best < 0 || comesBefore(r, registrations[static_cast<std::size_t>(best)]))) {
        best = static_cast<int>(i);
      }
    }
    return best;
  }

  bool anyKnown() const {
    return std::any_of(registrations.begin(), registrations.end(), [](const Registered& r) { return r.known; });
  }

  bool anyPassedOver() const {
    return std::any_of(registrations.begin(), registrations.end(),
                       [](const Registered& r) { return r.known && r.passedOver; });
  }

  void clearMarks() {
    for (Registered& r : registrations) r.passedOver = false;
  }

  // The current service, read through the tracker's ready path, which resolves
  // nothing.
  const Maker* publishedService() {
    const Maker* seen = nullptr;
    tracker->withService([&seen](Maker& service) { seen = &service; });
    return seen;
  }

  // The registrations the framework lists, in its order, as the watcher's scans
  // find them. Asked of the framework rather than computed: after a registration
  // from before a restart is unregistered, the framework's lookups by interface
  // may no longer list what its registry holds (CppMicroServices 3.8.12 does
  // this, and the stand-in with it), and the tracker must follow whatever the
  // framework reports. Read from a property, so that nothing is resolved.
  std::vector<std::size_t> listed() {
    std::vector<std::size_t> found;
    try {
      cppmicroservices::BundleContext context = framework.GetBundleContext();
      if (!context) return found;
      for (const cppmicroservices::ServiceReference<Maker>& reference : context.GetServiceReferences<Maker>()) {
        const int number = cppmicroservices::any_cast<int>(reference.GetProperty(kMakerKey));
        for (std::size_t i = 0; i < registrations.size(); ++i) {
          if (registrations[i].maker->number == number) found.push_back(i);
        }
      }
    } catch (const std::exception&) {
      // A framework that has stopped lists nothing.
    }
    return found;
  }

  std::vector<std::size_t> liveRegistrations() const {
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < registrations.size(); ++i) {
      if (!registrations[i].unregistered) live.push_back(i);
    }
    return live;
  }

  template <class Predicate>
  std::vector<int> requestsWhere(Predicate predicate) const {
    std::vector<int> ids;
    for (std::size_t id = 0; id < requests.size(); ++id) {
      if (predicate(requests[id])) ids.push_back(static_cast<int>(id));
    }
    return ids;
  }

  std::shared_ptr<NumberedMaker> newMaker(bool refuses) {
    makers.push_back(std::make_shared<NumberedMaker>(static_cast<int>(makers.size()) + 1, refuses, realSerials));
    return makers.back();
  }

  std::string nameOf(const Maker* maker) const {
    if (maker == nullptr) return "none";
    for (const auto& known : makers) {
      if (known.get() == maker) return "maker " + std::to_string(known->number);
    }
    return "an unknown maker";
  }

  void note(Branch branch) {
    if (coverage != nullptr) ++(*coverage)[static_cast<std::size_t>(branch)];
  }

  static constexpr int kNoContext = -2;
  static constexpr int kNotFromTheSet = -1;

  // ---- the real side
  long realSerials = 0;                                // the makers' counter; declared before them
  std::vector<std::shared_ptr<NumberedMaker>> makers;  // every maker of the sequence, kept so no address is reused
  cppmicroservices::Framework framework;
  std::vector<cppmicroservices::Framework> retired;  // frameworks replaced since; kept alive
  std::shared_ptr<cppmicroservices::Framework> installedFramework;
  std::vector<std::string> realLog;  // written by the consumers' continuations
  std::vector<Registered> registrations;
  std::vector<std::optional<ProductFuture>> futures;  // by request; empty once consumed or dropped
  std::unique_ptr<Tracker> tracker;

  // ---- the model
  enum class Watch { Never, Watching, Off };
  NumberedMaker* current = nullptr;
  int currentFrom = kNotFromTheSet;  // the registration `current` came from; kNotFromTheSet for setService's
  bool held = false;                 // a direct install or clear holds until the next service event
  bool stopped = false;              // the tracker's stop began: it resolves nothing any more
  std::vector<int> queue;            // waiting requests, oldest first
  bool trackerAlive = true;
  Watch watch = Watch::Never;   // Off: the next waiting request starts watching
  bool listening = false;       // the watcher hears the service events of the current framework run
  int watcherIncarnation = -1;  // the framework incarnation whose context the watcher holds; -1: none
  bool installed = true;
  bool running = true;
  int incarnation = 0;     // one per framework run: restarts and replacements
  int frameworkIndex = 0;  // one per framework object
  long modelSerials = 0;
  long orders = 0;
  std::string unmodelled;              // set when the sequence left what the model can tell
  std::vector<int> beingResolved;      // the activating services whose resolution is under way, outermost first
  std::vector<Activated> activations;  // made by the real activations, not yet taken up by the model
  std::vector<ModelRequest> requests;
  std::vector<std::string> expectedLog;
  Coverage* coverage;
};

// How describe() shows an operation's choices.
enum class Shown { Nothing, RefusingMaker, RankingAndRefusing, Factory, Activating, IndexAndRanking, Index };

// One row of facts per operation, in OpKind order.
struct OpRow {
  OpKind kind;
  const char* name;  // what describe() prints
  int weight;        // how often randomOps draws it, relative to the others
  Shown shown;
};

constexpr OpRow kOps[] = {
    {OpKind::Request, "request", 20, Shown::Nothing},
    {OpKind::SetService, "setService", 5, Shown::RefusingMaker},
    {OpKind::ClearService, "setService(nullptr)", 5, Shown::Nothing},
    {OpKind::Register, "register", 7, Shown::RankingAndRefusing},
    {OpKind::RegisterFactory, "register factory", 8, Shown::Factory},
    {OpKind::RegisterActivating, "register activating factory", 3, Shown::Activating},
    {OpKind::Modify, "setProperties", 8, Shown::IndexAndRanking},
    {OpKind::Unregister, "unregister", 8, Shown::Index},
    {OpKind::GetService, "getService", 6, Shown::Nothing},
    {OpKind::Get, "get", 8, Shown::Index},
    {OpKind::Then, "then", 10, Shown::Index},
    {OpKind::Drop, "drop", 5, Shown::Index},
    {OpKind::Stop, "stop", 3, Shown::Nothing},
    {OpKind::DestroyTracker, "destroy tracker", 1, Shown::Nothing},
    {OpKind::UninstallFramework, "setFramework(nullptr)", 3, Shown::Nothing},
    {OpKind::InstallFramework, "setFramework(framework)", 3, Shown::Nothing},
    {OpKind::StopFramework, "stop framework", 3, Shown::Nothing},
    {OpKind::RestartFramework, "restart framework", 3, Shown::Nothing},
    {OpKind::ReplaceFramework, "replace framework", 2, Shown::Nothing},
};

struct BranchRow {
  Branch branch;
  const char* name;
};

constexpr BranchRow kBranches[] = {
    {Branch::ServedAtOnce, "a request was served at once"},
    {Branch::Waits, "a request waits"},
    {Branch::RequestRetried, "a waiting request retried the services passed over"},
    {Branch::RequestResolvedBest, "a waiting request resolved the best registered service"},
    {Branch::ClearHidRegistered, "a request waited while a direct clear hid registered services"},
    {Branch::WatcherStarted, "the watcher started"},
    {Branch::WatcherStartedAgain, "the watcher started again"},
    {Branch::StartFoundNoFramework, "the start failed: no framework"},
    {Branch::StartFoundFrameworkStopped, "the start failed: the framework had stopped"},
    {Branch::LaterStartFoundNoFramework, "a later start found no framework"},
    {Branch::LaterStartFoundFrameworkStopped, "a later start found the framework stopped"},
    {Branch::StartScanRecordedSeveral, "the start's scan recorded several services"},
    {Branch::StartScanServed, "the best service found by the start served the first request"},
    {Branch::SetServiceServed, "setService served waiting requests"},
    {Branch::ClearServiceFailed, "setService(nullptr) failed waiting requests"},
    {Branch::InstallEndedByEvent, "a service event ended a direct install"},
    {Branch::ClearEndedByEvent, "a service event ended a direct clear that kept requests waiting"},
    {Branch::RegistrationReached, "a registration reached the tracker"},
    {Branch::RegistrationResolvedNothing, "a registration with nobody waiting resolved nothing"},
    {Branch::RegistrationLeftCurrent, "a registration left the current service current"},
    {Branch::RegistrationDroppedCurrent, "a better registration dropped the current service"},
    {Branch::RegistrationRefused, "a registration was refused: the framework had stopped"},
    {Branch::FactoryRegistered, "a service factory was registered"},
    {Branch::PropertiesChanged, "a registration's properties changed"},
    {Branch::RankingChangeLeftCurrent, "a ranking change left the current service current"},
    {Branch::RankingChangeChoseAgain, "a ranking change made another service the best"},
    {Branch::StaleRegistrationModified, "a registration from before a restart was modified"},
    {Branch::UnregistrationReached, "an unregistration reached the tracker"},
    {Branch::WithdrawalLeftCurrent, "withdrawing another service left the current one"},
    {Branch::WithdrawalTookUpNext, "withdrawing the current service left others to take up"},
    {Branch::WithdrawalLeftWaiting, "a withdrawal with services left kept the requests waiting"},
    {Branch::UnregistrationFailed, "an unregistration failed waiting requests"},
    {Branch::StoppedRegistrationUnregistered, "a registration of a stopped framework was unregistered"},
    {Branch::StaleRegistrationUnregistered, "a registration from before a restart was unregistered"},
    {Branch::EventResolvedForWaiters, "a service event resolved the best for waiting requests"},
    {Branch::ResolutionYieldedNothing, "a resolution yielded nothing"},
    {Branch::ResolutionThrew, "a resolution threw"},
    {Branch::NextTriedAfterNothing, "the next best was tried after one yielded nothing"},
    {Branch::RetryServed, "a service that had yielded nothing yielded its object"},
    {Branch::RetryDroppedCurrent, "an event's retry made a passed-over service the best"},
    {Branch::ActivationRegistered, "an activation registered a service while its own was being resolved"},
    {Branch::ResolutionMadeAgain, "a resolution was made again: the set changed while it ran"},
    {Branch::GetServiceReturnedCurrent, "getService() returned the current service"},
    {Branch::GetServiceResolved, "getService() resolved the best registered service"},
    {Branch::GetServiceFoundNone, "getService() found nothing"},
    {Branch::WatcherStopReportedRemoval, "the watcher's stop reported a service removed"},
    {Branch::WatcherStopFailed, "the watcher's stop failed waiting requests"},
    {Branch::DestructionFailed, "the tracker's destruction failed waiting requests"},
    {Branch::TrackerDestroyed, "the tracker was destroyed"},
    {Branch::MakerRefused, "a maker refused"},
    {Branch::ConsumerGot, "a consumer took an outcome with get()"},
    {Branch::ContinuationRanAtAttach, "a continuation ran as it was attached"},
    {Branch::ContinuationAttachedToWaiting, "a continuation was attached to a waiting request"},
    {Branch::FutureDropped, "a future was dropped"},
    {Branch::FrameworkStopped, "the framework stopped"},
    {Branch::FrameworkRestarted, "the framework restarted"},
    {Branch::FrameworkReplaced, "the framework was replaced"},
    {Branch::StopDroppedDiscoveredService, "a stop dropped the framework's service"},
    {Branch::StopKeptInstalledService, "a stop left an installed service current"},
    {Branch::StopFailed, "a stop failed waiting requests"},
    {Branch::InvariantApplied, "the invariant applied: a registered service yielded an object"},
};

// Whether row i is the row of enumerator i, for every row.
template <class Row, std::size_t N, class Key>
constexpr bool rowsInOrder(const Row (&rows)[N], Key Row::*key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].*key) != i) return false;
  }
  return true;
}
static_assert(std::size(kOps) == static_cast<std::size_t>(OpKind::Count), "one row per operation");
static_assert(rowsInOrder(kOps, &OpRow::kind), "operation rows in OpKind order");
static_assert(std::size(kBranches) == kBranchCount, "one row per branch");
static_assert(rowsInOrder(kBranches, &BranchRow::branch), "branch rows in Branch order");

}  // namespace

std::string describe(const Op& op) {
  const OpRow& row = kOps[static_cast<std::size_t>(op.kind)];
  std::ostringstream out;
  out << row.name;
  switch (row.shown) {
    case Shown::Nothing:
      break;
    case Shown::RefusingMaker:
      out << (refusingMaker(op) ? " (refusing maker)" : "");
      break;
    case Shown::RankingAndRefusing:
      out << rankingText(registerRanking(op)) << (refusingMaker(op) ? " (refusing maker)" : "");
      break;
    case Shown::Factory:
      out << rankingText(registerRanking(op)) << ", yielding nothing " << factoryRefusals(op) << " time(s)"
          << (factoryThrows(op) ? " by throwing" : "") << (refusingMaker(op) ? " (refusing maker)" : "");
      break;
    case Shown::Activating:
      out << rankingText(registerRanking(op)) << (refusingMaker(op) ? " (refusing maker)" : "")
          << ", whose activation registers a service ranking " << kActivationRanking;
      break;
    case Shown::IndexAndRanking:
      out << " #" << int{op.a} << rankingText(modifyRanking(op));
      break;
    case Shown::Index:
      out << " #" << int{op.a};
      break;
  }
  return out.str();
}

std::string describe(const std::vector<Op>& ops) {
  std::ostringstream out;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    out << "  " << i << ": " << describe(ops[i]) << "\n";
  }
  return out.str();
}

std::vector<Op> randomOps(std::uint32_t seed, std::size_t length) {
  std::vector<int> weights;
  for (const OpRow& row : kOps) weights.push_back(row.weight);
  std::mt19937 random(seed);
  std::discrete_distribution<int> kinds(weights.begin(), weights.end());
  std::vector<Op> ops;
  ops.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    ops.push_back(Op{static_cast<OpKind>(kinds(random)), static_cast<std::uint8_t>(random()),
                     static_cast<std::uint8_t>(random())});
  }
  return ops;
}

std::vector<Op> decodeOps(const std::uint8_t* data, std::size_t size, std::size_t maxOps) {
  std::vector<Op> ops;
  for (std::size_t at = 0; at + 3 <= size && ops.size() < maxOps; at += 3) {
    ops.push_back(
        Op{static_cast<OpKind>(data[at] % static_cast<std::uint8_t>(OpKind::Count)), data[at + 1], data[at + 2]});
  }
  return ops;
}

const char* branchName(Branch branch) { return kBranches[static_cast<std::size_t>(branch)].name; }

std::optional<Failure> runSequence(const std::vector<Op>& ops, Coverage* coverage) {
  World world(coverage);
  for (std::size_t step = 0; step < ops.size(); ++step) {
    std::optional<std::string> difference = world.apply(ops[step], step);
    if (!difference) difference = world.compare();
    if (difference) return Failure{step, *difference};
  }
  if (std::optional<std::string> difference = world.finish()) {
    return Failure{ops.size(), "after the tracker's final destruction: " + *difference};
  }
  return std::nullopt;
}

std::vector<Op> shrink(const std::vector<Op>& failing) {
  std::optional<Failure> failure = runSequence(failing);
  if (!failure) return failing;
  // The run stops at the first difference, so the prefix up to it is the shortest
  // failing prefix.
  std::vector<Op> ops(failing.begin(),
                      failing.begin() + static_cast<std::ptrdiff_t>(std::min(failure->step + 1, failing.size())));
  bool shorter = true;
  while (shorter) {
    shorter = false;
    for (std::size_t i = ops.size(); i-- > 0;) {
      std::vector<Op> candidate = ops;
      candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(i));
      if (runSequence(candidate)) {
        ops = std::move(candidate);
        shorter = true;
      }
    }
  }
  return ops;
}

}  // namespace connector::testing::model
