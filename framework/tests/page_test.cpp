// Built-in pages, page commands under the access check, and the window's
// navigation and new-window hooks, on the real WebKitGTK.

#include <gtest/gtest.h>

#include <atomic>

#include "framework/app.hpp"
#include "framework/tests/test_app.hpp"

namespace framework {
namespace {

using test_support::Grant;

// The script comes from its own file because the pages' policy blocks inline scripts.
constexpr const char* kReportPage =
    R"(<!doctype html><html><head><script src="report.js"></script></head><body>hi</body></html>)";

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

// Carries what a test and its page share: page results go through the channel, and handled counts
// the calls that got past the access check. The handler keeps a pointer to the fixture, so the
// fixture is declared before the application and outlives it.
struct Fixture {
  test_support::TempHome home;
  test_support::Reports reports = test_support::make_reports();
  std::atomic<int> handled{0};

  InvokeHandler handler() {
    return [this](const AppHandle&, const Invoke& call) -> std::optional<InvokeAnswer> {
      if (call.command == "report") {
        // A missing value becomes null, which turns into an object when the first key is set. A
        // page may therefore report an object or nothing, but not a bare string or number.
        nlohmann::json value = call.args.value("value", nlohmann::json());
        value["__url"] = call.url;
        value["__label"] = call.window.label();
        reports.tx.send(value);
        return invoke_answer::Resolve{nullptr};
      }
      if (call.command == "echo") {
        // Only echo and fail are counted. Reports are left out, so a test can expect a count of 0
        // and still receive its results.
        ++handled;
        return invoke_answer::Resolve{call.args};
      }
      if (call.command == "fail") {
        ++handled;
        return invoke_answer::Reject{"it failed"};
      }
      // No answer means that the command is unknown here, and the page then gets the "not found"
      // error.
      return std::nullopt;
    };
  }
};

// Each command gets its own grant, tied to one window label and to the application's local origin.
std::vector<Grant> grants_for(const std::string& label, std::vector<std::string> commands) {
  std::vector<Grant> out;
  for (auto& c : commands) {
    out.push_back(Grant{c, label, kLocalOrigin});
  }
  return out;
}

TEST(PageCommands, AdmittedRefusedNotFoundAndRejected) {
  // The five calls take different paths. "echo" and "fail" are granted and handled, "nosuch" is
  // granted but no handler knows it, and "secret" and the opener command have no grant.
  // Promise.all keeps the results in the order of the calls, so r[0] to r[4] match the script.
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
  auto app = builder.build(test_support::test_settings(
      pages(script), grants_for("main", {"report", "echo", "nosuch", "fail"})));
  ASSERT_TRUE(app.ok()) << app.error().text;
  const int code = test_support::run_with(*app, [&](const AppHandle& h) {
    ASSERT_TRUE(h.create_window(test_support::window_options("main")).ok());
    auto got = f.reports.next();
    const auto& r = got["results"];
    // A brace list of pairs that start with a string becomes a JSON object, and other lists become
    // arrays, so {1, "two"} stands for the array the page sent.
    EXPECT_EQ(r[0], (nlohmann::json{{"ok", true}, {"value", {{"a", {1, "two"}}}}}));
    EXPECT_EQ(r[1],
              (nlohmann::json{{"ok", false}, {"error", "Command secret not allowed by ACL"}}));
    EXPECT_EQ(r[2], (nlohmann::json{{"ok", false}, {"error", "Command nosuch not found"}}));
    EXPECT_EQ(r[3], (nlohmann::json{{"ok", false}, {"error", "it failed"}}));
    EXPECT_EQ(r[4],
              (nlohmann::json{{"ok", false},
                              {"error", "Command plugin:opener|open_url not allowed by ACL"}}));
    EXPECT_EQ(got["__url"], "zentrel-app://localhost/index.html");
    EXPECT_EQ(got["__label"], "main");
  });
  EXPECT_EQ(code, 0);
  // The two are "echo" and "fail". A higher count would mean that the handler ran more often than
  // the page's calls allow.
  EXPECT_EQ(f.handled.load(), 2);
}

TEST(PageCommands, SubFramesCannotReachTheShell) {
  Fixture f;
  auto p = pages(std::string(kReportHelpers) + R"js(
window.addEventListener('message', function (e) { report({ frame: e.data }); });
)js");
  // The outer page loads the helpers and waits for the frame's message, since the frame cannot
  // report by itself.
  p["/index.html"] = R"(<!doctype html><html><head><script src="report.js"></script></head>
<body><iframe src="frame.html"></iframe></body></html>)";
  p["/frame.html"] =
      R"(<!doctype html><html><head><script src="frame.js"></script></head><body>f</body></html>)";
  // The frame looks for both ways to the shell and also fires the invoke event by hand. The 300 ms
  // before it answers give a call that slipped through time to reach the handler.
  p["/frame.js"] = R"js(
var seen = {
  api: typeof window.zentrelDesktop,
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zentrelDesktop)
};
document.dispatchEvent(new CustomEvent('zentrel-desktop:invoke',
  { detail: JSON.stringify({ id: 1, command: 'echo', args: {} }) }));
setTimeout(function () { parent.postMessage(seen, '*'); }, 300);
)js";
  AppBuilder builder;
  builder.invoke_handler(f.handler());
  // The window "main" is granted "echo", so a count of 0 at the end shows that the frame was kept
  // out and not that a grant was missing.
  auto app = builder.build(test_support::test_settings(p, grants_for("main", {"report", "echo"})));
  ASSERT_TRUE(app.ok()) << app.error().text;
  test_support::run_with(*app, [&](const AppHandle& h) {
    ASSERT_TRUE(h.create_window(test_support::window_options("main")).ok());
    auto got = f.reports.next();
    EXPECT_EQ(got["frame"]["api"], "undefined");
    EXPECT_EQ(got["frame"]["handler"], "undefined");
  });
  EXPECT_EQ(f.handled.load(), 0);
}

