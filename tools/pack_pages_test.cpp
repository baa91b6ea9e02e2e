#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pack_pages.hpp"

namespace pack_pages {
namespace {
TEST(Placeholder, Builds) {}
}  // namespace
}  // namespace pack_pages
