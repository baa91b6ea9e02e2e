#include "updater.hpp"

#include <optional>

#include "framework/src/app_context.hpp"
#include "framework/src/log.hpp"

namespace zentrel_desktop {

namespace {

constexpr const char* kTarget = "zentrel_desktop::updater";

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

}  // namespace

void start_updater(const framework::AppHandle& /*app*/) {
  const auto kind = framework::read_package_kind();
  const bool nsis = kind == framework::PackageKind::Nsis;
  // This framework has no updater facility yet, so even an NSIS build cannot
  // check or install: it says so in the same record and starts no thread.
  framework::log_at(framework::LogLevel::Info, kTarget, "updater disabled: bundle={}, debug={}",
                    nsis ? "Some(Nsis)" : "None", kDebugBuild);
}

}  // namespace zentrel_desktop