// A page that starts a navigation to a more privileged page and calls at
// once is still judged by its own address.
TEST(PageCommands, CallsAreJudgedByTheDocumentThatMakesThemNotByWhereTheWindowIsHeaded) {
  // The starting page asks for "echo" again and again while it is being left. That command is
  // granted to index.html alone, so a single call judged by the target's address would be admitted
  // and counted.
  Fixture f;
  auto p = pages(std::string(kReportHelpers) + R"js(
if (location.pathname === '/plain.html') {
  location.href = 'index.html';
  setInterval(function () { window.zentrelDesktop.core.invoke('echo', {}); }, 0);
} else {
  report({ arrived: location.pathname });
}
)js");
  p["/plain.html"] = kReportPage;
  AppBuilder builder;
  builder.invoke_handler(f.handler());
  auto app = builder.build(test_support::test_settings(
      p, {Grant{"report", "main", kLocalOrigin},
          Grant{"echo", "main", "zentrel-app://localhost/index.html"}}));
  ASSERT_TRUE(app.ok()) << app.error().text;
  test_support::run_with(*app, [&](const AppHandle& h) {
    ASSERT_TRUE(h.create_window(test_support::window_options("main", "plain.html")).ok());
    // The report from index.html shows that the navigation is complete, so the calls made on the
    // way have had their chance to be misjudged.
    EXPECT_EQ(f.reports.next()["arrived"], "/index.html");
  });
  EXPECT_EQ(f.handled.load(), 0);
}

