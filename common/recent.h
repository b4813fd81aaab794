// The values kept for the few keys used last, for a cache of results that are costly to make again: a
// lookup makes its key the newest, and remembering past the capacity forgets the oldest. Values are
// shared and immutable, so a caller keeps its copy after the entry is forgotten. Thread-safe.
#pragma once
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace oxv {

template <class Value>
class RecentValues {
 public:
  explicit RecentValues(std::size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<const Value> find(const std::string& key) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    return nullptr;
  }

  void remember(std::string key, std::shared_ptr<const Value> value) {
    std::lock_guard lock(mu_);
    entries_.emplace_front(std::move(key), std::move(value));
    if (entries_.size() > capacity_) entries_.pop_back();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<const Value>>> entries_;  // newest first
};

}  // namespace oxv
