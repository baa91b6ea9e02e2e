// Renders the built-in pages in WebKitGTK, served by the asset server with its
// real headers, with the page API object stubbed by a user script. Needs a
// display (scripts/with-session.sh provides one).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "framework/asset_source.hpp"
#include "pages/embedded_assets.hpp"

namespace framework {
namespace {

using nlohmann::json;

constexpr std::string_view kOrigin = "zentrel-app://localhost";
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:";

// Stands in for the page API object. The scenario decides what `status`
// answers (one view per call, the last one repeated; "reject" fails the
// call), what `theme_get` answers once the test releases it, and what the
// system colour preference reports. Calls and policy violations are recorded.
constexpr const char* kStubScript = R"JS(
(function () {
  var scenario = __SCENARIO__;
  window.__zd = { calls: [], violations: [] };
  document.addEventListener("securitypolicyviolation", function (e) {
    window.__zd.violations.push(e.violatedDirective + " " + e.blockedURI);
  });
  var realMatch = window.matchMedia.bind(window);
  window.matchMedia = function (q) {
    if (q === "(prefers-color-scheme: light)") return { matches: scenario.system === "light" };
    return realMatch(q);
  };
  if (!scenario.api) return;
  var polls = 0;
  var themeAnswer = null;
  window.__zd.releaseTheme = function () { themeAnswer(scenario.theme); };
  window.zentrelDesktop = { core: { invoke: function (command, args) {
    window.__zd.calls.push([command, args === undefined ? null : args]);
    if (command === "status") {
      var view = scenario.statuses[Math.min(polls++, scenario.statuses.length - 1)];
      return view === "reject" ? Promise.reject(new Error("down")) : Promise.resolve(view);
    }
    if (command === "theme_get") return new Promise(function (r) { themeAnswer = r; });
    return Promise.resolve(null);
  } } };
})();
)JS";

// Serves the real table, optionally with an inline script slipped into the page.
class PageSource final : public AssetSource {
 public:
  explicit PageSource(std::string injected) : injected_(std::move(injected)) {}
  void on_setup() override {}
  std::optional<Bytes> lookup(std::string_view key) const override {
    auto bytes = inner_->lookup(key);
    if (bytes && key == "/index.html" && !injected_.empty()) {
      std::string page(bytes->begin(), bytes->end());
      page.insert(page.find("</body>"), injected_);
      bytes = Bytes(page.begin(), page.end());
    }
    return bytes;
  }
  std::vector<AssetEntry> list() const override { return inner_->list(); }
  std::vector<HashSource> hash_sources(std::string_view key) const override {
    return inner_->hash_sources(key);
  }

