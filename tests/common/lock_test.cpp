/*
 * Checks when a lock that owns its data refuses callers after an exception. Tests throw while a
 * guard is alive, catch outside its scope, then look at the poison flag, the error text and the
 * data. Checked locking returns either a guard or an error, so a successful result is dereferenced
 * twice: once for the result, once for the guard.
 */
#include "common/lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(Mutex, SerialisesHoldersOfTheData) {
  oxv::Mutex<long> counter("counter", 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&counter] {
      for (int k = 0; k < 5000; ++k) {
        auto guard = counter.lock();
        ASSERT_TRUE(guard.has_value());
        **guard += 1;
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads times 5000 increments gives 40000; a lost update would leave less. The temporary
  // guard lives until this statement ends.
  EXPECT_EQ(**counter.lock(), 40000);
  EXPECT_FALSE(counter.is_poisoned());
}

TEST(Mutex, ThrowThroughAGuardPoisons) {
  oxv::Mutex<std::vector<int>> store("module store");
  try {
    auto guard = store.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->push_back(1);
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(store.is_poisoned());
  auto again = store.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "module store lock poisoned");
  // The failed attempt released the lock, and recovery still reaches the data.
  auto recovered = store.lock_ignoring_poison();
  // Poisoning rolls nothing back: the element pushed before the throw is still there.
  EXPECT_EQ(recovered->size(), 1u);
}

TEST(Mutex, ThrowInAnotherThreadPoisons) {
  oxv::Mutex<int> state("orchestrator", 7);
  std::thread worker([&state] {
    try {
      // A guard taken through the recovery call poisons as well when an exception unwinds it.
      auto guard = state.lock_ignoring_poison();
      *guard = 8;
      throw std::logic_error("worker failed");
    } catch (const std::logic_error&) {
    }
  });
  worker.join();
  auto guard = state.lock();
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), "orchestrator lock poisoned");
}

// A guard taken inside a destructor while another exception unwinds the stack.
struct LockTestTakesLockWhileUnwinding {
  oxv::Mutex<int>* m;
  ~LockTestTakesLockWhileUnwinding() {
    auto guard = m->lock();
    if (guard) **guard += 1;
  }
};

TEST(Mutex, OnlyAThrowThatLeavesTheGuardedScopePoisons) {
  oxv::Mutex<int> m("quiet", 0);
  {
    auto guard = m.lock();
    ASSERT_TRUE(guard.has_value());
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(m.is_poisoned());

  try {
    // The guard is both taken and released during unwinding, so merely having an exception in
    // flight must not count as a failure of its scope. The final value, 1, proves the destructor
    // did get the lock.
    LockTestTakesLockWhileUnwinding taker{&m};
    throw std::runtime_error("began before the guard");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 1);
}

TEST(RwLock, OnlyAnUnwoundWriterPoisons) {
  oxv::RwLock<std::string> registry("tool registry", "v1");
  try {
    auto reader = registry.read();
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(**reader, "v1");
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(registry.is_poisoned());

  std::thread writer([&registry] {
    try {
      auto guard = registry.write();
      ASSERT_TRUE(guard.has_value());
      **guard = "v2-partial";
      throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
  });
  writer.join();
  // A poisoned writer blocks later readers and writers alike, as the data may be half changed.
  EXPECT_EQ(registry.read().error(), "tool registry lock poisoned");
  EXPECT_EQ(registry.write().error(), "tool registry lock poisoned");
  *registry.write_ignoring_poison() = "repaired";
  EXPECT_EQ(*registry.read_ignoring_poison(), "repaired");
}

}  // namespace
