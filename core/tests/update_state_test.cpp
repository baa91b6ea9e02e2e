/*
 * Tests the updater's state machine, which takes a state and an event and returns the next state
 * with an action to carry out, and the functions that turn a state into a menu item or JSON and
 * decide when a check is due. One parameterized test runs a table of transitions; a second crosses
 * sample states with sample events and expects the pairs outside its own index list to change
 * nothing. Expected values are written out by hand, and the only shared data are constants, so the
 * tests can run in any order.
 */
#include "core/update_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace zentrel_desktop_core {
namespace {

namespace st = update_state;
namespace ev = update_event;
namespace act = update_action;
namespace dlg = update_dialog;

// The table fills rows by position, so the order of the fields matters: the first three describe
// the input, the last two the expected result. The label is a bare pointer, so it must point to
// text that outlives the test run, as a string literal does.
struct Row {
  const char* what;
  UpdateState state;
  UpdateEvent event;
  UpdateState next;
  UpdateAction action;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Row& c, std::ostream* os) { *os << c.what; }

// The user flag decides whether an outcome is announced: in the table the same result gives a
// dialog after a user check and no action after an automatic one.
const UpdateEvent kAutoCheck = ev::Check{.user = false};
const UpdateEvent kUserCheck = ev::Check{.user = true};
const UpdateEvent kFound = ev::CheckResult{check_result::Found{"0.32.0"}};
const UpdateEvent kNothing = ev::CheckResult{check_result::NothingNewer{}};
const UpdateEvent kCheckError = ev::CheckResult{check_result::Error{"offline"}};
const UpdateEvent kInstallOk = ev::InstallResult{install_result::Success{}};
const UpdateEvent kInstallError = ev::InstallResult{install_result::Error{"bad signature"}};

// Pass {} when no version was on offer before the check began. The version rides along in the
// state so that a failed check can return to it: checking("0.31.0", false) followed by an error
// gives Available 0.31.0, while checking({}, false) gives Idle.
st::Checking checking(std::optional<std::string> available, bool user) {
  return {.available = std::move(available), .user = user};
}

// Instantiated tests get the prefix "Listed/" in their suite name, so the plain TEST below that
// uses the same name forms a separate suite.
class UpdateTransitions : public testing::TestWithParam<Row> {};

TEST_P(UpdateTransitions, FollowTheTable) {
  const Row& row = GetParam();
  const UpdateState before = row.state;
  const UpdateTransition got = update_transition(row.state, row.event);
  EXPECT_EQ(got.state, row.next) << row.what;
  EXPECT_EQ(got.action, row.action) << row.what;
  EXPECT_EQ(row.state, before) << row.what << ": the current state is only read";
}

// Versions differ within a row where it matters which one wins: a find replaces 0.31.0 with
// 0.32.0, and a finished download moves from 0.31.0 to the event's 0.31.1. Failed installs keep
// the version held by the state, since the error event carries none.
INSTANTIATE_TEST_SUITE_P(
    Listed, UpdateTransitions,
    testing::Values(
        Row{"idle, automatic check", st::Idle{}, kAutoCheck, checking({}, false), act::Check{}},
        Row{"idle, user check", st::Idle{}, kUserCheck, checking({}, true), act::Check{}},
        Row{"idle, activate", st::Idle{}, ev::Activate{}, checking({}, true), act::Check{}},
        Row{"automatic check upgraded by the user", checking("0.31.0", false), kUserCheck,
            checking("0.31.0", true), act::None{}},
        Row{"user check finds a version", checking({}, true), kFound, st::Available{"0.32.0"},
            act::Dialog{dlg::Available{"0.32.0"}}},
        Row{"automatic check finds a version", checking("0.31.0", false), kFound,
            st::Available{"0.32.0"}, act::None{}},
        Row{"user check finds nothing newer", checking({}, true), kNothing, st::Idle{},
            act::Dialog{dlg::UpToDate{}}},
        Row{"automatic check finds nothing newer: the offer is dropped", checking("0.31.0", false),
            kNothing, st::Idle{}, act::None{}},
        Row{"user check fails while an update was offered", checking("0.31.0", true), kCheckError,
            st::Available{"0.31.0"}, act::Dialog{dlg::CheckFailed{"offline"}}},
        Row{"automatic check fails while an update was offered", checking("0.31.0", false),
            kCheckError, st::Available{"0.31.0"}, act::None{}},
        Row{"check fails with nothing offered", checking({}, false), kCheckError, st::Idle{},
            act::None{}},
        Row{"available, check", st::Available{"0.31.0"}, kAutoCheck, checking("0.31.0", false),
            act::Check{}},
        Row{"failed, user check", st::Failed{"0.31.0"}, kUserCheck, checking("0.31.0", true),
            act::Check{}},
        Row{"available, install", st::Available{"0.31.0"}, ev::Install{}, st::Downloading{"0.31.0"},
            act::Install{}},
        Row{"available, activate", st::Available{"0.31.0"}, ev::Activate{},
            st::Downloading{"0.31.0"}, act::Install{}},
        Row{"failed, install", st::Failed{"0.31.0"}, ev::Install{}, st::Downloading{"0.31.0"},
            act::Install{}},
        Row{"failed, activate", st::Failed{"0.31.0"}, ev::Activate{}, st::Downloading{"0.31.0"},
            act::Install{}},
        Row{"downloaded takes the event's version", st::Downloading{"0.31.0"},
            ev::Downloaded{"0.31.1"}, st::Installing{"0.31.1"}, act::None{}},
        Row{"nothing to install while downloading", st::Downloading{"0.31.0"}, kInstallOk,
            st::Idle{}, act::None{}},
        Row{"install succeeded", st::Installing{"0.31.0"}, kInstallOk, st::Idle{}, act::None{}},
        Row{"download failed", st::Downloading{"0.31.0"}, kInstallError, st::Failed{"0.31.0"},
            act::Dialog{dlg::InstallFailed{"bad signature"}}},
        Row{"install failed", st::Installing{"0.31.1"}, kInstallError, st::Failed{"0.31.1"},
            act::Dialog{dlg::InstallFailed{"bad signature"}}}));

// Every pair the table leaves out changes nothing and asks for nothing.
TEST(UpdateTransitions, UnlistedPairsAreIgnored) {
  // The index pairs below refer to positions in this list and the next, so append new entries at
  // the end; inserting one earlier shifts the meaning of the pairs.
  const std::vector<UpdateState> states = {st::Idle{},
                                           checking({}, false),
                                           checking("0.31.0", true),
                                           st::Available{"0.31.0"},
                                           st::Downloading{"0.31.0"},
                                           st::Installing{"0.31.0"},
                                           st::Failed{"0.31.0"}};
  // The version 9.9.9 occurs in none of the states, so a state that wrongly took it from the event
  // would compare unequal.
  const std::vector<UpdateEvent> events = {
      kAutoCheck, kUserCheck,  ev::Activate{},          ev::Install{}, kFound,
      kNothing,   kCheckError, ev::Downloaded{"9.9.9"}, kInstallOk,    kInstallError};
  // Which pairs the table lists: (state index, event index).
  const std::vector<std::pair<std::size_t, std::size_t>> listed = {
      {0, 0}, {0, 1}, {0, 2},           // idle: checks, activate
      {1, 1}, {1, 4}, {1, 5}, {1, 6},   // automatic check running
      {2, 4}, {2, 5}, {2, 6},           // user check running
      {3, 0}, {3, 1}, {3, 2}, {3, 3},   // available
      {4, 7}, {4, 8}, {4, 9},           // downloading
      {5, 8}, {5, 9},                   // installing
      {6, 0}, {6, 1}, {6, 2}, {6, 3}};  // failed
  for (std::size_t s = 0; s < states.size(); ++s) {
    for (std::size_t e = 0; e < events.size(); ++e) {
      // Of 7 × 10 = 70 pairs, 23 are listed and skipped, which leaves 47 to check. Among those is
      // {1, 2}: activating during an automatic check does not turn it into a user check, unlike
      // {1, 1}.
      if (std::find(listed.begin(), listed.end(), std::pair{s, e}) != listed.end()) {
        continue;
      }
      const UpdateTransition got = update_transition(states[s], events[e]);
      EXPECT_EQ(got.state, states[s]) << "state " << s << " event " << e;
      EXPECT_EQ(got.action, UpdateAction{act::None{}}) << "state " << s << " event " << e;
    }
  }
}

// The item is enabled just in the states where Activate has an effect: idle starts a check,
// available and failed start an install. In the disabled ones the transition tests expect Activate
// to be ignored.
TEST(UpdateMenuItem, TextAndEnabledPerState) {
  const std::vector<std::pair<UpdateState, UpdateMenuItem>> cases = {
      {st::Idle{}, {"Check for updates\u2026", true}},
      {checking("0.31.0", true), {"Checking for updates\u2026", false}},
      {st::Available{"0.31.0"}, {"Update available \u2014 v0.31.0", true}},
      {st::Downloading{"0.31.0"}, {"Downloading v0.31.0\u2026", false}},
      {st::Installing{"0.31.0"}, {"Installing v0.31.0\u2026", false}},
      {st::Failed{"0.31.0"}, {"Update to v0.31.0 failed \u2014 retry", true}},
  };
  for (const auto& [state, item] : cases) {
    EXPECT_EQ(update_menu_item(state), item) << item.text;
  }
}

// A version already on offer is still reported as available during a new check, so the offer does
// not vanish meanwhile. Downloading and installing give the same answer, without a version. The
// last case puts quotes and a backslash into the version to prove that they are escaped.
TEST(UpdateStatus, WhatTheWebUiIsToldAndItsJson) {
  const std::vector<std::pair<UpdateState, std::string>> cases = {
      {st::Idle{}, "null"},
      {checking({}, true), "null"},
      {checking("0.31.0", false), R"({"state":"available","version":"0.31.0"})"},
      {st::Available{"0.31.0"}, R"({"state":"available","version":"0.31.0"})"},
      {st::Downloading{"0.31.0"}, R"({"state":"installing"})"},
      {st::Installing{"0.31.0"}, R"({"state":"installing"})"},
      {st::Failed{"0.31.0"}, R"({"state":"failed","version":"0.31.0"})"},
      {st::Available{"1.0.0-\"rc\"\\"}, R"({"state":"available","version":"1.0.0-\"rc\"\\"})"},
  };
  for (const auto& [state, json] : cases) {
    EXPECT_EQ(to_json(to_update_status(state)), json);
  }
}

