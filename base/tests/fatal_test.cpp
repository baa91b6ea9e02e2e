#include "base/fatal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(FatalDeathTest, WritesTheWholeMessageAndAborts) {
  // The view is not terminated: only its own characters are written.
  const std::string text = "the cell is broken; and more";
  EXPECT_DEATH(fatal(std::string_view(text).substr(0, 18)), "^fatal: the cell is broken\n$");
}

}  // namespace
}  // namespace base
