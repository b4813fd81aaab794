// The in-process locator of shared services: every entry is one object of one type under a service id,
// owned by the plugin that registered it, with a generation that tells a registration from a later one
// under the same id. Plugin loaders and disposers change the live registry; agent runs work on copies.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/lock.h"
#include "common/result.h"

namespace agent_records {

struct ServiceRegistration {
  std::string service_id;
  std::string owner;
  std::uint64_t generation = 0;

  bool operator==(const ServiceRegistration&) const = default;
};

class ServiceRegistry {
 public:
  // Refuses an id that already has an entry: "capability {} is already registered by {} (generation {});
  // use replace_owned to override".
  template <class T>
  oxv::Result<ServiceRegistration> register_owned(std::string service_id, std::string owner, std::shared_ptr<T> service) {
    return register_erased(std::move(service_id), std::move(owner), std::move(service), typeid(T));
  }
  oxv::Result<ServiceRegistration> register_erased(std::string service_id, std::string owner,
                                                   std::shared_ptr<void> service, std::type_index type);

  // Removes the entry only while it is still the one this registration made, so a late disposer never
  // removes a successor's service.
  bool unregister_owned(const ServiceRegistration& registration);

  // None when the id is absent or holds an object of another type.
  template <class T>
  std::shared_ptr<T> resolve(std::string_view service_id) const {
    return std::static_pointer_cast<T>(resolve_erased(service_id, typeid(T)));
  }
  std::shared_ptr<void> resolve_erased(std::string_view service_id, std::type_index type) const;
  // Whatever the type; for callers that hand the object on untyped.
  std::shared_ptr<void> resolve_any(std::string_view service_id) const;

  std::optional<std::string> owner_of(std::string_view service_id) const;

  // A copy without the entries of these owners, sharing the objects and continuing the generations.
  ServiceRegistry snapshot_excluding(const std::vector<std::string>& plugin_ids) const;

  std::vector<std::string> service_ids() const;
  std::uint64_t next_generation() const { return next_generation_; }

 private:
  struct Entry {
    ServiceRegistration registration;
    std::shared_ptr<void> service;
    std::type_index type = typeid(void);
  };
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t next_generation_ = 0;
};

// The live registry and the copy a run holds are each behind one of these.
using SharedServiceRegistry = std::shared_ptr<oxv::Mutex<ServiceRegistry>>;
SharedServiceRegistry make_shared_service_registry(ServiceRegistry registry = {});

inline constexpr std::string_view kServiceRegistryPoisoned = "service registry poisoned";

// None when there is no registry (the caller is headless and uses its own default); the object; or
// "service registry poisoned", "service {} unavailable; the desktop host must compose the kernel".
template <class T>
oxv::Result<std::shared_ptr<T>> resolve_service_or_headless(const SharedServiceRegistry& registry,
                                                            std::string_view service_id);
oxv::Result<std::shared_ptr<void>> resolve_service_or_headless_erased(const SharedServiceRegistry& registry,
                                                                      std::string_view service_id,
                                                                      std::type_index type);

template <class T>
oxv::Result<std::shared_ptr<T>> resolve_service_or_headless(const SharedServiceRegistry& registry,
                                                            std::string_view service_id) {
  OXV_TRY(auto found, resolve_service_or_headless_erased(registry, service_id, typeid(T)));
  return std::static_pointer_cast<T>(std::move(found));
}

}  // namespace agent_records
