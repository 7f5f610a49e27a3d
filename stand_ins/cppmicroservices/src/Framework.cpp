// Framework life cycle, the system bundle context, the service registry and
// event delivery.
//
// Ownership
//   Bundle/Framework handles  --strong--> HandleAnchor --strong--> FrameworkCore
//                                         (state machine, shutdown thread)
//   FrameworkCore             --strong--> current ContextData (one per Init..stop cycle)
//   BundleContext handles     --strong--> ContextData --weak--> FrameworkCore
//   ContextData registry      --strong--> ServiceCore (one per registration)
//   registration/reference handles --strong--> ServiceCore --weak--> ContextData, FrameworkCore
// Only Bundle handles keep the framework alive. They share one HandleAnchor;
// when the last handle goes, the anchor stops the framework on its shutdown
// thread and waits for it. A handle made while the shutdown runs (the stopping
// event's bundle) gets a new anchor and keeps the framework alive in turn. The
// shutdown thread holds the core itself while it runs.
//
// Locking. Every mutex below is a leaf: no two are ever held at once, so there
// is no lock order to get wrong. No lock is held while calling out to user code
// (service listeners, framework listeners, service factories, destructors of
// user objects): callers take a snapshot under the lock, release it, then call.
//   FrameworkCore::mutex        the framework state machine
//   FrameworkCore::anchorMutex  the weak link to the current HandleAnchor
//   ContextData::registryMutex  the service tables of one context
//   ContextData::listenerMutex  the listener tables of one context
//   ServiceCore::mutex          one registration's properties, life cycle and factory cache

#include "Internal.h"

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/BundleEvent.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/ServiceEvent.h>
#include <cppmicroservices/ServiceFactory.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <unordered_set>

namespace cppmicroservices {

// Mints and reads listener tokens (ListenerToken befriends this class).
class ServiceListeners {
 public:
  static ListenerToken MakeToken(ListenerTokenId id) { return ListenerToken(id); }
  static ListenerTokenId Id(ListenerToken const& token) { return token.Id(); }
};

namespace detail {

class ContextData;
class FrameworkCore;

namespace {

constexpr char kFactoryKey[] = "org.cppmicroservices.factory";
constexpr char kInvalidContext[] = "The bundle context is no longer valid";
constexpr char kInvalidRegistration[] = "ServiceRegistrationBase object invalid";
constexpr char kUnregistered[] = "Service is unregistered";
constexpr char kInvalidReference[] = "Default constructed ServiceReference is not a valid input to GetService()";
constexpr char kInvalidBundle[] = "invalid bundle";

// service.id is process-wide: shared by every framework instance.
std::atomic<long> nextServiceId{1};

std::string StripScope(std::string const& id) { return id.rfind("::", 0) == 0 ? id.substr(2) : id; }

void CheckCaseVariants(ServiceProperties const& props) {
  std::unordered_set<std::string> seen;
  for (auto const& kv : props) {
    std::string folded = kv.first;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!seen.insert(folded).second)
      throw std::runtime_error("Properties contain case variants of the key: " + kv.first);
  }
}

// service.ranking must be an int; absent means 0.
int RankingOf(ServiceProperties const& props) {
  Any const* ranking = FindProperty(props, Constants::SERVICE_RANKING);
  if (!ranking) return 0;
  try {
    return any_cast<int>(*ranking);
  } catch (BadAnyCastException const& e) {
    throw std::invalid_argument(std::string("SERVICE_RANKING property has unexpected value type. ") + e.what());
  }
}

}  // namespace

struct ReferenceData {
  std::shared_ptr<ServiceCore> core;
  std::string interfaceId;
};

struct ServiceEventData {
  ServiceEvent::Type type;
  ServiceReferenceU reference;
};

struct BundleEventData {
  BundleEvent::Type type;
  Bundle bundle;
  Bundle origin;
};

struct FrameworkEventData {
  FrameworkEvent::Type type;
  Bundle bundle;
  std::string message;
  std::exception_ptr exception;
};

// One service registration.
class ServiceCore {
 public:
  ServiceCore(long id_, InterfaceMapConstPtr service_, std::vector<std::string> interfaceIds_,
              std::vector<std::string> classes_, bool isFactory_, ServiceProperties properties_, int ranking_,
              std::weak_ptr<ContextData> context_, std::weak_ptr<FrameworkCore> framework_)
      : id(id_),
        interfaceIds(std::move(interfaceIds_)),
        classes(std::move(classes_)),
        isFactory(isFactory_),
        context(std::move(context_)),
        framework(std::move(framework_)),
        ranking(ranking_),
        service(std::move(service_)),
        properties(std::move(properties_)) {}

  long const id;                                // registration order, tie-break of the ranking order
  std::vector<std::string> const interfaceIds;  // keys of the registered map, factory key excluded
  std::vector<std::string> const classes;       // the same without a leading "::"
  bool const isFactory;
  std::weak_ptr<ContextData> const context;
  std::weak_ptr<FrameworkCore> const framework;

  std::atomic<int> ranking;               // mirrors service.ranking; written under mutex
  std::atomic<bool> unregistered{false};  // written under mutex, read lock-free

  ServiceProperties Properties() const {
    std::lock_guard<std::mutex> lock(mutex);
    return properties;
  }

  bool Matches(Filter const& filter) const {
    std::lock_guard<std::mutex> lock(mutex);
    return filter.Match(properties);
  }

  std::shared_ptr<ServiceFactory> Factory() const {
    return service ? std::static_pointer_cast<ServiceFactory>(service->at(kFactoryKey)) : nullptr;
  }

  // Guards every field below. Leaf lock.
  mutable std::mutex mutex;
  InterfaceMapConstPtr service;  // released when the unregistration completes
  ServiceProperties properties;
  bool unregistering = false;
  // Factory cache for the one using bundle there is (the system bundle).
  InterfaceMapConstPtr cached;
  std::size_t useCount = 0;
  bool producing = false;
  std::thread::id producer;
  std::condition_variable produced;  // signalled when producing ends or the service goes away
};

// Gives the implementation access to the private parts of the handle classes.
class CoreAccess {
 public:
  // A handle sharing the core's current anchor, or a new anchor when there is none.
  static Bundle MakeBundle(std::shared_ptr<FrameworkCore> const& core);

  static FrameworkCore& Checked(Bundle const& bundle) {
    if (!bundle.d) throw std::invalid_argument(kInvalidBundle);
    return *bundle.d;
  }

  static BundleContext MakeContext(std::shared_ptr<ContextData> data) { return BundleContext(std::move(data)); }

  static ServiceReferenceBase MakeReference(std::shared_ptr<ServiceCore> core, std::string interfaceId) {
    return ServiceReferenceBase(
        std::make_shared<ReferenceData const>(ReferenceData{std::move(core), std::move(interfaceId)}));
  }

  static std::shared_ptr<ServiceCore> Core(ServiceReferenceBase const& reference) {
    auto data = reference.Load();
    return data ? data->core : nullptr;
  }

  static ServiceRegistrationBase MakeRegistration(std::shared_ptr<ServiceCore> core) {
    return ServiceRegistrationBase(std::move(core));
  }

