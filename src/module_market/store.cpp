/*
 * Sets up the store handle and its two separate mutexes: lock() hands one to the caller for a
 * whole write, while the note methods hold the other only for a single map access, so they also
 * work while the store lock is held.
 */
#include "module_market/store.h"

#include "common/clock.h"
#include "platform/app_home.h"

namespace module_market {

uint64_t now_ms() { return oxv::clock::now_ms(); }

ModuleStore::ModuleStore(std::filesystem::path root)
    : root_(std::move(root)),
      lock_(std::make_shared<oxv::Mutex<>>("module store")),
      left_out_(std::make_shared<oxv::Mutex<std::map<std::string, std::string, std::less<>>>>("market modules left out")) {}

ModuleStore ModuleStore::default_store() { return ModuleStore(platform::app_home()); }

oxv::Result<oxv::Mutex<>::Guard> ModuleStore::lock() const { return lock_->lock(); }

void ModuleStore::note_market_module_left_out(std::string module_id, std::string cause) const {
  // A second note for the same id replaces the earlier cause.
  auto notes = left_out_->lock_ignoring_poison();
  (*notes)[std::move(module_id)] = std::move(cause);
}

void ModuleStore::clear_market_module_left_out(std::string_view module_id) const {
  auto notes = left_out_->lock_ignoring_poison();
  // The transparent comparator looks the view up without building a string; an id with no note
  // changes nothing.
  if (auto it = notes->find(module_id); it != notes->end()) notes->erase(it);
}

std::map<std::string, std::string, std::less<>> ModuleStore::market_modules_left_out() const {
  auto notes = left_out_->lock_ignoring_poison();
  // The copy is made before the guard is released, so the caller's map is a snapshot that later
  // notes don't alter.
  return *notes;
}

}  // namespace module_market
