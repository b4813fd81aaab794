// The module store handle: where its root lies and how its mutex is shared and poisoned.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/settings.h"
#include "module_market/store.h"

namespace {

// The root is looked up in order: OXVANTIS_HOME is taken as it stands, with its space and nothing
// appended, then HOME gets "/.oxvantis", then the current folder does. USERPROFILE is cleared so
// that no value from the machine leaks in.
TEST(ModuleStore, DefaultRoot) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_HOME", "/data/app home");
  env.set("HOME", "/home/u");
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(module_market::ModuleStore::default_store().root(), "/data/app home");
  env.set("OXVANTIS_HOME", std::nullopt);
  EXPECT_EQ(module_market::ModuleStore::default_store().root(), "/home/u/.oxvantis");
  env.set("HOME", std::nullopt);
  EXPECT_EQ(module_market::ModuleStore::default_store().root(), "./.oxvantis");
}

TEST(ModuleStore, ClonesShareOneMutexThatPoisons) {
  module_market::ModuleStore store("/nowhere");
  const module_market::ModuleStore clone = store;
  const module_market::ModuleStore separate("/nowhere");
  std::atomic<bool> clone_got_it{false};
  {
    // The optional lets reset() release the guard before the join; joining while it is held would
    // wait forever.
    std::optional<oxv::Result<oxv::Mutex<>::Guard>> held(store.lock());
    ASSERT_TRUE(held->has_value());
    // A store made separately has a mutex of its own.
    EXPECT_TRUE(separate.lock().has_value());
    std::thread waiter([&] {
      auto guard = clone.lock();
      clone_got_it = guard.has_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A waiter that starts late also leaves this false, so a slow machine cannot fail the check.
    EXPECT_FALSE(clone_got_it.load());
    held.reset();
    waiter.join();
  }
  EXPECT_TRUE(clone_got_it.load());

  try {
    auto guard = clone.lock();
    // The guard is destroyed while the exception unwinds, which poisons the mutex; the plain
    // release above did not.
    throw std::runtime_error("writer crashed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(store.lock().error(), "module store lock poisoned");
  EXPECT_TRUE(separate.lock().has_value());
  // The bound is a moment in September 2020 in milliseconds, so a clock counting seconds would
  // fail.
  EXPECT_GT(module_market::now_ms(), 1'600'000'000'000u);
}

}  // namespace