// The application itself loads a page while the old one floods calls: the
// view already reports the new address, but every call of the old document
// is still judged by that document, in both directions.
TEST(PageCommands, WhileTheApplicationNavigatesTheOldDocumentKeepsItsOwnOrigin) {
  // Each document marks its calls with its own path and sends twenty per timer tick, so that some
  // are under way at the moment the page changes.
  Fixture f;
  auto p = pages(std::string(kReportHelpers) + R"js(
function flood(command, marker) {
  setInterval(function () {
    for (var i = 0; i < 20; ++i) {
      window.zentrelDesktop.core.invoke(command, { from: marker }).catch(function () {});
    }
  }, 0);
}
if (location.pathname === '/plain.html') {
  flood('echo', '/plain.html');
} else {
  flood('echo', '/index.html');
}
report({ arrived: location.pathname });
)js");
  p["/plain.html"] = kReportPage;
  AppBuilder builder;
  // Wraps the fixture's handler: "echo" is answered here and everything else goes on to the inner
  // one. In this test handled counts mismatches, not calls, which is why 0 is expected at the end.
  builder.invoke_handler(
      [&f, inner = f.handler()](const AppHandle& h,
                                const Invoke& call) -> std::optional<InvokeAnswer> {
        if (call.command == "echo") {
          const std::string from = call.args.value("from", "");
          // A call marked "/plain.html" that arrives with the address of index.html counts as a
          // mismatch. A call without a marker would go unnoticed, because an empty string is found
          // in every address.
          if (call.url.find(from) == std::string::npos) {
            ++f.handled;
          }
          return invoke_answer::Resolve{call.args};
        }
        return inner(h, call);
      });
  // echo is granted to both pages but each call names the page it came
  // from; the handler counts calls judged under another page's address.
  auto app = builder.build(test_support::test_settings(
      p, {Grant{"report", "main", kLocalOrigin}, Grant{"echo", "main", kLocalOrigin}}));
  ASSERT_TRUE(app.ok()) << app.error().text;
  test_support::run_with(*app, [&](const AppHandle& h) {
    auto window = h.create_window(test_support::window_options("main", "plain.html"));
    ASSERT_TRUE(window.ok());
    EXPECT_EQ(f.reports.next()["arrived"], "/plain.html");
    // Three rounds cover both directions. The pause before each navigation lets the flood build
    // up, and the report after it makes sure that the new document is running before the next
    // step.
    for (int round = 0; round < 3; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(window->navigate("zentrel-app://localhost/index.html").ok());
      EXPECT_EQ(f.reports.next()["arrived"], "/index.html");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(window->navigate("zentrel-app://localhost/plain.html").ok());
      EXPECT_EQ(f.reports.next()["arrived"], "/plain.html");
    }
  });
  EXPECT_EQ(f.handled.load(), 0);
}

TEST(PageCommands, ApiAndInitScriptPropertiesCannotBeOverwritten) {
  Fixture f;
  // The script keeps the original function first, so that it can compare it afterwards. Each
  // attempt has its own try, so one that throws does not skip the rest.
  auto p = pages(std::string(kReportHelpers) + R"js(
var invoke = window.zentrelDesktop.core.invoke;
try { window.zentrelShell = 'web'; } catch (e) {}
try { delete window.zentrelShell; } catch (e) {}
try { window.zentrelDesktop = null; } catch (e) {}
try { window.zentrelDesktop.core = null; } catch (e) {}
try { window.zentrelDesktop.core.invoke = null; } catch (e) {}
try { window.zentrelDesktop.opener = null; } catch (e) {}
report({
  shell: window.zentrelShell,
  enumerable: Object.keys(window).indexOf('zentrelShell') >= 0,
  same: window.zentrelDesktop.core.invoke === invoke,
  namespaces: Object.keys(window.zentrelDesktop)
});
)js");
  AppBuilder builder;
  builder.invoke_handler(f.handler());
  auto app = builder.build(test_support::test_settings(p, grants_for("main", {"report"})));
  ASSERT_TRUE(app.ok()) << app.error().text;
  test_support::run_with(*app, [&](const AppHandle& h) {
    auto options = test_support::window_options("main");
    // A property defined without flags is neither writable, deletable nor enumerable. That is why
    // the page's assignment and delete have no effect and the name is missing from Object.keys.
    options.init_scripts = {"Object.defineProperty(window,'zentrelShell',{value:'desktop'});"};
    ASSERT_TRUE(h.create_window(options).ok());
    auto got = f.reports.next();
    EXPECT_EQ(got["shell"], "desktop");
    EXPECT_EQ(got["enumerable"], false);
    EXPECT_EQ(got["same"], true);
    // The comparison is exact, order included, so a namespace added to the page interface has to
    // be added here as well.
    EXPECT_EQ(got["namespaces"], (nlohmann::json{"core", "dialog", "log", "notification", "opener",
                                                 "updater", "windowState"}));
  });
}

