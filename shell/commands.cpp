/*
 * Answers command calls from pages. invoke_handler finds the command by name, and its handler
 * decodes the JSON arguments, calls the typed function and wraps the outcome as Resolve or Reject.
 * Queries and theme changes work directly on the shared UiState, whereas a retry or an update
 * install is only queued on a channel, so its success means the message was sent, not that the
 * work is done.
 */
#include "shell/commands.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "core/status_text.hpp"

namespace zentrel_desktop {

namespace core = zentrel_desktop_core;
using framework::InvokeAnswer;
using framework::invoke_answer::Reject;
using framework::invoke_answer::Resolve;

namespace {

// These two lists only word the error message; the parse functions decide what is accepted, so
// both must change together.
constexpr std::array<std::string_view, 3> kActionNames{"retry", "open_logs", "quit"};
constexpr std::array<std::string_view, 2> kThemeNames{"light", "dark"};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// For the value blue and the theme names this gives: unknown variant `blue`, expected one of
// `light`, `dark`.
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
  // Arguments that are not an object, null included, are reported as a missing key. Past this
  // check at() cannot throw.
  if (!args.is_object() || !args.contains(key)) {
    return base::make_error(
        invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)),
        base::ErrorKind::InvalidData);
  }
  const nlohmann::json& value = args.at(std::string(key));
  // A key that is present but null ends here, with "invalid type: null, expected a string";
  // get<std::string>() would throw on it.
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

// Success carries no value, so the page receives JSON null; a failure passes on the error's text
// alone.
InvokeAnswer answer(base::Result<void> result) {
  if (result) {
    return Resolve{nullptr};
  }
  return Reject{result.error().text};
}

}  // namespace

nlohmann::ordered_json to_json_value(const StatusView& view) {
  // Parsing the text from core::to_json back keeps its key order, because ordered_json does not
  // sort keys.
  return nlohmann::ordered_json::parse(core::to_json(view));
}

nlohmann::ordered_json to_json_value(const std::optional<Theme>& theme) {
  // An unset theme becomes JSON null, a set one a plain string.
  if (!theme) {
    return nullptr;
  }
  return std::string(to_string(*theme));
}

nlohmann::ordered_json to_json_value(const std::optional<UpdateStatus>& status) {
  // Absence is left to core::to_json, which takes the optional itself. Its text must be valid
  // JSON, since parse throws otherwise.
  return nlohmann::ordered_json::parse(core::to_json(status));
}

base::Result<void> act(core::UiAction action, const framework::AppHandle& app,
                       const Services& services) {
  switch (action) {
    case core::UiAction::Retry:
      // A false return is reported as a closed channel, so the page's call is rejected instead of
      // seeming to succeed.
      if (!services.controller.send(core::Boot{})) {
        return base::make_error("sending on a closed channel");
      }
      return base::ok();
    case core::UiAction::OpenLogs:
      return services.opener->open_path(services.paths.log_dir);
    case core::UiAction::Quit:
      app.exit(0);
      return base::ok();
  }
  // Each enumerator returns above; this is reached only by a value outside the enumeration.
  return base::ok();
}

StatusView status(UiState& state) { return state.snapshot.get(); }

std::optional<Theme> theme_get(UiState& state) { return state.theme.get(); }

void theme_set(Theme theme, UiState& state) { state.theme.set(theme); }

std::optional<UpdateStatus> update_status(UiState& state) { return state.update.get(); }

base::Result<void> update_install(const Services& services) {
  // An empty updater means this run has no update support, which is told apart from an updater
  // whose channel has closed.
  if (!services.updater) {
    return base::make_error("updates unsupported");
  }
  if (!services.updater->send(core::update_event::Install{})) {
    return base::make_error("sending on a closed channel");
  }
  return base::ok();
}

namespace {

using Handler = InvokeAnswer (*)(const framework::AppHandle& app, const nlohmann::json& args);

InvokeAnswer handle_act(const framework::AppHandle& app, const nlohmann::json& args) {
  // Decoded before any service is touched, so a bad argument has no side effect.
  auto action =
      decode_enum<core::UiAction>(args, "action", "act", kActionNames, &core::parse_ui_action);
  if (!action) {
    return Reject{action.error().text};
  }
  // A copy of the handle, released before the answer goes back.
  std::optional<framework::AppHandle> handle(app);
  auto result = act(*action, *handle, services(*handle));
  // Holding the copy in an optional allows it to be dropped here; a plain local would live until
  // after the answer is built.
  handle.reset();
  return answer(std::move(result));
}

// Reads the snapshot last set by Bridge::publish and does not ask the controller. The unused
// arguments parameter keeps the signature that the handler table requires.
InvokeAnswer handle_status(const framework::AppHandle& app, const nlohmann::json& /*args*/) {
  return Resolve{to_json_value(status(*services(app).ui))};
}

InvokeAnswer handle_theme_get(const framework::AppHandle& app, const nlohmann::json& /*args*/) {
  return Resolve{to_json_value(theme_get(*services(app).ui))};
}

InvokeAnswer handle_theme_set(const framework::AppHandle& app, const nlohmann::json& args) {
  auto theme = decode_enum<Theme>(args, "theme", "theme_set", kThemeNames, &parse_theme);
  if (!theme) {
    return Reject{theme.error().text};
  }
  theme_set(*theme, *services(app).ui);
  return Resolve{nullptr};
}

InvokeAnswer handle_update_status(const framework::AppHandle& app, const nlohmann::json& /*args*/) {
  return Resolve{to_json_value(update_status(*services(app).ui))};
}

InvokeAnswer handle_update_install(const framework::AppHandle& app,
                                   const nlohmann::json& /*args*/) {
  return answer(update_install(services(app)));
}

InvokeAnswer handle_clipboard_image_png(const framework::AppHandle& /*app*/,
                                        const nlohmann::json& /*args*/) {
  // Rejecting by name gives the page a reason, where leaving the command out of the table would
  // make it unknown.
  return Reject{"clipboard_image_png is Linux-only"};
}

// The seven commands a page may call.
constexpr std::array<std::pair<std::string_view, Handler>, 7> kCommands{{
    {"act", &handle_act},
    {"status", &handle_status},
    {"theme_get", &handle_theme_get},
    {"theme_set", &handle_theme_set},
    {"update_status", &handle_update_status},
    {"update_install", &handle_update_install},
    {"clipboard_image_png", &handle_clipboard_image_png},
}};

}  // namespace

std::optional<InvokeAnswer> invoke_handler(const framework::AppHandle& app,
                                           const framework::Invoke& call) {
  for (const auto& [name, handler] : kCommands) {
    // The match is exact and case-sensitive; "theme_get", for example, is found at the third
    // entry.
    if (name == call.command) {
      return handler(app, call.args);
    }
  }
  // No value means the name is not a shell command, which the caller can tell from a command that
  // ran and was rejected.
  return std::nullopt;
}

}  // namespace zentrel_desktop
