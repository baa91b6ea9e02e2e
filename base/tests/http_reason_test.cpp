/*
 * Checks that the status lookup returns a phrase for the known codes and an empty optional for the
 * numbers around and between them, negative ones included.
 */
#include "base/http_reason.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace base {
namespace {

TEST(HttpReasonPhrase, KnownCodesHaveTheirPhraseAndGapsHaveNone) {
  struct Case {
    int status;
    std::optional<std::string_view> phrase;
  };
  // 99 and 512 lie just outside the known range, 104 and 306 in gaps within it.
  const Case cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {203, "Non Authoritative Information"},
      {418, "I'm a teapot"},
      {511, "Network Authentication Required"},
      {99, std::nullopt},
      {104, std::nullopt},
      {306, std::nullopt},
      {512, std::nullopt},
      {0, std::nullopt},
      {-200, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_reason_phrase(c.status), c.phrase) << c.status;
  }
}

}  // namespace
}  // namespace base
