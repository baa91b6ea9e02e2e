/*
 * Checks that phases holding the same alternative still compare unequal when the data inside them
 * differs.
 */
#include "core/vocabulary.hpp"

#include <gtest/gtest.h>

namespace zentrel_desktop_core {
namespace {

TEST(Vocabulary, PhasesWithDifferentDataDiffer) {
  // An absent exit code must stay distinct from an exit code of 0.
  Phase killed = phase::Failed{fail::StoppedUnexpectedly{.log_tail = "", .exit_code = {}}};
  Phase exit0 = phase::Failed{fail::StoppedUnexpectedly{.log_tail = "", .exit_code = 0}};
  EXPECT_NE(killed, exit0);
  EXPECT_EQ(killed, killed);
  EXPECT_NE(Phase{phase::Ready{WebTarget{}}}, Phase{phase::Ready{WebTarget{.token = "t"}}});
  EXPECT_NE(Phase{phase::Starting{StartStep::Stopping}}, Phase{phase::Starting{}});
}

}  // namespace
}  // namespace zentrel_desktop_core
