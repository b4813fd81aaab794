// The one-shot hand-over between a broker's resolve (on an IPC thread) and the tool call parked in the
// broker (on a run's thread): the approval, question and design checkpoint brokers each keep the sending
// ends of their open requests and the asking thread waits on the receiving end in short slices.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string_view>
#include <mutex>
#include <optional>
#include <utility>

#include "common/result.h"
#include "common/runtime.h"

namespace agent {

template <class T>
class AnswerSlot {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  using RecvError = oxv::runtime::RecvError;

  // Delivers at most one value. Dropping a sender that never sent closes the slot.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { drop(); }

    // False when the receiver is gone (the value is dropped) or a value was already sent.
    bool send(T value) {
      if (!state_) return false;
      bool accepted = false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_gone && !state_->value) {
          state_->value.emplace(std::move(value));
          accepted = true;
        }
        state_->sender_gone = true;
      }
      state_->changed.notify_all();
      state_.reset();
      return accepted;
    }

   private:
    void drop() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->changed.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The value, RecvError::timed_out when none came in time, RecvError::closed when the sender is gone
    // without sending.
    oxv::Result<T, RecvError> recv_for(std::chrono::milliseconds timeout) {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_for(lock, timeout, [&] { return state_->value.has_value() || state_->sender_gone; });
      return take(lock);
    }

    // Waits without limit; only for a receiver whose sender is known to be sending or gone already.
    oxv::Result<T, RecvError> recv() {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return state_->value.has_value() || state_->sender_gone; });
      return take(lock);
    }

    // From now on a send is refused.
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }

   private:
    oxv::Result<T, RecvError> take(std::unique_lock<std::mutex>&) {
      if (state_->value) {
        T out = std::move(*state_->value);
        state_->value.reset();
        return out;
      }
      if (state_->sender_gone) return std::unexpected(RecvError::closed);
      return std::unexpected(RecvError::timed_out);
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

// Takes the sending end of an open request out of a broker's table, under the table's lock; none for an
// unknown or already settled id.
template <class Table>
std::optional<typename Table::mapped_type> take_pending_sender(std::mutex& mutex, Table& pending, std::string_view id) {
  std::lock_guard lock(mutex);
  auto it = pending.find(id);
  if (it == pending.end()) return std::nullopt;
  std::optional<typename Table::mapped_type> sender(std::move(it->second));
  pending.erase(it);
  return sender;
}

}  // namespace agent
