/*
 * Builds the application context on a large-stack thread and answers page requests against it.
 * create_context_on_own_thread yields a shared context or ends the process. serve_page and
 * check_page_call then take that context by const reference: the first looks up an asset for a
 * URL, the second asks the access table whether a page may call a command.
 */
#include "context_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "big_stack_thread.hpp"
#include "context.hpp"
#include "embedded_assets.hpp"
#include "framework/src/asset_source.hpp"
#include "framework/src/window.hpp"

namespace zentrel_desktop {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The body of the context thread.
base::Result<framework::AppContext> context_creation_thread(const framework::AssetTable& assets) {
  return create_context(assets);
}

}  // namespace

// The thread's body fills one of two locals, the context or the failure text, and a null context
// afterwards means failure. Either failure prints one line to standard error and exits with status
// 101, so the caller never receives null.
std::shared_ptr<framework::AppContext> create_context_on_own_thread() {
  std::shared_ptr<framework::AppContext> context;
  std::string failure;
  const framework::AssetTable assets = embedded_assets();
  auto started = run_on_big_stack_thread("zd-gen-context", kContextStackBytes, [&] {
    try {
      auto created = context_creation_thread(assets);
      if (created) {
        context = std::make_shared<framework::AppContext>(std::move(created).value());
      } else {
        failure = created.error().text;
      }
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
  });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 started.error().text.c_str());
    std::exit(101);
  }
  if (!context) {
    std::fprintf(stderr, "creating the generated application context failed: %s\n",
                 failure.c_str());
    std::exit(101);
  }
  return context;
}

PageResponse serve_page(const framework::AppContext& context, const std::string& url) {
  PageResponse page;
  // A context without an asset source answers 404 with no headers and an empty body.
  if (!context.assets) {
    page.status = 404;
    return page;
  }
  const framework::AssetResponse served = framework::serve_asset(
      *context.assets, url,
      framework::ServeOptions{.origin = framework::kLocalOrigin,
                              .csp = context.config.csp.empty()
                                         ? std::nullopt
                                         : std::optional<std::string_view>(context.config.csp)});
  page.status = served.status;
  for (const auto& header : served.headers) {
    page.headers.emplace_back(header.name, header.value);
  }
  page.body.assign(served.body.begin(), served.body.end());
  return page;
}

// Decides where the call comes from, then lets the access table judge it; the one label serves as
// both window and webview. Success carries no value, and a refusal carries the table's own error.
base::Result<void> check_page_call(const framework::AppContext& context, const std::string& command,
                                   const std::string& window_label, const std::string& url) {
  framework::PageOrigin origin = framework::LocalPage{};
  const std::string local = framework::kLocalOrigin;
  // A bare prefix match is not enough. With L as the local origin, L, L/a, L?a and L#a are local,
  // while L.example or L:81 merely begin with it and are treated as remote. The length test comes
  // first, so the index stays within the text.
  const bool is_local =
      url.compare(0, local.size(), local) == 0 &&
      (url.size() == local.size() || url[local.size()] == '/' || url[local.size()] == '?' ||
       url[local.size()] == '#');
  if (!is_local) {
    auto parsed = base::Url::parse(url);
    if (!parsed) {
      // A URL that does not parse has no origin to check, so the call is refused before the table
      // is asked.
      return base::make_error(framework::refusal_text(command), base::ErrorKind::PermissionDenied);
    }
    origin = *parsed;
  }
  auto admitted = context.acl.check(framework::PageCall{
      .command = command, .window = window_label, .webview = window_label, .origin = origin});
  if (!admitted) {
    return admitted.error();
  }
  return base::ok();
}

}  // namespace zentrel_desktop
