#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/fatal.hpp"

namespace zentrel_desktop {

// A value behind a mutex that breaks when a holder fails (throws) while it
// holds it; every later attempt to take it is a fatal error naming the lock.
template <class T>
class Locked {
 public:
  Locked(std::string_view broken_message, T value)
      : broken_message_(broken_message), value_(std::move(value)) {}

  // Runs `work` on the value under the lock and returns its result.
  template <class F>
  auto with(F&& work) {
    std::unique_lock lock(mutex_);
    if (broken_) {
      base::fatal(broken_message_);
    }
    try {
      return std::forward<F>(work)(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  T get() {
    return with([](const T& value) { return value; });
  }
  void set(T value) {
    with([&](T& stored) { stored = std::move(value); });
  }

 private:
  std::string_view broken_message_;
  std::mutex mutex_;
  bool broken_ = false;
  T value_;
};

// The same for a reader-writer lock.
template <class T>
class SharedLocked {
 public:
  SharedLocked(std::string_view broken_message, T value)
      : broken_message_(broken_message), value_(std::move(value)) {}

  template <class F>
  auto read(F&& work) {
    std::shared_lock lock(mutex_);
    check();
    try {
      return std::forward<F>(work)(std::as_const(value_));
    } catch (...) {
      broken_.store(true);
      throw;
    }
  }

  void write(T value) {
    std::unique_lock lock(mutex_);
    check();
    value_ = std::move(value);
  }

 private:
  void check() const {
    if (broken_.load()) {
      base::fatal(broken_message_);
    }
  }
  std::string_view broken_message_;
  std::shared_mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace zentrel_desktop
