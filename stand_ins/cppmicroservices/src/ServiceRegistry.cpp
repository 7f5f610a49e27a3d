// The service registry of a system bundle context: registering a service,
// dropping it from the tables, and the lookups by class and filter.

#include "Internal.h"

#include <cppmicroservices/Constants.h>
#include <cppmicroservices/IllegalStateException.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

namespace cppmicroservices::detail {

namespace {

// service.id is process-wide: shared by every framework instance.
std::atomic<long> nextServiceId{1};

std::string StripScope(std::string const& id) { return id.rfind("::", 0) == 0 ? id.substr(2) : id; }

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

void CheckCaseVariants(ServiceProperties const& props) {
  std::unordered_set<std::string> seen;
  for (auto const& kv : props) {
    std::string folded = kv.first;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!seen.insert(folded).second)
      throw std::runtime_error("Properties contain case variants of the key: " + kv.first);
  }
}

int RankingOf(ServiceProperties const& props) {
  Any const* ranking = FindProperty(props, Constants::SERVICE_RANKING);
  if (!ranking) return 0;
  try {
    return any_cast<int>(*ranking);
  } catch (BadAnyCastException const& e) {
    throw std::invalid_argument(std::string("SERVICE_RANKING property has unexpected value type. ") + e.what());
  }
}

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
  // A ranking that is not an int is taken at registration and ordered as 0 (the
  // framework checks its type only in SetProperties).
  Any const* given = FindProperty(props, Constants::SERVICE_RANKING);
  int const* asInt = given ? any_cast<int>(given) : nullptr;
  int const ranking = asInt ? *asInt : 0;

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
  std::vector<ServiceList> dropped;   // likewise
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = byOrder.find(core.id);
  if (it != byOrder.end()) {
    held = std::move(it->second);
    byOrder.erase(it);
  }
  for (auto const& c : core.classes) {
    auto entry = byClass.find(c);
    if (entry == byClass.end()) continue;
    auto& list = entry->second;
    // Mirrors 3.8.12: an interface listed for one service loses its entry,
    // whichever service that is. Removing a service the index does not list
    // (one registered before a restart, or one hidden this way) therefore hides
    // the lone service of each of its interfaces from the lookups by interface,
    // although it stays registered; a later registration is listed alone.
    if (list.size() <= 1) {
      dropped.push_back(std::move(list));
      byClass.erase(entry);
      continue;
    }
    list.erase(std::remove_if(list.begin(), list.end(), [&](auto const& s) { return s.get() == &core; }), list.end());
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

}  // namespace cppmicroservices::detail
