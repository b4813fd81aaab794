// Locks that own the data they guard and remember a holder that an exception unwound, so later callers
// get "<name> lock poisoned" instead of data that may have been left half-changed. Every process-wide
// service keeps its state behind one of these ("module store", "orchestrator", ...).
#pragma once
#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "common/result.h"

namespace oxv {

namespace lock_detail {

// The name of a lock and whether it is poisoned.
class PoisonState {
 public:
  explicit PoisonState(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }
  // "<name> lock poisoned"
  std::string poisoned_error() const;

 private:
  std::string name_;
  std::atomic<bool> poisoned_{false};
};

// Part of a guard: poisons its lock when the guard ends while more exceptions are in flight than when it
// was taken. Comparing counts, rather than asking whether any exception is in flight, keeps a guard
// taken inside a destructor during unwinding from poisoning on an exception that began before it.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(PoisonState* state) : state_(state), in_flight_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(PoisonOnUnwind&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), in_flight_(other.in_flight_) {}
  PoisonOnUnwind& operator=(PoisonOnUnwind&&) = delete;
  ~PoisonOnUnwind() {
    if (state_ != nullptr && std::uncaught_exceptions() > in_flight_) state_->poison();
  }

 private:
  PoisonState* state_;
  int in_flight_;
};

}  // namespace lock_detail

// A mutex that owns a T. Mutex<> guards no data (a lock that only serialises work).
template <class T = std::monostate>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex& m) : lock_(m.mutex_), value_(&m.value_), poison_(&m.state_) {}
    // Declared after the lock so that it ends first: the poison mark is set before the next holder
    // can take the lock.
    std::unique_lock<std::mutex> lock_;
    T* value_;
    lock_detail::PoisonOnUnwind poison_;
  };

  template <class... Args>
  explicit Mutex(std::string name, Args&&... args)
      : state_(std::move(name)), value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock; "<name> lock poisoned" when a holder was unwound by an exception.
  Result<Guard> lock() {
    Guard guard(*this);
    if (state_.poisoned()) return fail(state_.poisoned_error());
    return Result<Guard>(std::move(guard));
  }

  // Waits for the lock whatever its poison, for the callers that repair or replace the data.
  Guard lock_ignoring_poison() { return Guard(*this); }

  bool is_poisoned() const { return state_.poisoned(); }
  const std::string& name() const { return state_.name(); }

 private:
  lock_detail::PoisonState state_;
  std::mutex mutex_;
  T value_;
};

// A read-write lock that owns a T: many readers or one writer. Only a writer that is unwound poisons
// it; a reader cannot have changed the data.
template <class T = std::monostate>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) = delete;
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock& l) : lock_(l.mutex_), value_(&l.value_) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&&) = delete;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock& l) : lock_(l.mutex_), value_(&l.value_), poison_(&l.state_) {}
    // Ends before the lock, as in Mutex::Guard.
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
    lock_detail::PoisonOnUnwind poison_;
  };

  template <class... Args>
  explicit RwLock(std::string name, Args&&... args)
      : state_(std::move(name)), value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared access; "<name> lock poisoned" when a writer was unwound by an exception.
  Result<ReadGuard> read() {
    ReadGuard guard(*this);
    if (state_.poisoned()) return fail(state_.poisoned_error());
    return Result<ReadGuard>(std::move(guard));
  }

  // Exclusive access; "<name> lock poisoned" when a writer was unwound by an exception.
  Result<WriteGuard> write() {
    WriteGuard guard(*this);
    if (state_.poisoned()) return fail(state_.poisoned_error());
    return Result<WriteGuard>(std::move(guard));
  }

  // Access whatever the poison, for the callers that repair or replace the data.
  ReadGuard read_ignoring_poison() { return ReadGuard(*this); }
  WriteGuard write_ignoring_poison() { return WriteGuard(*this); }

  bool is_poisoned() const { return state_.poisoned(); }
  const std::string& name() const { return state_.name(); }

 private:
  lock_detail::PoisonState state_;
  std::shared_mutex mutex_;
  T value_;
};

}  // namespace oxv