TEST(BuiltInPages, PolicyHeaderBlocksInlineScripts) {
  Fixture f;
  auto p = pages(std::string(kReportHelpers) + R"js(
var violations = [];
document.addEventListener('securitypolicyviolation', function (e) {
  violations.push(e.effectiveDirective + ' ' + e.blockedURI);
});
window.addEventListener('load', function () {
  setTimeout(function () { report({ inlineRan: !!window.inlineRan, violations: violations, secure: window.isSecureContext }); }, 300);
});
)js");
  // The external script is allowed and sets up the listener before the parser meets the inline
  // one. The report waits 300 ms after the load, so that the violation event has been delivered by
  // then.
  p["/index.html"] = R"(<!doctype html><html><head><script src="report.js"></script></head>
<body><script>window.inlineRan = true;</script></body></html>)";
  AppBuilder builder;
  builder.invoke_handler(f.handler());
  auto app = builder.build(test_support::test_settings(p, grants_for("main", {"report"})));
  ASSERT_TRUE(app.ok()) << app.error().text;
  test_support::run_with(*app, [&](const AppHandle& h) {
    ASSERT_TRUE(h.create_window(test_support::window_options("main")).ok());
    auto got = f.reports.next();
    EXPECT_EQ(got["inlineRan"], false);
    EXPECT_EQ(got["violations"], (nlohmann::json{"script-src-elem inline"}));
    // The application's own scheme has to count as a secure context, or web features limited to
    // such contexts would be missing from its pages.
    EXPECT_EQ(got["secure"], true);
  });
}

TEST(Windows, NavigationAndNewWindowHooksSeeEveryKindOfRequest) {
  Fixture f;
  // The hooks fill these lists on another thread than the one the test runs on, so each access to
  // them takes the mutex.
  std::mutex mutex;
  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
  // The first page tries a frame, window.open, two links with a _blank target and a refused
  // navigation. Half a second later it reports and follows a link to second.html.
  auto p = pages(std::string(kReportHelpers) + R"js(
if (location.pathname === '/index.html') {
  window.addEventListener('load', function () {
    function link(href, target) {
      var a = document.createElement('a');
      a.href = href;
      if (target) { a.target = target; }
      document.body.appendChild(a);
      return a;
    }
    var iframe = document.createElement('iframe');
    iframe.src = 'frame.html';
    document.body.appendChild(iframe);
    window.open('https://popup.example/');
    link('zentrel-app://localhost/blank.html', '_blank').click();
    var taken = link('https://taken.example/', '_blank');
    taken.addEventListener('click', function (e) { window.takenEvent = e; });
    taken.click();
    location.href = 'https://denied.example/';
    setTimeout(function () {
      report({ step: 'first', takenOver: window.takenEvent.defaultPrevented });
      link('second.html').click();
    }, 500);
  });
} else {
  report({ step: 'second' });
}
)js");
  // Both addresses serve the same document, and the script picks its branch by the path, so the
  // second page just reports its arrival.
  p["/second.html"] = p["/index.html"];
  p["/frame.html"] = "<!doctype html><p>frame</p>";
  AppBuilder builder;
  builder.invoke_handler(f.handler());
  auto app = builder.build(test_support::test_settings(p, grants_for("main", {"report"})));
  ASSERT_TRUE(app.ok()) << app.error().text;
  test_support::run_with(*app, [&](const AppHandle& h) {
    auto options = test_support::window_options("main");
    options.on_navigation = [&](const std::string& url) {
      std::scoped_lock lock(mutex);
      navigations.push_back(url);
      // Refusing the foreign address leaves the page in place, so its timer still fires and can
      // report the first step.
      return url.rfind("zentrel-app:", 0) == 0;
    };
    options.on_new_window = [&](const std::string& url) {
      std::scoped_lock lock(mutex);
      new_windows.push_back(url);
    };
    auto window = h.create_window(options);
    ASSERT_TRUE(window.ok());
    auto first = f.reports.next();
    EXPECT_EQ(first["step"], "first");
    // The click on the foreign link was already cancelled when the page looked at it. The page
    // interface takes such links over, so taken.example is missing from the list of new windows,
    // while the link in the application's own scheme reaches the hook.
    EXPECT_EQ(first["takenOver"], true);
    EXPECT_EQ(f.reports.next()["step"], "second");
    EXPECT_EQ(window->url().value(), "zentrel-app://localhost/second.html");
  });
  std::scoped_lock lock(mutex);
  // The frame's load is the engine's business, not the hook's.
  EXPECT_EQ(navigations, (std::vector<std::string>{"zentrel-app://localhost/index.html",
                                                   "https://denied.example/",
                                                   "zentrel-app://localhost/second.html"}));
  // The address opened by script and the local link both arrive here, in the order the page asked
  // for them. Neither shows up among the navigations, so a request for a new window goes to one
  // hook and not to both.
  EXPECT_EQ(new_windows, (std::vector<std::string>{"https://popup.example/",
                                                   "zentrel-app://localhost/blank.html"}));
}

}  // namespace
}  // namespace framework