  static std::shared_ptr<ServiceCore> const& Core(ServiceRegistrationBase const& registration) {
    return registration.d;
  }
};

struct ListenerEntry {
  ServiceListener onService;  // exactly one of the three is set
  FrameworkListener onFramework;
  BundleListener onBundle;
  std::optional<Filter> filter;
  std::optional<Filter::ListenerKeys> keys;  // set when the filter is filed by key (see Filter::ListenerIndex)
  std::atomic<bool> removed{false};          // set on removal; a pending snapshot then skips the entry
};

namespace {

void CallUngetService(std::shared_ptr<ServiceCore> const& core, std::shared_ptr<ServiceFactory> const& factory,
                      InterfaceMapConstPtr const& instance);

// Deleter of the pointers handed out for factory services: the last release of
// the cached instance hands it back to the factory.
struct FactoryUse {
  std::weak_ptr<ServiceCore> core;
  InterfaceMapConstPtr instance;

  void operator()(InterfaceMap const*) const {
    auto c = core.lock();
    if (!c) return;
    std::shared_ptr<ServiceFactory> factory;
    InterfaceMapConstPtr last;
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      if (c->cached != instance || --c->useCount != 0) return;
      last = std::move(c->cached);
      c->cached.reset();
      factory = c->Factory();
    }
    if (factory) CallUngetService(c, factory, last);
  }
};

InterfaceMapConstPtr Wrap(std::shared_ptr<ServiceCore> const& core, InterfaceMapConstPtr const& instance) {
  return InterfaceMapConstPtr(instance.get(), FactoryUse{core, instance});
}

}  // namespace

// One system bundle context: valid from Init() until the framework stops.
class ContextData : public std::enable_shared_from_this<ContextData> {
 public:
  ContextData(std::weak_ptr<FrameworkCore> fw, std::shared_ptr<std::atomic<ListenerTokenId>> tokens)
      : framework(std::move(fw)), lastToken(std::move(tokens)) {}

  std::weak_ptr<FrameworkCore> const framework;
  std::atomic<bool> valid{true};

  bool Usable() const { return valid.load() && !framework.expired(); }

  Bundle SystemBundle() const { return CoreAccess::MakeBundle(framework.lock()); }

  ServiceRegistrationU Register(InterfaceMapConstPtr const& service, ServiceProperties const& properties);
  void Remove(ServiceCore const& core);
  std::vector<ServiceReferenceU> Find(std::string const& clazz, std::string const& filter);
  InterfaceMapConstPtr Acquire(std::shared_ptr<ServiceCore> const& core);

  enum class ListenerKind { Service, Framework, Bundle };
  ListenerToken AddListener(std::shared_ptr<ListenerEntry> entry, ListenerKind kind);
  void RemoveListener(ListenerTokenId id);
  // The deprecated removal by value: the first bundle listener holding a callable
  // of the same type (and, for a function pointer, the same function).
  void RemoveBundleListener(BundleListener const& listener);

  // `before` is given for SERVICE_MODIFIED: listeners that matched it but not
  // `props` get SERVICE_MODIFIED_ENDMATCH, after all the MODIFIED deliveries.
  void DeliverServiceEvent(ServiceEvent::Type type, std::shared_ptr<ServiceCore> const& core,
                           ServiceProperties const& props, ServiceProperties const* before);
  void FireFrameworkEvent(FrameworkEvent::Type type, std::string const& message,
                          std::exception_ptr exception = nullptr);
  // Called on one thread at a time (the shutdown thread), so a bundle listener
  // is never called concurrently.
  void DeliverBundleEvent(BundleEvent const& event);

  // Makes the context invalid and drops its services and listeners without events.
  void Invalidate();

 private:
  using Entries = std::vector<std::shared_ptr<ListenerEntry>>;
  using Listeners = std::unordered_map<ListenerTokenId, std::shared_ptr<ListenerEntry>>;
  using ServiceList = std::vector<std::shared_ptr<ServiceCore>>;

  void Notify(Entries const& listeners, ServiceEvent const& event);

  std::mutex registryMutex;  // guards byOrder and byClass. Leaf lock.
  std::map<long, std::shared_ptr<ServiceCore>> byOrder;
  std::unordered_map<std::string, ServiceList> byClass;

  std::mutex listenerMutex;  // guards the three listener tables. Leaf lock.
  Listeners serviceListeners;
  Listeners frameworkListeners;
  Listeners bundleListeners;
  // The framework's token counter, shared by all its contexts: a token from
  // before a restart never names a listener of the restarted framework.
  std::shared_ptr<std::atomic<ListenerTokenId>> const lastToken;
};

class FrameworkCore : public std::enable_shared_from_this<FrameworkCore> {
 public:
  explicit FrameworkCore(FrameworkConfiguration configuration) : config(std::move(configuration)) {}
  FrameworkCore(FrameworkCore const&) = delete;
  FrameworkCore& operator=(FrameworkCore const&) = delete;
  ~FrameworkCore();

  Bundle::State State() const {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
  }

  std::shared_ptr<ContextData> Context() const {
    std::lock_guard<std::mutex> lock(mutex);
    return context;
  }

  Any Property(std::string const& key) const {
    auto it = config.find(key);
    return it == config.end() ? Any() : it->second;
  }

  void Init();
  void Start();
  void Stop();
  FrameworkEvent WaitForStop(std::chrono::milliseconds timeout);
  // The last handle went: a running framework is stopped and waited for here.
  void LastHandleGone();

  std::mutex anchorMutex;  // guards anchor. Leaf lock.
  std::weak_ptr<void> anchor;

 private:
  void StopLocked();
  std::shared_ptr<ContextData> InitLocked();
  void JoinFinishedShutdownLocked();
  void Shutdown();

  FrameworkConfiguration const config;
  // Listener token ids, counted across the framework's restarts.
  std::shared_ptr<std::atomic<ListenerTokenId>> const tokens = std::make_shared<std::atomic<ListenerTokenId>>(0);

  // Guards every field below. Leaf lock. It is also held while joining a
  // shutdown thread that has passed its last critical section (it needs no lock
  // any more, so this cannot block on us).
  mutable std::mutex mutex;
  std::condition_variable stateChanged;
  Bundle::State state = Bundle::STATE_INSTALLED;
  bool initialised = false;
  bool shutdownPending = false;  // from Stop() until the shutdown thread is done
  std::shared_ptr<ContextData> context;
  std::thread shutdownThread;
};

// The one object all handles of a framework share (see Ownership above).
struct HandleAnchor {
  std::shared_ptr<FrameworkCore> core;
  ~HandleAnchor() { core->LastHandleGone(); }
};

Bundle CoreAccess::MakeBundle(std::shared_ptr<FrameworkCore> const& core) {
  if (!core) return Bundle();
  std::shared_ptr<void> anchor;
  {
    std::lock_guard<std::mutex> lock(core->anchorMutex);
    anchor = core->anchor.lock();
    if (!anchor) {
      anchor = std::shared_ptr<HandleAnchor>(new HandleAnchor{core});
      core->anchor = anchor;
    }
  }
  FrameworkCore* const raw = core.get();
  return Bundle(std::shared_ptr<FrameworkCore>(anchor, raw));
}

