/*
 * Starts the program: state and log routing first, then the builder, the context and the event
 * loop, whose result is the exit status.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/fatal.hpp"
#include "shell/context_host.hpp"
#include "shell/startup.hpp"
#include "shell/ui_state.hpp"

int main() {
  using namespace zentrel_desktop;
  auto ui_state = std::make_shared<UiState>();
  route_core_log();
  framework::AppBuilder builder = make_builder(ui_state);
  framework::AppContext context = create_context_on_own_thread();
  // Reads the context's config, so it has to come before the context is moved into build.
  prepare_folders_or_exit(context.config);
  auto app = builder.build(std::move(context));
  if (!app) {
    base::fatal("the application builds: " + app.error().text);
  }
  return app->run(on_run_event);
}
