#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace framework {

namespace window_state_flags {
inline constexpr std::uint32_t kSize = 1;
inline constexpr std::uint32_t kPosition = 2;
inline constexpr std::uint32_t kMaximized = 4;
inline constexpr std::uint32_t kVisible = 8;
inline constexpr std::uint32_t kDecorations = 16;
inline constexpr std::uint32_t kFullscreen = 32;
inline constexpr std::uint32_t kAll = 63;
}  // namespace window_state_flags

struct WindowStateOptions {
  // Which parts of a window's state are saved and restored.
  std::uint32_t flags = window_state_flags::kAll;
  // Labels of windows left alone.
  std::vector<std::string> denylist;
  // File in the application data folder.
  std::string file_name = ".window-state.json";
};

// Restores each window's geometry when it is created and saves every
// window's geometry when it closes and at exit.
std::unique_ptr<Plugin> window_state_plugin(WindowStateOptions options = {});

}  // namespace framework