// ---------------------------------------------------------------------------
// Registration life cycle

namespace {

void CallUngetService(std::shared_ptr<ServiceCore> const& core, std::shared_ptr<ServiceFactory> const& factory,
                      InterfaceMapConstPtr const& instance) {
  Bundle bundle = CoreAccess::MakeBundle(core->framework.lock());
  try {
    factory->UngetService(bundle, CoreAccess::MakeRegistration(core), instance);
  } catch (...) {
    if (auto ctx = core->context.lock())
      ctx->FireFrameworkEvent(FrameworkEvent::FRAMEWORK_ERROR,
                              "ServiceFactory UngetService implementation threw an exception",
                              std::current_exception());
  }
}

// Where the events of a registration go: the listeners of its framework as it
// is now. After a stop and a restart (or Init) that is the new context, although
// the registration was made before the stop; while stopped, nowhere.
std::shared_ptr<ContextData> EventTarget(ServiceCore const& core) {
  auto fw = core.framework.lock();
  auto ctx = fw ? fw->Context() : nullptr;
  return ctx && ctx->Usable() ? ctx : nullptr;
}

void UnregisterService(std::shared_ptr<ServiceCore> const& core) {
  if (!core) throw std::logic_error(kInvalidRegistration);
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->unregistering) return;  // re-entrant or concurrent call: the first one completes the work
    if (core->unregistered) throw std::logic_error(kUnregistered);
    core->unregistering = true;
  }
  // Gone from lookups first, then UNREGISTERING while the service still works.
  if (auto ctx = core->context.lock()) ctx->Remove(*core);
  if (auto target = EventTarget(*core))
    target->DeliverServiceEvent(ServiceEvent::SERVICE_UNREGISTERING, core, core->Properties(), nullptr);

  InterfaceMapConstPtr service;
  InterfaceMapConstPtr cached;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    core->unregistered = true;
    core->unregistering = false;
    service = std::move(core->service);
    cached = std::move(core->cached);
    core->useCount = 0;
    core->produced.notify_all();
  }
  if (cached) CallUngetService(core, std::static_pointer_cast<ServiceFactory>(service->at(kFactoryKey)), cached);
  // `service` and `cached` are released here, with no lock held.
}

void UpdateProperties(std::shared_ptr<ServiceCore> const& core, ServiceProperties props) {
  if (!core) throw std::logic_error(kInvalidRegistration);
  ServiceProperties before;
  ServiceProperties after;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->unregistered) throw std::logic_error(kUnregistered);
    // The framework-owned keys keep their values whatever the caller passes.
    for (std::string const* key : {&Constants::OBJECTCLASS, &Constants::SERVICE_ID, &Constants::SERVICE_SCOPE}) {
      for (auto it = props.begin(); it != props.end();)
        it = EqualsIgnoreCase(it->first, *key) ? props.erase(it) : std::next(it);
      for (auto const& kv : core->properties)
        if (EqualsIgnoreCase(kv.first, *key)) props.emplace(kv);
    }
    CheckCaseVariants(props);
    int const ranking = RankingOf(props);
    before = std::move(core->properties);
    core->properties = props;
    core->ranking = ranking;
    after = std::move(props);
  }
  if (auto target = EventTarget(*core))
    target->DeliverServiceEvent(ServiceEvent::SERVICE_MODIFIED, core, after, &before);
}

void SortByRanking(std::vector<std::shared_ptr<ServiceCore>>& services) {
  // Rankings may change concurrently: sort on a snapshot of them.
  std::vector<std::pair<int, std::shared_ptr<ServiceCore>>> keyed;
  keyed.reserve(services.size());
  for (auto& s : services) keyed.emplace_back(s->ranking.load(), std::move(s));
  std::sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) {
    return a.first != b.first ? a.first > b.first : a.second->id < b.second->id;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) services[i] = std::move(keyed[i].second);
}

}  // namespace

// ---------------------------------------------------------------------------
// ContextData

ServiceRegistrationU ContextData::Register(InterfaceMapConstPtr const& service, ServiceProperties const& properties) {
  if (!service || service->empty()) throw std::invalid_argument("Can't register empty InterfaceMap as a service");
  auto factoryEntry = service->find(kFactoryKey);
  bool const isFactory = factoryEntry != service->end() && factoryEntry->second;
  std::vector<std::string> ids;
  std::vector<std::string> classes;
  for (auto const& [interfaceId, object] : *service) {
    if (interfaceId == kFactoryKey) continue;
    if (interfaceId.empty() || (!isFactory && !object)) throw std::invalid_argument("Can't register as null class");
    ids.push_back(interfaceId);
    classes.push_back(StripScope(interfaceId));
  }
  if (ids.empty()) throw std::invalid_argument("Can't register as null class");

  ServiceProperties props = properties;
  long const id = nextServiceId.fetch_add(1);
  // Framework-owned keys are added, not overwritten.
  props.emplace(Constants::OBJECTCLASS, classes);
  props.emplace(Constants::SERVICE_ID, id);
  props.emplace(Constants::SERVICE_SCOPE, isFactory ? Constants::SCOPE_BUNDLE : Constants::SCOPE_SINGLETON);
  CheckCaseVariants(props);
  int const ranking = RankingOf(props);

  auto core = std::make_shared<ServiceCore>(id, service, std::move(ids), std::move(classes), isFactory,
                                            std::move(props), ranking, weak_from_this(), framework);
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!valid) throw IllegalStateException(kInvalidContext);
    byOrder.emplace(id, core);
    for (auto const& c : core->classes) byClass[c].push_back(core);
  }
  DeliverServiceEvent(ServiceEvent::SERVICE_REGISTERED, core, core->Properties(), nullptr);
  return ServiceRegistrationU(CoreAccess::MakeRegistration(core));
}

void ContextData::Remove(ServiceCore const& core) {
  std::shared_ptr<ServiceCore> held;  // released after the lock
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = byOrder.find(core.id);
  if (it == byOrder.end()) return;
  held = std::move(it->second);
  byOrder.erase(it);
  for (auto const& c : core.classes) {
    auto entry = byClass.find(c);
    if (entry == byClass.end()) continue;
    auto& list = entry->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](auto const& s) { return s.get() == &core; }), list.end());
    if (list.empty()) byClass.erase(entry);
  }
}

std::vector<ServiceReferenceU> ContextData::Find(std::string const& clazz, std::string const& filter) {
  std::string const cls = StripScope(clazz);
  std::optional<Filter> parsed;
  std::vector<ServiceList> groups;  // each ranking-ordered, or one group in registration order
  bool ranked = true;
  if (!cls.empty()) {
    {
      std::lock_guard<std::mutex> lock(registryMutex);
      auto it = byClass.find(cls);
      if (it != byClass.end()) groups.push_back(it->second);
    }
    if (groups.empty()) return {};  // nothing under clazz: the filter is not even parsed
  } else {
    std::optional<std::vector<std::string>> pinned;
    if (!filter.empty()) {
      parsed.emplace(filter);
      pinned = parsed->ObjectClasses();
    }
    std::lock_guard<std::mutex> lock(registryMutex);
    if (pinned) {
      for (auto const& c : *pinned) {
        auto it = byClass.find(c);
        if (it != byClass.end()) groups.push_back(it->second);
      }
    } else {
      ranked = false;
      groups.emplace_back();
      for (auto const& kv : byOrder) groups.back().push_back(kv.second);
    }
  }
  if (!parsed && !filter.empty()) parsed.emplace(filter);

  std::vector<ServiceReferenceU> result;
  for (auto& group : groups) {
    if (ranked) SortByRanking(group);
    for (auto const& core : group)
      if (!core->unregistered && (!parsed || core->Matches(*parsed)))
        result.emplace_back(CoreAccess::MakeReference(core, cls));
  }
  return result;
}

