/*
 * Checks ZD_TRY_ASSIGN, which takes the value out of a Result or returns its error from the
 * enclosing function. Small helper functions use the macro because that early return needs a
 * function of its own to leave. The tests then look at what the helper returned, how often the
 * input was evaluated, and which object a pointer ended up owning.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using base::Error;
using base::ErrorKind;
using base::Result;

// Two uses in one scope: one declares its variable, one assigns an existing
// one. Each input is counted as it is evaluated.
Result<int> sum(const Result<int>& first, const Result<int>& second, int& evaluations) {
  // The count rises inside the macro's argument, so a macro that expanded its argument twice would
  // show up as a count that is too high.
  auto counted = [&](const Result<int>& input) {
    ++evaluations;
    return input;
  };
  ZD_TRY_ASSIGN(const int total, counted(first));
  int more = 0;
  ZD_TRY_ASSIGN(more, counted(second));
  return total + more;
}

TEST(TryAssign, GivesTheValuesOrTheFirstErrorAndEvaluatesEachInputOnce) {
  const Error missing = base::make_error("missing", ErrorKind::NotFound);
  const Error refused = base::make_error("refused", ErrorKind::PermissionDenied);
  struct Case {
    Result<int> first;
    Result<int> second;
    Result<int> expected;
    int evaluations;
  };
  // An error in the first input must stop sum before the second is evaluated, hence a count of 1
  // in those rows, even when the second holds an error too.
  const Case cases[] = {
      {.first = 2, .second = 3, .expected = 5, .evaluations = 2},
      {.first = missing, .second = 3, .expected = missing, .evaluations = 1},
      {.first = 2, .second = refused, .expected = refused, .evaluations = 2},
      {.first = missing, .second = refused, .expected = missing, .evaluations = 1},
  };
  for (const Case& c : cases) {
    int evaluations = 0;
    const Result<int> got = sum(c.first, c.second, evaluations);
    EXPECT_EQ(evaluations, c.evaluations);
    ASSERT_EQ(got.ok(), c.expected.ok());
    if (got.ok()) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

Result<std::unique_ptr<int>> incremented(Result<std::unique_ptr<int>> input) {
  ZD_TRY_ASSIGN(auto box, std::move(input));
  ++*box;
  return box;
}

TEST(TryAssign, MovesAMoveOnlyValueIntoANewVariable) {
  auto box = std::make_unique<int>(41);
  // The raw address is noted before the move. Finding it again in the result shows that the same
  // int travelled through, incremented in place from 41 to 42.
  const int* held = box.get();
  auto got = incremented(std::move(box));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), held);
  EXPECT_EQ(**got, 42);

  auto failed = incremented(base::make_error("no box", ErrorKind::InvalidData));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), base::make_error("no box", ErrorKind::InvalidData));
}

Result<void> store(Result<std::unique_ptr<int>> input, std::unique_ptr<int>& out) {
  ZD_TRY_ASSIGN(out, std::move(input));
  return base::ok();
}

TEST(TryAssign, MovesIntoAnExistingVariableOnlyOnSuccess) {
  auto before = std::make_unique<int>(1);
  const int* kept = before.get();
  std::unique_ptr<int> out = std::move(before);

  auto failed = store(base::make_error("late", ErrorKind::TimedOut), out);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), base::make_error("late", ErrorKind::TimedOut));
  // On an error the macro returns before it assigns, so out still owns the int it had before the
  // call.
  EXPECT_EQ(out.get(), kept);

  auto fresh = std::make_unique<int>(2);
  const int* moved = fresh.get();
  ASSERT_TRUE(store(std::move(fresh), out).ok());
  EXPECT_EQ(out.get(), moved);
}

}  // namespace
