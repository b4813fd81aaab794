/*
 * Keeps type-erased services in a map by id and checks the stored type when one is resolved by
 * type. Registering hands back a record with a generation number, and that record is what later
 * permits removal. Snapshots copy the map but share the service objects. The class does no locking
 * itself; shared use goes through the mutex wrapper, which the headless lookup locks.
 */
#include "agent_records/service_registry.h"

#include <algorithm>

#include <fmt/format.h>

namespace agent_records {

oxv::Result<ServiceRegistration> ServiceRegistry::register_erased(std::string service_id, std::string owner,
                                                                  std::shared_ptr<void> service,
                                                                  std::type_index type) {
  if (auto it = entries_.find(service_id); it != entries_.end()) {
    const auto& existing = it->second.registration;
    return oxv::fail(fmt::format("capability {} is already registered by {} (generation {}); use replace_owned to override",
                                 service_id, existing.owner, existing.generation));
  }
  // The id is copied here because the next line moves it into the map key. Generations advance on
  // success alone: after ids a and b take 0 and 1, removing and registering a again gives it 2.
  ServiceRegistration registration{service_id, std::move(owner), next_generation_++};
  entries_[std::move(service_id)] = Entry{registration, std::move(service), type};
  return registration;
}

// A stale registration with generation 0 leaves the entry with generation 2 in place and gets
// false.
bool ServiceRegistry::unregister_owned(const ServiceRegistration& registration) {
  auto it = entries_.find(registration.service_id);
  if (it == entries_.end()) return false;
  const auto& stored = it->second.registration;
  if (stored.generation != registration.generation || stored.owner != registration.owner) return false;
  entries_.erase(it);
  return true;
}

std::shared_ptr<void> ServiceRegistry::resolve_erased(std::string_view service_id, std::type_index type) const {
  auto it = entries_.find(service_id);
  // The exact type match is what makes the static cast in resolve valid; a base class of the
  // registered type does not match.
  if (it == entries_.end() || it->second.type != type) return nullptr;
  return it->second.service;
}

// The stored type is not checked or reported, so the caller must already know what the pointer
// refers to.
std::shared_ptr<void> ServiceRegistry::resolve_any(std::string_view service_id) const {
  auto it = entries_.find(service_id);
  return it == entries_.end() ? nullptr : it->second.service;
}

std::optional<std::string> ServiceRegistry::owner_of(std::string_view service_id) const {
  auto it = entries_.find(service_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.registration.owner;
}

ServiceRegistry ServiceRegistry::snapshot_excluding(const std::vector<std::string>& plugin_ids) const {
  ServiceRegistry copy;
  // Carried over so that new registrations in the copy do not reuse the generation of an entry
  // copied from here.
  copy.next_generation_ = next_generation_;
  for (const auto& [id, entry] : entries_) {
    if (std::find(plugin_ids.begin(), plugin_ids.end(), entry.registration.owner) != plugin_ids.end()) continue;
    copy.entries_.emplace(id, entry);
  }
  return copy;
}

// Ids come out in sorted order, since the map is ordered by key.
std::vector<std::string> ServiceRegistry::service_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  return ids;
}

SharedServiceRegistry make_shared_service_registry(ServiceRegistry registry) {
  return std::make_shared<oxv::Mutex<ServiceRegistry>>("service registry", std::move(registry));
}

oxv::Result<std::shared_ptr<void>> resolve_service_or_headless_erased(const SharedServiceRegistry& registry,
                                                                      std::string_view service_id,
                                                                      std::type_index type) {
  // Success with a null pointer means no registry, so the caller falls back to its own default; a
  // registry lacking the service is an error instead.
  if (!registry) return std::shared_ptr<void>();
  auto guard = registry->lock();
  if (!guard) return oxv::fail(std::string(kServiceRegistryPoisoned));
  auto found = (*guard)->resolve_erased(service_id, type);
  if (!found) return oxv::fail(fmt::format("service {} unavailable; the desktop host must compose the kernel", service_id));
  // The returned pointer shares ownership, so the object outlives the lock and even a later
  // removal of its entry.
  return found;
}

}  // namespace agent_records