InterfaceMapConstPtr ContextData::Acquire(std::shared_ptr<ServiceCore> const& core) {
  std::unique_lock<std::mutex> lock(core->mutex);
  if (core->unregistered) return nullptr;
  if (!core->isFactory) return core->service;
  while (!core->cached && core->producing) {
    if (core->producer == std::this_thread::get_id()) {
      lock.unlock();
      FireFrameworkEvent(FrameworkEvent::FRAMEWORK_ERROR, "Recursive call to ServiceFactory::GetService");
      return nullptr;
    }
    core->produced.wait(lock);
    if (core->unregistered) return nullptr;
  }
  if (core->cached) {
    ++core->useCount;
    return Wrap(core, core->cached);
  }
  core->producing = true;
  core->producer = std::this_thread::get_id();
  auto factory = core->Factory();
  lock.unlock();

  InterfaceMapConstPtr made;
  std::string error;
  FrameworkEvent::Type kind = FrameworkEvent::FRAMEWORK_ERROR;
  std::exception_ptr thrown;
  {
    Bundle bundle = SystemBundle();
    try {
      made = factory->GetService(bundle, CoreAccess::MakeRegistration(core));
    } catch (...) {
      thrown = std::current_exception();
      error = "ServiceFactory threw an unknown exception.";
    }
  }
  if (!thrown) {
    if (!made || made->empty()) {
      error = "ServiceFactory returned an empty or nullptr interface map.";
    } else {
      for (auto const& id : core->interfaceIds) {
        if (!made->count(id)) {
          kind = FrameworkEvent::FRAMEWORK_WARNING;
          error = "ServiceFactory produced an object that did not implement: " + id;
          break;
        }
      }
    }
  }

  InterfaceMapConstPtr result;
  bool orphaned = false;
  lock.lock();
  core->producing = false;
  core->producer = std::thread::id();
  if (error.empty()) {
    if (core->unregistered) {
      orphaned = true;
    } else {
      core->cached = made;
      core->useCount = 1;
      result = Wrap(core, made);
    }
  }
  core->produced.notify_all();
  lock.unlock();

  if (!error.empty()) FireFrameworkEvent(kind, error, thrown);
  if (orphaned) CallUngetService(core, factory, made);
  return result;
}

ListenerToken ContextData::AddListener(std::shared_ptr<ListenerEntry> entry, ListenerKind kind) {
  std::lock_guard<std::mutex> lock(listenerMutex);
  if (!valid) throw IllegalStateException(kInvalidContext);
  ListenerTokenId const id = ++*lastToken;
  Listeners& table = kind == ListenerKind::Service     ? serviceListeners
                     : kind == ListenerKind::Framework ? frameworkListeners
                                                       : bundleListeners;
  table.emplace(id, std::move(entry));
  return ServiceListeners::MakeToken(id);
}

void ContextData::RemoveListener(ListenerTokenId id) {
  std::shared_ptr<ListenerEntry> gone;  // its functor is destroyed after the lock
  std::lock_guard<std::mutex> lock(listenerMutex);
  for (Listeners* table : {&serviceListeners, &frameworkListeners, &bundleListeners}) {
    auto it = table->find(id);
    if (it != table->end()) {
      gone = std::move(it->second);
      gone->removed = true;
      table->erase(it);
      return;
    }
  }
}

void ContextData::RemoveBundleListener(BundleListener const& listener) {
  using Function = void (*)(BundleEvent const&);
  Function const* function = listener.target<Function>();
  std::shared_ptr<ListenerEntry> gone;  // its functor is destroyed after the lock
  std::lock_guard<std::mutex> lock(listenerMutex);
  for (auto it = bundleListeners.begin(); it != bundleListeners.end(); ++it) {
    BundleListener const& held = it->second->onBundle;
    if (held.target_type() != listener.target_type()) continue;
    if (function && *held.target<Function>() != *function) continue;
    gone = std::move(it->second);
    gone->removed = true;
    bundleListeners.erase(it);
    return;
  }
}

void ContextData::DeliverBundleEvent(BundleEvent const& event) {
  Entries targets;
  {
    std::lock_guard<std::mutex> lock(listenerMutex);
    // In registration order: tokens grow with each registration.
    std::map<ListenerTokenId, std::shared_ptr<ListenerEntry>> ordered(bundleListeners.begin(), bundleListeners.end());
    for (auto const& kv : ordered) targets.push_back(kv.second);
  }
  // Unlike service listeners, a bundle listener removed since the snapshot is
  // still called: 3.8.12 delivers bundle events from a copy of its tables.
  for (auto const& e : targets) {
    try {
      e->onBundle(event);
    } catch (...) {
      FireFrameworkEvent(FrameworkEvent::FRAMEWORK_ERROR,
                         "Bundle listener in " + Constants::SYSTEM_BUNDLE_SYMBOLICNAME + " threw an exception!",
                         std::current_exception());
    }
  }
}

void ContextData::DeliverServiceEvent(ServiceEvent::Type type, std::shared_ptr<ServiceCore> const& core,
                                      ServiceProperties const& props, ServiceProperties const* before) {
  Entries matched;
  Entries endMatched;
  {
    std::lock_guard<std::mutex> lock(listenerMutex);
    for (auto const& kv : serviceListeners) {
      ListenerEntry const& e = *kv.second;
      if (e.keys) {
        // Filed by objectclass or service.id, which never change: no ENDMATCH.
        if (e.keys->Selects(core->classes, core->id) && e.filter->Match(props)) matched.push_back(kv.second);
      } else if (!e.filter || e.filter->Match(props)) {
        matched.push_back(kv.second);
      } else if (before && e.filter->Match(*before)) {
        endMatched.push_back(kv.second);
      }
    }
  }
  ServiceReferenceBase reference = CoreAccess::MakeReference(core, "");
  Notify(matched, ServiceEvent(type, reference));
  if (!endMatched.empty()) Notify(endMatched, ServiceEvent(ServiceEvent::SERVICE_MODIFIED_ENDMATCH, reference));
}

void ContextData::Notify(Entries const& listeners, ServiceEvent const& event) {
  for (auto const& e : listeners) {
    if (e->removed) continue;
    try {
      e->onService(event);
    } catch (...) {
      FireFrameworkEvent(FrameworkEvent::FRAMEWORK_ERROR,
                         "Service listener in " + Constants::SYSTEM_BUNDLE_SYMBOLICNAME + " threw an exception!",
                         std::current_exception());
    }
  }
}

