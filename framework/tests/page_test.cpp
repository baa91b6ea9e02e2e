// Built-in pages, page commands under the access check, and the window's
// navigation and new-window hooks, on the real WebKitGTK.

#include <gtest/gtest.h>

#include <atomic>

#include "app.hpp"
#include "test_app.hpp"

namespace framework {
namespace {

using testing::Grant;

constexpr const char* kReportPage = R"(<!doctype html><html><head><script src="report.js"></script></head><body>hi</body></html>)";

std::map<std::string, std::string> pages(std::string script) {
  return {{"/index.html", kReportPage}, {"/report.js", std::move(script)}};
}

// The page script calls these to hand results to the test.
constexpr const char* kReportHelpers = R"js(
function report(value) { return window.zentrelDesktop.core.invoke('report', { value: value }); }
function outcome(command, args) {
  return window.zentrelDesktop.core.invoke(command, args).then(
    function (v) { return { ok: true, value: v }; },
    function (e) { return { ok: false, error: e }; });
}
)js";

struct Fixture {
  testing::TempHome home;
  testing::Reports reports = testing::make_reports();
  std::atomic<int> handled{0};

  InvokeHandler handler() {
    return [this](const AppHandle&, const Invoke& call) -> std::optional<InvokeAnswer> {
      if (call.command == "report") {
        nlohmann::json value = call.args.value("value", nlohmann::json());
        value["__url"] = call.url;
        value["__label"] = call.window.label();
        reports.tx.send(value);
        return invoke_answer::Resolve{nullptr};
      }
      if (call.command == "echo") {
        ++handled;
        return invoke_answer::Resolve{call.args};
      }
      if (call.command == "fail") {
        ++handled;
        return invoke_answer::Reject{"it failed"};
      }
      return std::nullopt;
    };
  }
};

std::vector<Grant> grants_for(const std::string& label, std::vector<std::string> commands) {
  std::vector<Grant> out;
  for (auto& c : commands) {
    out.push_back(Grant{c, label, kLocalOrigin});
  }
  return out;
}

TEST(PageCommands, AdmittedRefusedNotFoundAndRejected) {
  Fixture f;
  const std::string script = std::string(kReportHelpers) + R"js(
Promise.all([
  outcome('echo', { a: [1, 'two'] }),
  outcome('secret', {}),
  outcome('nosuch', {}),
  outcome('fail', {}),
  outcome('plugin:opener|open_url', { url: 'https://example.com/' }),
]).then(function (r) { report({ results: r }); });
)js";
  AppBuilder builder;
  builder.invoke_handler(f.handler());
  auto app = builder.build(testing::test_settings(pages(script), grants_for("main", {"report", "echo", "nosuch", "fail"})));
  ASSERT_TRUE(app.ok()) << app.error().text;
  const int code = testing::run_with(*app, [&](const AppHandle& h) {
    ASSERT_TRUE(h.create_window(testing::window_options("main")).ok());
    auto got = f.reports.next();
    const auto& r = got["results"];
    EXPECT_EQ(r[0], (nlohmann::json{{"ok", true}, {"value", {{"a", {1, "two"}}}}}));
    EXPECT_EQ(r[1], (nlohmann::json{{"ok", false}, {"error", "Command secret not allowed by ACL"}}));
    EXPECT_EQ(r[2], (nlohmann::json{{"ok", false}, {"error", "Command nosuch not found"}}));
    EXPECT_EQ(r[3], (nlohmann::json{{"ok", false}, {"error", "it failed"}}));
    EXPECT_EQ(r[4], (nlohmann::json{{"ok", false}, {"error", "Command plugin:opener|open_url not allowed by ACL"}}));
    EXPECT_EQ(got["__url"], "zentrel-app://localhost/index.html");
    EXPECT_EQ(got["__label"], "main");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(f.handled.load(), 2);
}

}  // namespace
}  // namespace framework
