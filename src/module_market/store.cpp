#include "module_market/store.h"

#include "common/clock.h"
#include "platform/app_home.h"

namespace module_market {

uint64_t now_ms() { return oxv::clock::now_ms(); }

ModuleStore::ModuleStore(std::filesystem::path root)
    : root_(std::move(root)), lock_(std::make_shared<oxv::Mutex<>>("module store")) {}

ModuleStore ModuleStore::default_store() { return ModuleStore(platform::app_home()); }

oxv::Result<oxv::Mutex<>::Guard> ModuleStore::lock() const { return lock_->lock(); }

}  // namespace module_market