void ContextData::FireFrameworkEvent(FrameworkEvent::Type type, std::string const& message,
                                     std::exception_ptr exception) {
  Entries targets;
  {
    std::lock_guard<std::mutex> lock(listenerMutex);
    for (auto const& kv : frameworkListeners) targets.push_back(kv.second);
  }
  if (targets.empty()) return;
  FrameworkEvent event(type, SystemBundle(), message, std::move(exception));
  for (auto const& e : targets) {
    if (e->removed) continue;
    try {
      e->onFramework(event);
    } catch (...) {
      // A failing framework listener must not break the others.
    }
  }
}

void ContextData::Invalidate() {
  valid = false;
  std::map<long, std::shared_ptr<ServiceCore>> services;
  std::unordered_map<std::string, ServiceList> index;
  Listeners service;
  Listeners fw;
  Listeners bundle;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    services.swap(byOrder);
    index.swap(byClass);
  }
  {
    std::lock_guard<std::mutex> lock(listenerMutex);
    service.swap(serviceListeners);
    fw.swap(frameworkListeners);
    bundle.swap(bundleListeners);
  }
  for (auto* table : {&service, &fw, &bundle})
    for (auto const& kv : *table) kv.second->removed = true;
  // The dropped services and listeners are released here, with no lock held.
}

// ---------------------------------------------------------------------------
// FrameworkCore

FrameworkCore::~FrameworkCore() {
  bool shutDownHere = false;
  std::thread running;
  {
    std::lock_guard<std::mutex> lock(mutex);
    shutDownHere = !shutdownPending && (state == Bundle::STATE_STARTING || state == Bundle::STATE_ACTIVE);
    running = std::move(shutdownThread);
  }
  if (running.joinable()) {
    // Only reachable on the shutdown thread if releasing a user object there
    // dropped the last framework handle.
    if (running.get_id() == std::this_thread::get_id())
      running.detach();
    else
      running.join();
  }
  if (shutDownHere) Shutdown();
}

void FrameworkCore::JoinFinishedShutdownLocked() {
  if (!shutdownPending && shutdownThread.joinable()) shutdownThread.join();
}

std::shared_ptr<ContextData> FrameworkCore::InitLocked() {
  switch (state) {
    case Bundle::STATE_STARTING:
    case Bundle::STATE_ACTIVE:
      return nullptr;
    case Bundle::STATE_INSTALLED:
    case Bundle::STATE_RESOLVED: {
      JoinFinishedShutdownLocked();
      auto previous = std::move(context);
      context = std::make_shared<ContextData>(weak_from_this(), tokens);
      state = Bundle::STATE_STARTING;
      initialised = true;
      return previous;  // released by the caller after the lock
    }
    default: {
      std::ostringstream os;
      os << "INTERNAL ERROR, Illegal state, " << state;
      throw std::logic_error(os.str());
    }
  }
}

void FrameworkCore::Init() {
  std::shared_ptr<ContextData> previous;
  std::lock_guard<std::mutex> lock(mutex);
  previous = InitLocked();
}

void FrameworkCore::Start() {
  std::shared_ptr<ContextData> previous;
  std::shared_ptr<ContextData> ctx;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (state == Bundle::STATE_ACTIVE) return;
    if (state == Bundle::STATE_STOPPING) throw std::runtime_error("INTERNAL ERROR, Illegal state, STOPPING");
    previous = InitLocked();
    state = Bundle::STATE_ACTIVE;
    ctx = context;
  }
  ctx->FireFrameworkEvent(FrameworkEvent::FRAMEWORK_STARTED, std::string());
}

void FrameworkCore::Stop() {
  std::lock_guard<std::mutex> lock(mutex);
  StopLocked();
}

void FrameworkCore::StopLocked() {
  if (shutdownPending || (state != Bundle::STATE_STARTING && state != Bundle::STATE_ACTIVE)) return;
  JoinFinishedShutdownLocked();
  // The thread holds the core while it runs. If its reference is the last one,
  // the core is destroyed on the thread, which then detaches itself.
  shutdownThread = std::thread([self = shared_from_this()] { self->Shutdown(); });
  shutdownPending = true;
}

void FrameworkCore::LastHandleGone() {
  std::unique_lock<std::mutex> lock(mutex);
  if (!shutdownPending && state != Bundle::STATE_STARTING && state != Bundle::STATE_ACTIVE) return;
  // A handle released on the shutdown thread itself (the stopping event's bundle)
  // cannot wait for that thread.
  if (shutdownThread.get_id() == std::this_thread::get_id()) return;
  StopLocked();
  stateChanged.wait(lock, [this] { return !shutdownPending; });
  JoinFinishedShutdownLocked();
}

void FrameworkCore::Shutdown() {
  std::shared_ptr<ContextData> ctx;
  {
    std::lock_guard<std::mutex> lock(mutex);
    state = Bundle::STATE_STOPPING;
    ctx = context;
  }
  if (ctx) {
    // The bundle listeners learn of the stop while the context still works; then
    // the context goes, with its services and listeners, without any event.
    ctx->DeliverBundleEvent(BundleEvent(BundleEvent::BUNDLE_STOPPING, CoreAccess::MakeBundle(shared_from_this())));
    ctx->Invalidate();
  }
  ctx.reset();
  std::lock_guard<std::mutex> lock(mutex);
  state = Bundle::STATE_RESOLVED;
  shutdownPending = false;
  stateChanged.notify_all();
}

FrameworkEvent FrameworkCore::WaitForStop(std::chrono::milliseconds timeout) {
  Bundle self = CoreAccess::MakeBundle(shared_from_this());
  std::unique_lock<std::mutex> lock(mutex);
  if (!initialised) return FrameworkEvent(FrameworkEvent::FRAMEWORK_ERROR, self, std::string());
  auto stopped = [this] {
    return !shutdownPending && (state == Bundle::STATE_INSTALLED || state == Bundle::STATE_RESOLVED);
  };
  if (timeout.count() <= 0)
    stateChanged.wait(lock, stopped);
  else if (!stateChanged.wait_for(lock, timeout, stopped))
    return FrameworkEvent(FrameworkEvent::FRAMEWORK_WAIT_TIMEDOUT, self, std::string());
  JoinFinishedShutdownLocked();
  return FrameworkEvent(FrameworkEvent::FRAMEWORK_STOPPED, self, std::string());
}

namespace {

ContextData& Valid(std::shared_ptr<ContextData> const& d) {
  if (!d || !d->valid.load() || d->framework.expired()) throw IllegalStateException(kInvalidContext);
  return *d;
}

}  // namespace

}  // namespace detail

using detail::CoreAccess;

// ---------------------------------------------------------------------------
// Bundle, Framework, FrameworkFactory

Bundle::Bundle() = default;
Bundle::Bundle(Bundle const&) = default;
Bundle::Bundle(Bundle&&) noexcept = default;
Bundle& Bundle::operator=(Bundle const&) = default;
Bundle& Bundle::operator=(Bundle&&) noexcept = default;
Bundle::~Bundle() = default;
Bundle::Bundle(std::shared_ptr<detail::FrameworkCore> core) : d(std::move(core)) {}

bool Bundle::operator==(Bundle const& rhs) const { return d == rhs.d; }