// The limit is 86,400 whole seconds: 86,399.9 s counts as 86,399 and is not yet due. A negative
// difference is due however small, so the sign must not be lost in rounding: cut toward zero, -1
// ms would become 0 s and look like no time passed.
TEST(CheckDue, AfterADayInWholeSecondsOrWhenTheClockWentBack) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A fixed starting point keeps the result independent of the clock of the machine running the
  // test.
  const std::chrono::system_clock::time_point last{seconds(1'700'000'000)};
  const std::vector<std::pair<std::chrono::system_clock::duration, bool>> cases = {
      {seconds(0), false},
      {seconds(3600), false},
      {milliseconds(86'399'900), false},
      {seconds(86'400), true},
      {seconds(86'401), true},
      {seconds(10 * 86'400), true},
      {milliseconds(-1), true},
      {std::chrono::nanoseconds(-1), true},
      {seconds(-86'400), true},
  };
  for (const auto& [elapsed, due] : cases) {
    // The message rounds toward zero, so a failure of the -1 ns case also prints "0 ms", just like
    // the case of no elapsed time.
    EXPECT_EQ(check_due(last, last + elapsed), due)
        << std::chrono::duration_cast<milliseconds>(elapsed).count() << " ms";
  }
}

}  // namespace
}  // namespace zentrel_desktop_core
