#pragma once

// The pure pieces of the Windows process toolbox (sys_windows.cpp), declared
// for its tests. Windows builds only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/env.hpp"

namespace zentrel_desktop_core::sys_windows {

// UTF-16 as the system gives it to WTF-8 and back: unpaired surrogates
// survive the round trip; bytes that are not WTF-8 become U+FFFD.
std::string to_wtf8(std::wstring_view text);
std::wstring from_wtf8(std::string_view text);

// One argument quoted so that the C run time's parser gives it back
// unchanged: quotes escaped, backslashes doubled where they precede a quote,
// empty arguments and those with blanks quoted.
std::wstring quote_argument(std::wstring_view arg);
// The whole command line: the program (quoted when it has blanks) and the
// quoted arguments.
std::wstring command_line(std::wstring_view program, const std::vector<std::string>& args);

// Whether two names are one environment variable (without regard to case).
bool same_name(std::wstring_view a, std::wstring_view b);
// The environment block CreateProcessW takes: "name=value" entries sorted by
// name without regard to case, each ended by a NUL, and one more NUL.
std::wstring environment_block(const EnvVars& env);

// The program CreateProcessW is to run: a name with a folder as it is, a
// bare name (".exe" added when it has no extension) looked up in the
// absolute folders of the PATH of `env` alone.
base::Result<std::wstring> resolve_program(const std::filesystem::path& program,
                                           const EnvVars& env);

// The command line in wmic's answer to "process where ProcessId=N get
// CommandLine": its second line, trimmed; absent when there is none or it
// reports no instance.
std::optional<std::string> wmic_command_line(std::string_view output);

}  // namespace zentrel_desktop_core::sys_windows