bool Bundle::operator!=(Bundle const& rhs) const { return !(*this == rhs); }

bool Bundle::operator<(Bundle const& rhs) const { return (d ? 0L : -1L) < (rhs.d ? 0L : -1L); }

Bundle::operator bool() const { return static_cast<bool>(d); }

Bundle& Bundle::operator=(std::nullptr_t) {
  d.reset();
  return *this;
}

Bundle::State Bundle::GetState() const { return CoreAccess::Checked(*this).State(); }

BundleContext Bundle::GetBundleContext() const {
  auto ctx = CoreAccess::Checked(*this).Context();
  return ctx ? CoreAccess::MakeContext(std::move(ctx)) : BundleContext();
}

long Bundle::GetBundleId() const {
  CoreAccess::Checked(*this);
  return 0;
}

std::string Bundle::GetLocation() const {
  CoreAccess::Checked(*this);
  return Constants::SYSTEM_BUNDLE_LOCATION;
}

std::string Bundle::GetSymbolicName() const {
  CoreAccess::Checked(*this);
  return Constants::SYSTEM_BUNDLE_SYMBOLICNAME;
}

void Bundle::Start(uint32_t) { CoreAccess::Checked(*this).Start(); }

void Bundle::Start() { Start(0); }

void Bundle::Stop(uint32_t) { CoreAccess::Checked(*this).Stop(); }

void Bundle::Stop() { Stop(0); }

void Bundle::Uninstall() {
  CoreAccess::Checked(*this);
  throw std::runtime_error("Cannot uninstall a system bundle.");
}

std::ostream& operator<<(std::ostream& os, Bundle::State state) {
  switch (state) {
    case Bundle::STATE_UNINSTALLED:
      return os << "UNINSTALLED";
    case Bundle::STATE_INSTALLED:
      return os << "INSTALLED";
    case Bundle::STATE_RESOLVED:
      return os << "RESOLVED";
    case Bundle::STATE_STARTING:
      return os << "STARTING";
    case Bundle::STATE_STOPPING:
      return os << "STOPPING";
    case Bundle::STATE_ACTIVE:
      return os << "ACTIVE";
  }
  return os << "Unknown bundle state (" << static_cast<uint32_t>(state) << ")";
}

Framework::Framework(Bundle b) : Bundle(std::move(b)) {
  if (GetBundleId() != 0) throw std::logic_error("Not a framework bundle");
}

Framework::Framework(Framework const& fw) = default;
Framework::Framework(Framework&& fw) noexcept = default;
Framework& Framework::operator=(Framework const& fw) = default;
Framework& Framework::operator=(Framework&& fw) noexcept = default;

void Framework::Init() { CoreAccess::Checked(*this).Init(); }

FrameworkEvent Framework::WaitForStop(std::chrono::milliseconds const& timeout) {
  return CoreAccess::Checked(*this).WaitForStop(timeout);
}

Framework FrameworkFactory::NewFramework(FrameworkConfiguration const& configuration, std::ostream*) {
  return Framework(CoreAccess::MakeBundle(std::make_shared<detail::FrameworkCore>(configuration)));
}

Framework FrameworkFactory::NewFramework() { return NewFramework(FrameworkConfiguration()); }

Framework FrameworkFactory::NewFramework(std::map<std::string, Any> const& configuration, std::ostream* logger) {
  return NewFramework(FrameworkConfiguration(configuration.begin(), configuration.end()), logger);
}

// ---------------------------------------------------------------------------
// BundleContext

BundleContext::BundleContext() = default;
BundleContext::BundleContext(std::shared_ptr<detail::ContextData> data) : d(std::move(data)) {}

BundleContext::operator bool() const { return d && d->Usable(); }

bool BundleContext::operator==(BundleContext const& rhs) const {
  bool const a = static_cast<bool>(*this);
  bool const b = static_cast<bool>(rhs);
  if (!a || !b) return a == b;
  return d == rhs.d;
}

bool BundleContext::operator!=(BundleContext const& rhs) const { return !(*this == rhs); }

bool BundleContext::operator<(BundleContext const& rhs) const {
  bool const a = static_cast<bool>(*this);
  bool const b = static_cast<bool>(rhs);
  if (a != b) return a;  // valid contexts sort before invalid ones
  return a && std::less<detail::ContextData const*>()(d.get(), rhs.d.get());
}

BundleContext& BundleContext::operator=(std::nullptr_t) {
  d.reset();
  return *this;
}

Any BundleContext::GetProperty(std::string const& key) const {
  detail::Valid(d);
  auto fw = d->framework.lock();
  if (!fw) throw IllegalStateException(detail::kInvalidContext);
  return fw->Property(key);
}

Bundle BundleContext::GetBundle() const {
  detail::Valid(d);
  auto fw = d->framework.lock();
  if (!fw) throw IllegalStateException(detail::kInvalidContext);
  return CoreAccess::MakeBundle(fw);
}

ServiceRegistrationU BundleContext::RegisterService(InterfaceMapConstPtr const& service,
                                                    ServiceProperties const& properties) {
  return detail::Valid(d).Register(service, properties);
}

std::vector<ServiceReferenceU> BundleContext::GetServiceReferences(std::string const& clazz,
                                                                   std::string const& filter) {
  return detail::Valid(d).Find(clazz, filter);
}

ServiceReferenceU BundleContext::GetServiceReference(std::string const& clazz) {
  auto refs = detail::Valid(d).Find(clazz, std::string());
  return refs.empty() ? ServiceReferenceU() : refs.front();
}

std::shared_ptr<void> BundleContext::GetService(ServiceReferenceBase const& reference) {
  auto core = CoreAccess::Core(reference);
  if (!core || !reference) throw std::invalid_argument(detail::kInvalidReference);
  InterfaceMapConstPtr map = detail::Valid(d).Acquire(core);
  if (!map || map->empty()) return nullptr;
  std::string const interfaceId = reference.GetInterfaceId();
  auto it = interfaceId.empty() ? map->begin() : map->find(interfaceId);
  if (it == map->end() || !it->second) return nullptr;
  return std::shared_ptr<void>(map, it->second.get());
}

InterfaceMapConstPtr BundleContext::GetService(ServiceReferenceU const& reference) {
  auto core = CoreAccess::Core(reference);
  if (!core || !reference) throw std::invalid_argument(detail::kInvalidReference);
  return detail::Valid(d).Acquire(core);
}

ListenerToken BundleContext::AddServiceListener(ServiceListener const& listener, std::string const& filter) {
  detail::ContextData& ctx = detail::Valid(d);
  auto entry = std::make_shared<detail::ListenerEntry>();
  entry->onService = listener;
  if (!filter.empty()) {
    entry->filter.emplace(filter);
    entry->keys = entry->filter->ListenerIndex();
  }
  return ctx.AddListener(std::move(entry), detail::ContextData::ListenerKind::Service);
}

ListenerToken BundleContext::AddFrameworkListener(FrameworkListener const& listener) {
  detail::ContextData& ctx = detail::Valid(d);
  auto entry = std::make_shared<detail::ListenerEntry>();
  entry->onFramework = listener;
  return ctx.AddListener(std::move(entry), detail::ContextData::ListenerKind::Framework);
}

