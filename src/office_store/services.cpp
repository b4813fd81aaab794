/*
 * Holds the process-wide StoreServices behind a read-write lock: a setter replaces the whole set,
 * and readers take a copy, so they call a service with this lock released.
 */
#include "office_store/services.h"

#include <utility>

#include "common/lock.h"

namespace office_store {

namespace {
oxv::RwLock<StoreServices>& store_services_cell() {
  // Allocated once and never freed, so it outlives the destruction of static objects at exit.
  static auto* const cell = new oxv::RwLock<StoreServices>("office store services");
  return *cell;
}
}  // namespace

void set_store_services(StoreServices services) {
  auto guard = store_services_cell().write_ignoring_poison();
  *guard = std::move(services);
}

StoreServices store_services() {
  auto guard = store_services_cell().read_ignoring_poison();
  return *guard;
}

}  // namespace office_store
