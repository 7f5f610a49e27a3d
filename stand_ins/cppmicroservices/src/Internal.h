#ifndef CPPMICROSERVICES_SRC_INTERNAL_H
#define CPPMICROSERVICES_SRC_INTERNAL_H

// The framework's shared core, private to the library: the framework state
// machine, the system bundle context with its service registry and listener
// tables, one registration's state, and the access the implementation has to
// the handle classes. Where each part is implemented:
//   Framework.cpp                FrameworkCore, HandleAnchor, the Framework handle
//   FrameworkFactory.cpp         FrameworkFactory
//   Bundle.cpp                   the Bundle handle
//   BundleContext.cpp            the BundleContext handle, ContextData::Invalidate
//   ServiceRegistry.cpp          ContextData's service tables: register, remove, find
//   ServiceFactoryCache.cpp      ContextData::Acquire, the factory cache of a ServiceCore
//   ServiceListeners.cpp         ContextData's listener tables and event delivery
//   ServiceRegistrationBase.cpp  the registration life cycle and its handle
//   ServiceReferenceBase.cpp     the ServiceReferenceBase handle
//   ServiceEvent.cpp, BundleEvent.cpp, FrameworkEvent.cpp  the events
//   LDAPFilter.cpp               Filter (LDAPFilter.h)
//   Support.cpp                  type names, Any, property keys, constants, exceptions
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

#include "LDAPFilter.h"

#include <cppmicroservices/Any.h>
#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/BundleEvent.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/ListenerFunctors.h>
#include <cppmicroservices/ListenerToken.h>
#include <cppmicroservices/ServiceEvent.h>
#include <cppmicroservices/ServiceFactory.h>
#include <cppmicroservices/ServiceInterface.h>
#include <cppmicroservices/ServiceProperties.h>
#include <cppmicroservices/ServiceReference.h>
#include <cppmicroservices/ServiceRegistrationBase.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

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

inline constexpr char kFactoryKey[] = "org.cppmicroservices.factory";
inline constexpr char kInvalidContext[] = "The bundle context is no longer valid";
inline constexpr char kInvalidRegistration[] = "ServiceRegistrationBase object invalid";
inline constexpr char kUnregistered[] = "Service is unregistered";
inline constexpr char kInvalidReference[] = "Default constructed ServiceReference is not a valid input to GetService()";
inline constexpr char kInvalidBundle[] = "invalid bundle";

bool EqualsIgnoreCase(std::string const& a, std::string const& b);

// Property lookup ignoring the case of the key. Property maps are small, so a
// scan is cheaper than keeping a folded index. nullptr when absent.
Any const* FindProperty(ServiceProperties const& props, std::string const& key);

// Throws std::runtime_error when two keys differ only in case.
void CheckCaseVariants(ServiceProperties const& props);

// service.ranking must be an int; absent means 0. Throws std::invalid_argument otherwise.
int RankingOf(ServiceProperties const& props);

struct ReferenceData {
  std::shared_ptr<ServiceCore> core;
  std::string interfaceId;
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
  // The threads inside the factory's GetService for this service now. Several
  // may be (each makes an instance; the first to finish is cached, the others
  // are dropped); a thread found here again is a recursive call.
  std::vector<std::thread::id> producers;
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
  // Set on removal; a pending snapshot of service or framework listeners then
  // skips the entry (bundle listeners are called all the same).
  std::atomic<bool> removed{false};
};

// Hands a factory-made instance back to its factory with no lock held; a throw
// becomes a FRAMEWORK_ERROR event.
void CallUngetService(std::shared_ptr<ServiceCore> const& core, std::shared_ptr<ServiceFactory> const& factory,
                      InterfaceMapConstPtr const& instance);

// One system bundle context: valid from Init() until the framework stops.
class ContextData : public std::enable_shared_from_this<ContextData> {
 public:
  ContextData(std::weak_ptr<FrameworkCore> fw, std::shared_ptr<std::atomic<ListenerTokenId>> tokens)
      : framework(std::move(fw)), lastToken(std::move(tokens)) {}

  std::weak_ptr<FrameworkCore> const framework;
  std::atomic<bool> valid{true};
  std::atomic<int> callsInFlight{0};  // BundleContext calls past their check (see ContextCall)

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
  // The lookups by interface. Holds only services of byOrder, but not always all
  // of them: see Remove.
  std::unordered_map<std::string, ServiceList> byClass;

  std::mutex listenerMutex;  // guards the three listener tables. Leaf lock.
  Listeners serviceListeners;
  Listeners frameworkListeners;
  Listeners bundleListeners;
  // The framework's token counter, shared by all its contexts: a token from
  // before a restart never names a listener of the restarted framework.
  std::shared_ptr<std::atomic<ListenerTokenId>> const lastToken;
};

// One BundleContext call, from its validity check (which throws
// IllegalStateException) to its return. In 3.8.12 a context does not keep its
// framework's internals alive: a call still running when the framework's last
// handle goes on another thread uses freed memory. The stand-in keeps its tables
// alive, so such a call would pass unseen; instead the framework's destruction
// finds it and aborts the process with a message (see ~FrameworkCore), so that
// the fault shows against the stand-in too. Calls are counted per context; a
// thread's own calls (the framework destroyed from within one of them) are told
// apart through a per-thread list.
class ContextCall {
 public:
  explicit ContextCall(std::shared_ptr<ContextData> const& d);
  ~ContextCall();
  ContextCall(ContextCall const&) = delete;
  ContextCall& operator=(ContextCall const&) = delete;
  ContextData* operator->() const { return data; }
  ContextData& operator*() const { return *data; }
  // How many calls of `d` the calling thread is inside.
  static int OnThisThread(ContextData const* d);

 private:
  ContextData* const data;
  ContextCall* const outer;  // the thread's enclosing call, if any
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

}  // namespace detail
}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SRC_INTERNAL_H
