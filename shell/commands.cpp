#include "shell/commands.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/overloaded.hpp"
#include "core/status_text.hpp"
#include "framework/opener.hpp"

namespace zentrel_desktop {

namespace core = zentrel_desktop_core;
using framework::InvokeAnswer;
using framework::invoke_answer::Reject;
using framework::invoke_answer::Resolve;

namespace {

constexpr std::array<std::string_view, 3> kActionNames{"retry", "open_logs", "quit"};
constexpr std::array<std::string_view, 2> kThemeNames{"light", "dark"};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

template <std::size_t N>
std::string unknown_variant(const std::string& value,
                            const std::array<std::string_view, N>& names) {
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", value, expected);
}

// Reads args[key] as one of the enumeration's names; the reason on failure.
template <class T, std::size_t N>
base::Result<T> decode_enum(const nlohmann::json& args, std::string_view key,
                            std::string_view command, const std::array<std::string_view, N>& names,
                            std::optional<T> (*parse)(std::string_view)) {
  if (!args.is_object() || !args.contains(key)) {
    return base::make_error(
        invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)),
        base::ErrorKind::InvalidData);
  }
  const nlohmann::json& value = args.at(std::string(key));
  if (!value.is_string()) {
    return base::make_error(
        invalid_args(key, command,
                     fmt::format("invalid type: {}, expected a string", value.type_name())),
        base::ErrorKind::InvalidData);
  }
  const auto text = value.get<std::string>();
  if (auto parsed = parse(text)) {
    return *parsed;
  }
  return base::make_error(invalid_args(key, command, unknown_variant(text, names)),
                          base::ErrorKind::InvalidData);
}

InvokeAnswer answer(base::Result<void> result) {
  if (result) {
    return Resolve{nullptr};
  }
  return Reject{result.error().text};
}

template <class T>
std::shared_ptr<T> injected(const framework::AppHandle& app, std::string_view key,
                            std::string_view command, std::optional<InvokeAnswer>& refusal) {
  auto value = managed<T>(app);
  if (!value) {
    refusal = Reject{fmt::format("state not managed for field `{}` on command `{}`", key, command)};
  }
  return value;
}

}  // namespace

nlohmann::ordered_json to_json_value(const StatusView& view) {
  return nlohmann::ordered_json::parse(core::to_json(view));
}

nlohmann::ordered_json to_json_value(const std::optional<Theme>& theme) {
  if (!theme) {
    return nullptr;
  }
  return std::string(to_string(*theme));
}

nlohmann::ordered_json to_json_value(const std::optional<UpdateStatus>& status) {
  return nlohmann::ordered_json::parse(core::to_json(status));
}

base::Result<void> act(core::UiAction action, const framework::AppHandle& app,
                       const ControllerSender& tx) {
  switch (action) {
    case core::UiAction::Retry:
      if (!tx.send(core::Boot{})) {
        return base::make_error("sending on a closed channel");
      }
      return base::ok();
    case core::UiAction::OpenLogs: {
      auto paths = managed<Paths>(app);
      if (!paths) {
        return base::make_error("paths not initialised");
      }
      auto facility = framework::opener(app);
      if (!facility) {
        base::fatal("opener facility registered");
      }
      return facility->open_path(paths->log_dir);
    }
    case core::UiAction::Quit:
      app.exit(0);
      return base::ok();
  }
  return base::ok();
}

StatusView status(UiState& state) { return state.snapshot.get(); }

std::optional<Theme> theme_get(UiState& state) { return state.theme.get(); }

void theme_set(Theme theme, UiState& state) { state.theme.set(theme); }

std::optional<UpdateStatus> update_status(UiState& state) { return state.update.get(); }

base::Result<void> update_install(const framework::AppHandle& app) {
  auto tx = managed<UpdaterSender>(app);
  if (!tx) {
    return base::make_error("updates unsupported");
  }
  if (!tx->send(core::update_event::Install{})) {
    return base::make_error("sending on a closed channel");
  }
  return base::ok();
}

std::optional<InvokeAnswer> invoke_handler(const framework::AppHandle& app,
                                           const framework::Invoke& call) {
  const std::string& command = call.command;
  const nlohmann::json& args = call.args;
  std::optional<InvokeAnswer> refusal;

  if (command == "act") {
    auto action =
        decode_enum<core::UiAction>(args, "action", command, kActionNames, &core::parse_ui_action);
    if (!action) {
      return Reject{action.error().text};
    }
    auto tx = injected<ControllerSender>(app, "tx", command, refusal);
    if (!tx) {
      return refusal;
    }
    // A copy of the handle, released before the answer goes back.
    std::optional<framework::AppHandle> handle(app);
    auto result = act(*action, *handle, *tx);
    handle.reset();
    return answer(std::move(result));
  }
  if (command == "status" || command == "theme_get" || command == "theme_set" ||
      command == "update_status") {
    std::optional<Theme> theme;
    if (command == "theme_set") {
      auto decoded = decode_enum<Theme>(args, "theme", command, kThemeNames, &parse_theme);
      if (!decoded) {
        return Reject{decoded.error().text};
      }
      theme = *decoded;
    }
    auto state = injected<SharedUiState>(app, "state", command, refusal);
    if (!state) {
      return refusal;
    }
    UiState& ui = **state;
    if (command == "status") {
      return Resolve{to_json_value(status(ui))};
    }
    if (command == "theme_get") {
      return Resolve{to_json_value(theme_get(ui))};
    }
    if (command == "theme_set") {
      theme_set(*theme, ui);
      return Resolve{nullptr};
    }
    return Resolve{to_json_value(update_status(ui))};
  }
  if (command == "update_install") {
    return answer(update_install(app));
  }
  if (command == "clipboard_image_png") {
    return Reject{"clipboard_image_png is Linux-only"};
  }
  return std::nullopt;
}

}  // namespace zentrel_desktop
