// The registry of shared values that the application registers once at start-up and that commands and
// handlers look up by type. At most one value per exact type (a std::shared_ptr<T> and a T are different
// keys, as are differently locked forms); values live until the process ends.
#pragma once
#include <any>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace platform {

class StateRegistry {
 public:
  // Registers `value` under its exact type. A second value of a type already registered is a
  // programming fault: it throws std::logic_error, which ends start-up as a crash.
  template <class T>
  void manage(T value) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) throw std::logic_error(std::string("state already managed for type ") + typeid(T).name());
    it->second = std::make_shared<T>(std::move(value));
    order_.push_back(std::type_index(typeid(T)));
  }

  // The value registered under exactly T, or nullptr.
  template <class T>
  T* try_get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(&it->second)->get();
  }

  // How many values are registered, and their types in registration order.
  size_t size() const {
    std::shared_lock lock(mutex_);
    return order_.size();
  }
  std::vector<std::type_index> registration_order() const {
    std::shared_lock lock(mutex_);
    return order_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::type_index, std::any> values_;
  std::vector<std::type_index> order_;
};

}  // namespace platform
