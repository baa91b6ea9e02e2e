// What the tests of the process toolbox share on both platforms: waiting for
// a child's end, and a guard that ends and reaps a child however a test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/sys.hpp"
#include "tests/support/helpers.hpp"

namespace zentrel_desktop_core::test_support {

// Waits for the child to end (or for the wait to fail) and returns its last status.
inline WaitStatus wait_for_end(ChildProcess& child) {
  WaitStatus status = StillRunning{};
  zd_test::eventually([&] {
    auto polled = child.try_wait();
    if (polled.ok()) {
      status = polled.value();
    }
    return !polled.ok() || std::holds_alternative<ExitedWith>(status);
  });
  return status;
}

// Ends and reaps the child however the test ends.
class ChildGuard {
 public:
  explicit ChildGuard(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (child_) {
      child_->kill();
      wait_for_end(*child_);
    }
  }
  ChildProcess& operator*() const { return *child_; }
  ChildProcess* operator->() const { return child_.get(); }

 private:
  std::unique_ptr<ChildProcess> child_;
};

// Starts `program` as a sidecar with its outputs in `log`; a failure fails the test.
inline ChildGuard spawn_child(const Sys& sys, const std::filesystem::path& program,
                              std::vector<std::string> args, const std::filesystem::path& log) {
  auto child = sys.spawn_sidecar({.program = program, .args = std::move(args), .log_path = log});
  if (!child.ok()) {
    ADD_FAILURE() << "spawn failed: " << child.error().text;
    return ChildGuard(nullptr);
  }
  return ChildGuard(std::move(child).value());
}

}  // namespace zentrel_desktop_core::test_support