 private:
  std::unique_ptr<AssetSource> inner_ = make_asset_source(zentrel_desktop::embedded_assets());
  std::string injected_;
};

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* source = static_cast<const AssetSource*>(data);
  const AssetResponse answer = serve_asset(*source, webkit_uri_scheme_request_get_uri(request),
                                           {.origin = kOrigin, .csp = kCsp});
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const AssetHeader& h : answer.headers) {
    soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
    if (h.name == "Content-Type") {
      webkit_uri_scheme_response_set_content_type(response, h.value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

class PagesRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
      return;
    }
    have_display_ = gtk_init_check(nullptr, nullptr);
  }

  void SetUp() override {
    if (!have_display_) {
      GTEST_SKIP() << "needs a display; run under scripts/with-session.sh";
    }
  }

  void TearDown() override {
    if (window_ != nullptr) {
      gtk_widget_destroy(window_);
    }
    if (context_ != nullptr) {
      g_object_unref(context_);
    }
  }

  // Loads the local origin with a fresh web view and the given stub scenario.
  void open(const json& scenario, std::string injected = {}) {
    source_ = std::make_unique<PageSource>(std::move(injected));
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, "zentrel-app", serve_scheme, source_.get(),
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_), "zentrel-app");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string stub = kStubScript;
    stub.replace(stub.find("__SCENARIO__"), 12, scenario.dump());
    WebKitUserScript* script =
        webkit_user_script_new(stub.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content, nullptr));
    g_object_unref(content);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 720, 480);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, std::string(kOrigin).append("/").c_str());
  }

  // Runs the main loop until `done` holds; the limit only keeps a broken
  // engine from hanging the suite.
  static bool spin_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool reached = false;
    while (!(reached = done()) && std::chrono::steady_clock::now() < limit) {
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return reached;
  }

  // Evaluates an expression in the page; its value comes back through JSON.
  json eval(const std::string& expression) {
    struct Pending {
      bool done = false;
      std::string text;
    } pending;
    const std::string code = "JSON.stringify((function () { return " + expression + "; })())";
    webkit_web_view_evaluate_javascript(
        view_, code.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
          if (value != nullptr) {
            char* text = jsc_value_to_string(value);
            p->text = text;
            g_free(text);
            g_object_unref(value);
          } else {
            p->text = "null";
            g_error_free(error);
          }
          p->done = true;
        },
        &pending);
    spin_until([&] { return pending.done; });
    return json::parse(pending.text, nullptr, false);
  }

  bool wait_for(const std::string& expression) {
    return spin_until([&] { return eval(expression) == json(true); });
  }

  // The page's visible state, gathered in one call.
  json state() {
    return eval(R"JS(({
      title: document.getElementById("title").textContent,
      titleClass: document.getElementById("title").className,
      titleColor: getComputedStyle(document.getElementById("title")).color,
      spinnerHidden: document.getElementById("spinner").hidden,
      spinnerShown: getComputedStyle(document.getElementById("spinner")).display !== "none",
      detailHidden: document.getElementById("detail").hidden,
      detail: document.getElementById("detail").textContent,
      detailMarkup: document.getElementById("detail").children.length,
      buttons: Array.from(document.querySelectorAll("#actions button")).map(
          function (b) { return [b.textContent, b.className]; }),
      background: getComputedStyle(document.body).backgroundColor,
      light: document.documentElement.classList.contains("light"),
      calls: window.__zd ? window.__zd.calls : null,
      violations: window.__zd ? window.__zd.violations : null,
      documentTitle: document.title
    }))JS");
  }

  void snapshot(const std::filesystem::path& file) {
    struct Pending {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } pending;
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          p->surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
          p->done = true;
        },
        &pending);
    spin_until([&] { return pending.done; });
    ASSERT_NE(pending.surface, nullptr);
    std::filesystem::create_directories(file.parent_path());
    EXPECT_EQ(cairo_surface_write_to_png(pending.surface, file.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(pending.surface);
  }

  static inline bool have_display_ = false;
  std::unique_ptr<PageSource> source_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

json failed_view() {
  return {{"kind", "failed"},
          {"title", "Backend <b>failed</b> & stopped"},
          {"detail", "exit status 3\n<i>see the log</i>"},
          {"actions", {"retry", "open_logs", "quit", "rescue"}}};
}

TEST_F(PagesRender, FailedViewRendersUnderThePolicyWithItsButtons) {
  open({{"api", true}, {"system", "dark"}, {"theme", nullptr}, {"statuses", {failed_view()}}});
  ASSERT_TRUE(wait_for("document.querySelectorAll('#actions button').length === 4"));
  json s = state();
  EXPECT_EQ(s["violations"], json::array());
  EXPECT_EQ(s["title"], "Backend <b>failed</b> & stopped");
  EXPECT_EQ(s["titleClass"], "error");
  EXPECT_EQ(s["titleColor"], "rgb(224, 100, 92)");  // --danger, dark
  EXPECT_EQ(s["background"], "rgb(28, 28, 26)");    // the nonce-marked style applies
  EXPECT_EQ(s["spinnerHidden"], true);
  EXPECT_EQ(s["detailHidden"], false);
  EXPECT_EQ(s["detail"], "exit status 3\n<i>see the log</i>");
  EXPECT_EQ(s["detailMarkup"], 0);
  EXPECT_EQ(s["buttons"], json::parse(R"([["Retry","primary"],["Open logs",""],["Quit",""],
                                          ["rescue",""]])"));
  EXPECT_EQ(s["light"], false);

  snapshot(std::filesystem::path(ZD_BINARY_DIR) / "test-artifacts" / "status-page.png");

  // A click sends act with its own name, the unknown one included.
  eval("document.querySelectorAll('#actions button')[3].click()");
  ASSERT_TRUE(wait_for(
      "window.__zd.calls.some(function (c) { return c[0] === 'act' && c[1].action === 'rescue' "
      "&& Object.keys(c[1]).length === 1; })"));
}

TEST_F(PagesRender, StartingAndReadyShowTheSpinnerAndTheDetailRules) {
  const json starting = {{"kind", "starting"},
                         {"title", "Starting Zentrel\u2026"},
                         {"detail", ""},
                         {"actions", json::array()}};
  const json ready = {
      {"kind", "ready"}, {"title", "Ready"}, {"detail", nullptr}, {"actions", json::array()}};
  open({{"api", true}, {"system", "dark"}, {"theme", nullptr}, {"statuses", {starting, ready}}});
  ASSERT_TRUE(
      wait_for("document.getElementById('title').textContent === 'Starting Zentrel\u2026'"));
  json s = state();
  EXPECT_EQ(s["spinnerShown"], true);
  EXPECT_EQ(s["detailHidden"], false);  // the empty text is not null
  EXPECT_EQ(s["detail"], "");
  EXPECT_EQ(s["titleClass"], "");
  ASSERT_TRUE(wait_for("document.getElementById('title').textContent === 'Ready'"));
  s = state();
  EXPECT_EQ(s["spinnerShown"], true);
  EXPECT_EQ(s["detailHidden"], true);
  EXPECT_EQ(s["buttons"], json::array());
  EXPECT_EQ(s["violations"], json::array());
}

TEST_F(PagesRender, FailedPollKeepsTheLastView) {
  open({{"api", true},
        {"system", "dark"},
        {"theme", nullptr},
        {"statuses", {failed_view(), "reject"}}});
  ASSERT_TRUE(
      wait_for("window.__zd.calls.filter(function (c) { return c[0] === 'status'; }).length >= 3"));
  json s = state();
  EXPECT_EQ(s["title"], "Backend <b>failed</b> & stopped");
  EXPECT_EQ(s["buttons"].size(), 4u);
}

TEST_F(PagesRender, ThemeStartsFromTheSystemAndFollowsTheShellOnce) {
  struct Case {
    const char* theme;  // what theme_get answers
    bool light_after;
  };
  for (const Case c : {Case{"dark", false}, Case{nullptr, true}}) {
    SCOPED_TRACE(c.theme ? c.theme : "null");
    open({{"api", true},
          {"system", "light"},
          {"theme", c.theme ? json(c.theme) : json(nullptr)},
          {"statuses", {failed_view()}}});
    ASSERT_TRUE(wait_for("document.querySelectorAll('#actions button').length === 4"));
    EXPECT_EQ(state()["light"], true);
    EXPECT_EQ(state()["titleColor"], "rgb(179, 55, 47)");  // --danger, light
    eval("window.__zd.releaseTheme()");
    ASSERT_TRUE(wait_for(std::string("document.documentElement.classList.contains('light') === ") +
                         (c.light_after ? "true" : "false")));
    TearDown();
    window_ = nullptr;
    context_ = nullptr;
  }
}

TEST_F(PagesRender, WithoutThePageApiNothingIsPolled) {
  open({{"api", false}, {"system", "dark"}});
  // Both scripts have run once the document has loaded.
  ASSERT_TRUE(
      wait_for("location.protocol === 'zentrel-app:' && document.readyState === 'complete'"));
  json s = state();
  EXPECT_NE(s["title"].get<std::string>().find("zentrelDesktop"), std::string::npos);
  EXPECT_EQ(s["titleClass"], "error");
  EXPECT_EQ(s["spinnerHidden"], true);
  EXPECT_EQ(s["buttons"], json::array());
  EXPECT_EQ(s["violations"], json::array());
}

TEST_F(PagesRender, InlineScriptAddedToThePageIsBlocked) {
  open({{"api", true}, {"system", "dark"}, {"theme", nullptr}, {"statuses", {failed_view()}}},
       "<script>document.title = 'injected';</script>");
  ASSERT_TRUE(wait_for("document.querySelectorAll('#actions button').length === 4"));
  ASSERT_TRUE(wait_for("window.__zd.violations.length > 0"));
  json s = state();
  EXPECT_EQ(s["documentTitle"], "Zentrel");
  ASSERT_EQ(s["violations"].size(), 1u);
  EXPECT_EQ(s["violations"][0].get<std::string>().rfind("script-src", 0), 0u) << s["violations"];
}

}  // namespace
}  // namespace framework