ListenerToken BundleContext::AddBundleListener(BundleListener const& listener) {
  detail::ContextData& ctx = detail::Valid(d);
  auto entry = std::make_shared<detail::ListenerEntry>();
  entry->onBundle = listener;
  return ctx.AddListener(std::move(entry), detail::ContextData::ListenerKind::Bundle);
}

void BundleContext::RemoveBundleListener(BundleListener const& listener) {
  detail::Valid(d).RemoveBundleListener(listener);
}

void BundleContext::RemoveListener(ListenerToken token) {
  detail::ContextData& ctx = detail::Valid(d);
  if (token) ctx.RemoveListener(ServiceListeners::Id(token));
}

// ---------------------------------------------------------------------------
// ServiceReferenceBase

ServiceReferenceBase::ServiceReferenceBase() = default;
ServiceReferenceBase::ServiceReferenceBase(std::shared_ptr<detail::ReferenceData const> data) : d(std::move(data)) {}
ServiceReferenceBase::ServiceReferenceBase(ServiceReferenceBase const& ref) : d(ref.Load()) {}
ServiceReferenceBase::~ServiceReferenceBase() = default;

std::shared_ptr<detail::ReferenceData const> ServiceReferenceBase::Load() const { return std::atomic_load(&d); }

ServiceReferenceBase& ServiceReferenceBase::operator=(std::nullptr_t) {
  std::atomic_store(&d, std::shared_ptr<detail::ReferenceData const>());
  return *this;
}

ServiceReferenceBase& ServiceReferenceBase::operator=(ServiceReferenceBase const& reference) {
  if (this == &reference) {
    return *this;
  }
  std::atomic_store(&d, reference.Load());
  return *this;
}

ServiceReferenceBase::operator bool() const {
  auto data = Load();
  return data && data->core && !data->core->unregistered && !data->core->framework.expired();
}

namespace {
std::shared_ptr<detail::ServiceCore> CoreOrThrow(ServiceReferenceBase const& ref) {
  auto core = CoreAccess::Core(ref);
  if (!core) throw std::logic_error("The service reference is invalid");
  return core;
}
}  // namespace

Any ServiceReferenceBase::GetProperty(std::string const& key) const {
  auto core = CoreOrThrow(*this);
  std::lock_guard<std::mutex> lock(core->mutex);
  Any const* value = detail::FindProperty(core->properties, key);
  return value ? *value : Any();
}

void ServiceReferenceBase::GetPropertyKeys(std::vector<std::string>& keys) const {
  auto core = CoreOrThrow(*this);
  std::lock_guard<std::mutex> lock(core->mutex);
  for (auto const& kv : core->properties) keys.push_back(kv.first);
}

std::vector<std::string> ServiceReferenceBase::GetPropertyKeys() const {
  std::vector<std::string> keys;
  GetPropertyKeys(keys);
  return keys;
}

Bundle ServiceReferenceBase::GetBundle() const {
  auto core = CoreAccess::Core(*this);
  if (!core || core->unregistered) return Bundle();
  return CoreAccess::MakeBundle(core->framework.lock());
}

std::string ServiceReferenceBase::GetInterfaceId() const {
  auto data = Load();
  return data ? data->interfaceId : std::string();
}

bool ServiceReferenceBase::IsConvertibleTo(std::string const& interfaceid) const {
  auto core = CoreAccess::Core(*this);
  return *this && core &&
         std::find(core->interfaceIds.begin(), core->interfaceIds.end(), interfaceid) != core->interfaceIds.end();
}

bool ServiceReferenceBase::operator<(ServiceReferenceBase const& reference) const {
  bool const a = static_cast<bool>(*this);
  bool const b = static_cast<bool>(reference);
  if (!a || !b) return !a && b;  // invalid references sort first
  auto lhs = CoreAccess::Core(*this);
  auto rhs = CoreAccess::Core(reference);
  int const rl = lhs->ranking.load();
  int const rr = rhs->ranking.load();
  if (rl != rr) return rl < rr;
  return lhs->id > rhs->id;  // with equal ranking the older service is "greater"
}

bool ServiceReferenceBase::operator==(ServiceReferenceBase const& reference) const {
  return CoreAccess::Core(*this) == CoreAccess::Core(reference);
}

void ServiceReferenceBase::SetInterfaceId(std::string const& interfaceId) {
  auto data = Load();
  std::atomic_store(&d, std::make_shared<detail::ReferenceData const>(
                            detail::ReferenceData{data ? data->core : nullptr, interfaceId}));
}

std::size_t ServiceReferenceBase::Hash() const {
  return std::hash<detail::ServiceCore const*>()(CoreAccess::Core(*this).get());
}

std::ostream& operator<<(std::ostream& os, ServiceReferenceBase const& serviceRef) {
  auto core = CoreAccess::Core(serviceRef);
  if (!core) return os << "Invalid service reference";
  os << "Reference for service object registered from " << Constants::SYSTEM_BUNDLE_SYMBOLICNAME << ": ";
  ServiceProperties props = core->Properties();
  bool first = true;
  for (auto const& kv : props) {
    os << (first ? "" : ", ") << kv.first << "=" << kv.second.ToStringNoExcept();
    first = false;
  }
  return os;
}

// ---------------------------------------------------------------------------
// ServiceRegistrationBase

ServiceRegistrationBase::ServiceRegistrationBase() = default;
ServiceRegistrationBase::ServiceRegistrationBase(std::shared_ptr<detail::ServiceCore> core) : d(std::move(core)) {}
ServiceRegistrationBase::ServiceRegistrationBase(ServiceRegistrationBase const& reg) = default;
ServiceRegistrationBase::ServiceRegistrationBase(ServiceRegistrationBase&& reg) noexcept : d(std::move(reg.d)) {}
ServiceRegistrationBase::~ServiceRegistrationBase() = default;

ServiceRegistrationBase::operator bool() const { return static_cast<bool>(d); }

ServiceRegistrationBase& ServiceRegistrationBase::operator=(std::nullptr_t) {
  d.reset();
  return *this;
}

ServiceRegistrationBase& ServiceRegistrationBase::operator=(ServiceRegistrationBase const& registration) = default;

ServiceRegistrationBase& ServiceRegistrationBase::operator=(ServiceRegistrationBase&& registration) noexcept {
  d = std::move(registration.d);
  registration.d.reset();
  return *this;
}

ServiceReferenceBase ServiceRegistrationBase::GetReference(std::string const& interfaceId) const {
  if (!d) throw std::logic_error(detail::kInvalidRegistration);
  if (d->unregistered) throw std::logic_error(detail::kUnregistered);
  return CoreAccess::MakeReference(d, interfaceId);
}

void ServiceRegistrationBase::SetProperties(ServiceProperties const& properties) {
  detail::UpdateProperties(d, properties);
}

void ServiceRegistrationBase::SetProperties(ServiceProperties&& properties) {
  detail::UpdateProperties(d, std::move(properties));
}

void ServiceRegistrationBase::Unregister() { detail::UnregisterService(d); }

bool ServiceRegistrationBase::operator<(ServiceRegistrationBase const& o) const {
  if (!d || !o.d) return !d && o.d;
  return CoreAccess::MakeReference(d, "") < CoreAccess::MakeReference(o.d, "");
}

