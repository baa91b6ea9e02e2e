#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

namespace framework {

// Application state kept by type: at most one value per type, registered and
// read from any thread. A value is shared, so whoever reads it keeps it alive;
// values that change after registration bring their own locks.
class StateStore {
 public:
  // Registers the value unless one of the same type exists; returns whether
  // it was stored (the first registration wins).
  template <class T>
  bool manage(T value) {
    std::scoped_lock lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (inserted) {
      it->second = std::make_shared<T>(std::move(value));
    }
    return inserted;
  }

  // The registered value of type T, or null before its registration.
  template <class T>
  std::shared_ptr<T> get() const {
    std::scoped_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) {
      return nullptr;
    }
    return std::static_pointer_cast<T>(it->second);
  }

  // Drops every value; the application does this during its clean-up.
  void clear() {
    std::map<std::type_index, std::shared_ptr<void>> dropped;
    {
      std::scoped_lock lock(mutex_);
      dropped.swap(values_);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace framework
