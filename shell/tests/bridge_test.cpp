/*
 * Checks the UI state, the text forms of the theme, the confirm dialog record and the local root
 * URL. A fresh UiState must already describe the first starting step, so a reader that comes
 * before any publish gets a valid view. A holder that throws leaves its lock poisoned, and the
 * next access must end the program. The other tests compare plain values.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/status_text.hpp"
#include "shell/tests/shell_test_app.hpp"
#include "shell/theme.hpp"
#include "shell/ui_state.hpp"

namespace zentrel_desktop {
namespace {

namespace core = zentrel_desktop_core;

TEST(UiStateTest, StartsOnTheFirstStartingStepWithEverythingElseEmpty) {
  UiState state;
  EXPECT_EQ(state.snapshot.get(),
            core::status_view(core::phase::Starting{core::StartStep::CheckingBackend}));
  EXPECT_EQ(state.snapshot.get().kind, "starting");
  EXPECT_TRUE(state.snapshot.get().actions.empty());
  EXPECT_FALSE(state.theme.get().has_value());
  EXPECT_FALSE(state.update.get().has_value());
  EXPECT_FALSE(state.tray_status_item.get().has_value());
  EXPECT_TRUE(state.update_items.get().empty());
  EXPECT_FALSE(state.nav->read([](const auto& v) { return v; }).has_value());
}

TEST(UiStateDeathTest, ALockBrokenByAFailingHolderStopsTheProgramWithItsName) {
  struct Case {
    const char* message;
    std::function<void(UiState&)> break_it;
    // Touches the same field as break_it, by a read or by a write; a poisoned lock must stop both.
    std::function<void(UiState&)> take_again;
  };
  const std::vector<Case> cases{
      {"snapshot poisoned",
       [](UiState& s) {
         s.snapshot.with([](StatusView&) -> int { throw std::runtime_error("x"); });
       },
       [](UiState& s) { (void)s.snapshot.get(); }},
      {"theme poisoned",
       [](UiState& s) {
         s.theme.with([](std::optional<Theme>&) -> int { throw std::runtime_error("x"); });
       },
       [](UiState& s) { s.theme.set(Theme::Dark); }},
      {"nav poisoned",
       [](UiState& s) {
         s.nav->read(
             [](const std::optional<std::string>&) -> int { throw std::runtime_error("x"); });
       },
       [](UiState& s) { s.nav->write(std::nullopt); }},
  };
  for (const Case& c : cases) {
    // The state is built inside the death statement, so the broken lock exists only in the child
    // process.
    EXPECT_DEATH(
        {
          UiState state;
          try {
            // The holder's own exception is caught, so the death has to come from the second
            // access; an uncaught throw would end the child too.
            c.break_it(state);
          } catch (const std::runtime_error&) {
          }
          c.take_again(state);
        },
        c.message);
  }
}

TEST(ThemeTest, TextForms) {
  EXPECT_EQ(to_string(Theme::Light), "light");
  EXPECT_EQ(to_string(Theme::Dark), "dark");
  EXPECT_EQ(parse_theme("dark"), Theme::Dark);
  EXPECT_EQ(parse_theme("light"), Theme::Light);
  // Parsing is case sensitive and has no default theme to fall back on.
  EXPECT_EQ(parse_theme("Dark"), std::nullopt);
  EXPECT_EQ(parse_theme(""), std::nullopt);
}

TEST(ConfirmDialogTest, ButtonsFollowTheCancelLabel) {
  const auto one = build_confirm_dialog(
      DialogText{.title = "T", .message = "M", .ok_label = "Got it", .cancel_label = std::nullopt});
  EXPECT_EQ(one.title, "T");
  EXPECT_EQ(one.message, "M");
  EXPECT_EQ(one.ok_label, "Got it");
  EXPECT_FALSE(one.cancel_label.has_value());
  EXPECT_FALSE(one.parent.has_value());
  EXPECT_EQ(one.kind, framework::DialogKind::Info);
  // Compared with the source text instead of literals, so rewording the question does not break
  // this test.
  const auto two = build_confirm_dialog(core::close_confirm_text());
  EXPECT_EQ(two.ok_label, core::close_confirm_text().ok_label);
  EXPECT_EQ(two.cancel_label, core::close_confirm_text().cancel_label);
}

TEST(LocalPageRootTest, IsTheLocalOriginsRoot) {
  EXPECT_EQ(local_page_root().href(), "zentrel-app://localhost/");
  EXPECT_EQ(core::classify_url(local_page_root(), std::nullopt), core::UrlClass::InApp);
}

}  // namespace
}  // namespace zentrel_desktop