bool ServiceRegistrationBase::operator==(ServiceRegistrationBase const& registration) const {
  return d == registration.d;
}

std::ostream& operator<<(std::ostream& os, ServiceRegistrationBase const& reg) {
  auto const& core = CoreAccess::Core(reg);
  if (!core) return os << "Invalid service registration";
  return os << "ServiceRegistration(" << CoreAccess::MakeReference(core, "") << ")";
}

// ---------------------------------------------------------------------------
// Events

ServiceEvent::ServiceEvent() = default;

ServiceEvent::ServiceEvent(Type type, ServiceReferenceBase const& reference)
    : d(std::make_shared<detail::ServiceEventData const>(
          detail::ServiceEventData{type, ServiceReferenceU(reference)})) {}

ServiceEvent::ServiceEvent(ServiceEvent const& other) = default;
ServiceEvent& ServiceEvent::operator=(ServiceEvent const& other) = default;

ServiceEvent::operator bool() const { return static_cast<bool>(d); }

ServiceReferenceU ServiceEvent::GetServiceReference() const {
  if (!d) throw std::logic_error("invalid ServiceEvent");
  return d->reference;
}

ServiceEvent::Type ServiceEvent::GetType() const {
  if (!d) throw std::logic_error("invalid ServiceEvent");
  return d->type;
}

std::ostream& operator<<(std::ostream& os, ServiceEvent::Type const& type) {
  switch (type) {
    case ServiceEvent::SERVICE_REGISTERED:
      return os << "REGISTERED";
    case ServiceEvent::SERVICE_MODIFIED:
      return os << "MODIFIED";
    case ServiceEvent::SERVICE_UNREGISTERING:
      return os << "UNREGISTERING";
    case ServiceEvent::SERVICE_MODIFIED_ENDMATCH:
      return os << "MODIFIED_ENDMATCH";
  }
  return os << "unknown service event type (" << static_cast<uint32_t>(type) << ")";
}

std::ostream& operator<<(std::ostream& os, ServiceEvent const& event) {
  if (!event) return os << "NONE";
  ServiceReferenceU ref = event.GetServiceReference();
  return os << event.GetType() << " " << ref.GetProperty(Constants::SERVICE_ID).ToStringNoExcept()
            << " objectClass=" << ref.GetProperty(Constants::OBJECTCLASS).ToStringNoExcept() << ")";
}

BundleEvent::BundleEvent() = default;

BundleEvent::BundleEvent(Type type, Bundle const& bundle) : BundleEvent(type, bundle, bundle) {}

BundleEvent::BundleEvent(Type type, Bundle const& bundle, Bundle const& origin)
    : d(std::make_shared<detail::BundleEventData const>(detail::BundleEventData{type, bundle, origin})) {}

BundleEvent::operator bool() const { return static_cast<bool>(d); }

namespace {
detail::BundleEventData const& Checked(std::shared_ptr<detail::BundleEventData const> const& d) {
  if (!d) throw std::logic_error("invalid BundleEvent");
  return *d;
}
}  // namespace

Bundle BundleEvent::GetBundle() const { return Checked(d).bundle; }

BundleEvent::Type BundleEvent::GetType() const { return Checked(d).type; }

Bundle BundleEvent::GetOrigin() const { return Checked(d).origin; }

bool BundleEvent::operator==(BundleEvent const& evt) const {
  if (!*this || !evt) return !*this && !evt;
  return d->type == evt.d->type && d->bundle == evt.d->bundle && d->origin == evt.d->origin;
}

std::ostream& operator<<(std::ostream& os, BundleEvent::Type eventType) {
  switch (eventType) {
    case BundleEvent::BUNDLE_INSTALLED:
      return os << "INSTALLED";
    case BundleEvent::BUNDLE_STARTED:
      return os << "STARTED";
    case BundleEvent::BUNDLE_STOPPED:
      return os << "STOPPED";
    case BundleEvent::BUNDLE_UPDATED:
      return os << "UPDATED";
    case BundleEvent::BUNDLE_UNINSTALLED:
      return os << "UNINSTALLED";
    case BundleEvent::BUNDLE_RESOLVED:
      return os << "RESOLVED";
    case BundleEvent::BUNDLE_UNRESOLVED:
      return os << "UNRESOLVED";
    case BundleEvent::BUNDLE_STARTING:
      return os << "STARTING";
    case BundleEvent::BUNDLE_STOPPING:
      return os << "STOPPING";
    case BundleEvent::BUNDLE_LAZY_ACTIVATION:
      return os << "LAZY_ACTIVATION";
  }
  return os << "Unknown bundle event type (" << static_cast<uint32_t>(eventType) << ")";
}

std::ostream& operator<<(std::ostream& os, BundleEvent const& event) {
  if (!event) return os << "NONE";
  Bundle const bundle = event.GetBundle();
  return os << event.GetType() << " #" << bundle.GetBundleId() << " (" << bundle.GetSymbolicName() << ")";
}

FrameworkEvent::FrameworkEvent() = default;

FrameworkEvent::FrameworkEvent(Type type, Bundle const& bundle, std::string const& message,
                               std::exception_ptr exception)
    : d(std::make_shared<detail::FrameworkEventData const>(
          detail::FrameworkEventData{type, bundle, message, std::move(exception)})) {}

FrameworkEvent::operator bool() const { return static_cast<bool>(d); }

namespace {
detail::FrameworkEventData const& Checked(std::shared_ptr<detail::FrameworkEventData const> const& d) {
  if (!d) throw std::logic_error("invalid FrameworkEvent");
  return *d;
}
}  // namespace

Bundle FrameworkEvent::GetBundle() const { return Checked(d).bundle; }

std::string FrameworkEvent::GetMessage() const { return Checked(d).message; }

std::exception_ptr FrameworkEvent::GetThrowable() const { return Checked(d).exception; }

FrameworkEvent::Type FrameworkEvent::GetType() const { return Checked(d).type; }

std::ostream& operator<<(std::ostream& os, FrameworkEvent::Type eventType) {
  switch (eventType) {
    case FrameworkEvent::FRAMEWORK_STARTED:
      return os << "STARTED";
    case FrameworkEvent::FRAMEWORK_ERROR:
      return os << "ERROR";
    case FrameworkEvent::FRAMEWORK_WARNING:
      return os << "WARNING";
    case FrameworkEvent::FRAMEWORK_INFO:
      return os << "INFO";
    case FrameworkEvent::FRAMEWORK_STOPPED:
      return os << "STOPPED";
    case FrameworkEvent::FRAMEWORK_STOPPED_UPDATE:
      return os << "STOPPED_UPDATE";
    case FrameworkEvent::FRAMEWORK_WAIT_TIMEDOUT:
      return os << "WAIT_TIMEDOUT";
  }
  return os << "unknown framework event type (" << static_cast<uint32_t>(eventType) << ")";
}

std::ostream& operator<<(std::ostream& os, FrameworkEvent const& evt) {
  if (!evt) return os << "NONE";
  return os << evt.GetType() << " " << evt.GetMessage();
}

}  // namespace cppmicroservices
