/*
 * Runs create_context on a thread of its own with a larger stack and hands the finished context
 * back by value. The thread's body writes into two locals of the waiting function, the context or
 * a failure text, and the caller reads them after the thread is done.
 */
#include "shell/context_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "base/fatal.hpp"
#include "framework/asset_source.hpp"
#include "pages/embedded_assets.hpp"
#include "shell/big_stack_thread.hpp"
#include "shell/context.hpp"

namespace zentrel_desktop {

namespace {

constexpr std::size_t kContextStackBytes = std::size_t{8} * 1024 * 1024;

// The body of the context thread.
base::Result<framework::AppContext> context_creation_thread(const framework::AssetTable& assets) {
  return create_context(assets);
}

}  // namespace

framework::AppContext create_context_on_own_thread() {
  std::optional<framework::AppContext> context;
  std::string failure;
  const framework::AssetTable assets = embedded_assets();
  auto started = run_on_big_stack_thread("zd-gen-context", kContextStackBytes, [&] {
    // An exception becomes the same kind of failure text as an error result, so both are reported
    // by the one message below.
    try {
      auto created = context_creation_thread(assets);
      if (created) {
        context.emplace(std::move(created).value());
      } else {
        failure = created.error().text;
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!started) {
    base::fatal("unable to create thread with 8MiB stack: " + started.error().text);
  }
  // The empty optional marks the failure, not the text, because an exception's text may itself be
  // empty.
  if (!context) {
    std::fprintf(stderr, "creating the generated application context failed: %s\n",
                 failure.c_str());
    std::exit(101);
  }
  return std::move(*context);
}

}  // namespace zentrel_desktop
