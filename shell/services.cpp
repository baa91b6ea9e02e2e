#include "shell/services.hpp"

#include <utility>

#include "base/fatal.hpp"

namespace zentrel_desktop {

namespace {

// The state store keeps one value per type; this one is the shell's own.
using Registered = std::shared_ptr<const Services>;

}  // namespace

void register_services(const framework::AppHandle& app, Services services) {
  if (!app.state().manage<Registered>(std::make_shared<const Services>(std::move(services)))) {
    base::fatal("services registered once");
  }
}

const Services& services(const framework::AppHandle& app) {
  auto found = app.state().get<Registered>();
  if (!found || !*found) {
    base::fatal("services registered");
  }
  // The store holds the record until the clean-up after the event loop.
  return **found;
}

bool has_services(const framework::AppHandle& app) {
  return app.state().get<Registered>() != nullptr;
}

}  // namespace zentrel_desktop
