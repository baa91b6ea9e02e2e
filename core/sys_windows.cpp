// Windows only: processes, pipes, files and the readiness probe of sys on
// Win32.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/url.hpp"
#include "base/utf8.hpp"
#include "core/sys_platform.hpp"
#include "core/sys_windows.hpp"

namespace zentrel_desktop_core {
namespace sys_windows {

// Surrogates that do not pair up are kept as their own three-byte forms
// (WTF-8), so that a name or value the system gave us goes back unchanged.
std::string to_wtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(text[i]);
    // A high surrogate is joined only with a low one right after it; the bound check keeps one at
    // the very end from reading past the text. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // A lone surrogate lands here too: D800 becomes ED A0 80, which from_wtf8 turns back into
      // D800.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Takes the length from the lead byte, then checks that the bytes after it are continuation bytes.
// Three-byte forms of surrogates are let through, which makes the round trip with to_wtf8 exact.
std::wstring from_wtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t c = 0;
    if (b < 0x80) {
      length = 1;
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      c = b & 0x07;
    }
    // The length stays 0 for a byte that cannot start a sequence, such as a stray 0x80. The bound
    // is tested before the loop, so a sequence cut off at the end is not read past the text.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Only one byte is skipped, so decoding resumes at the very next one: E2 41 gives U+FFFD and
    // then A.
    if (!valid) {
      out += L'\xFFFD';
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
    i += length;
  }
  return out;
}

// Builds one word that the usual C runtime parsing turns back into exactly `arg`. An empty
// argument has to be quoted, or it would vanish from the line.
std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Each backslash before a quote is doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that it stays one.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::string>& args) {
  // The first word is read up to the next quote, backslashes included, so
  // the program is quoted without escapes; a path cannot hold a quote.
  std::wstring line;
  // An empty program still gets a pair of quotes, so that the first argument is not taken for the
  // program's name.
  if (!program.empty() && program.find_first_of(L" \t") == std::wstring_view::npos) {
    line = program;
  } else {
    line = L"\"" + std::wstring(program) + L"\"";
  }
  for (const std::string& arg : args) {
    line += L' ';
    line += quote_argument(from_wtf8(arg));
  }
  return line;
}

// Compares by the system's own case table and not by the user's language, so the outcome does not
// change with the locale. The lengths are passed because a view need not end in a NUL.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Lays the variables out as CreateProcessW expects them: A=1 and b=2 become A=1, NUL, b=2, NUL,
// NUL. Pairs whose name cannot be used are dropped and the rest is still built.
std::wstring environment_block(const EnvVars& env) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  entries.reserve(env.size());
  for (const EnvVar& var : env) {
    std::wstring name = from_wtf8(var.name);
    // A name holds no '=' past its first character (per-drive entries such
    // as "=C:" begin with one) and is never empty.
    if (name.empty() || name.find(L'=', 1) != std::wstring::npos) {
      continue;
    }
    entries.emplace_back(std::move(name), from_wtf8(var.value));
  }
  // The system expects the block sorted by name without regard to case.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // The sort is stable, so names that differ only in case keep the order they have in `env`.
    return CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()), b.first.data(),
                                static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& [name, value] : entries) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  // An empty block is still ended by two NULs.
  if (block.empty()) {
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Takes the line after the column heading and trims it. The result is empty when there is no such
// line, when it is blank, or when it is the tool's notice that nothing matched.
std::optional<std::string> wmic_command_line(std::string_view output) {
  std::string text = base::utf8_lossy(output);
  const std::size_t first_end = text.find('\n');
  if (first_end == std::string::npos) {
    return std::nullopt;
  }
  std::string line = text.substr(first_end + 1);
  const std::size_t second_end = line.find('\n');
  if (second_end == std::string::npos) {
    // A last line without a line feed still counts; an empty one does not.
    if (line.empty()) {
      return std::nullopt;
    }
  } else {
    line.resize(second_end);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
  }
  const char* blanks = " \t\r\n\v\f";
  const std::size_t begin = line.find_first_not_of(blanks);
  if (begin == std::string::npos) {
    return std::nullopt;
  }
  // find_last_not_of cannot fail here, since a character that is not blank has already been found.
  line = line.substr(begin, line.find_last_not_of(blanks) - begin + 1);
  if (line == "No Instance(s) Available.") {
    return std::nullopt;
  }
  return line;
}

}  // namespace sys_windows

namespace sys_platform {
namespace {

using sys_windows::from_wtf8;
using sys_windows::to_wtf8;

// The error is built by io_error; only its kind is replaced, and only for the codes listed. Other
// codes keep the kind io_error gave them.
base::Error win_error(DWORD code) {
  base::Error error = io_error(std::error_code(static_cast<int>(code), std::system_category()));
  // The kinds callers act on, whatever the C++ library maps.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      error.kind = base::ErrorKind::NotFound;
      break;
    case ERROR_ACCESS_DENIED:
      error.kind = base::ErrorKind::PermissionDenied;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      error.kind = base::ErrorKind::AlreadyExists;
      break;
    default:
      break;
  }
  return error;
}

// Call this straight after the failing call, as any later system call may overwrite the code. In a
// return statement the value is built before the locals are destroyed, so handles closed on the
// way out do not disturb it.
base::Error last_error() { return win_error(GetLastError()); }

// Owns one kernel handle and closes it once. A move leaves the source empty, so its destructor
// closes nothing.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    // Without this test, moving a handle onto itself would close and lose it.
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  // Win32 has two failure values: CreateFileW returns INVALID_HANDLE_VALUE, OpenProcess returns
  // null. Both count as empty, so either result can be wrapped directly.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  void reset() {
    if (valid()) {
      CloseHandle(handle_);
    }
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A process we created. Closing its handles leaves it running.
class WinProcess final : public OwnedProcess {
 public:
  WinProcess(UniqueHandle process, UniqueHandle thread, DWORD pid)
      : process_(std::move(process)), thread_(std::move(thread)), pid_(pid) {}

  std::uint32_t id() const override { return pid_; }

  base::Result<WaitStatus> try_wait() override {
    // A limit of zero asks for the state without blocking. It is asked first because
    // GetExitCodeProcess reports 259 for a running process, a number that a finished one may also
    // have returned.
    const DWORD waited = WaitForSingleObject(process_.get(), 0);
    if (waited == WAIT_TIMEOUT) {
      return WaitStatus{StillRunning{}};
    }
    if (waited != WAIT_OBJECT_0) {
      return last_error();
    }
    DWORD code = 0;
    if (GetExitCodeProcess(process_.get(), &code) == 0) {
      return last_error();
    }
    // The system's unsigned code, read as signed: 0xC0000005 is negative.
    return WaitStatus{ExitedWith{.exit_code = static_cast<std::int32_t>(code)}};
  }

  // Windows has no polite request a windowless process would heed: both end
  // it at once with exit code 1.
  void request_stop() override { TerminateProcess(process_.get(), 1); }
  void kill() override { TerminateProcess(process_.get(), 1); }

  // Blocks without limit. The handle stays open, so try_wait can still fetch the exit code
  // afterwards.
  void wait() override { WaitForSingleObject(process_.get(), INFINITE); }

  bool wait_for(std::chrono::milliseconds limit) override {
    // A negative limit becomes 0, a plain check. The upper bound stops one short of INFINITE, so a
    // very long limit neither wraps in 32 bits nor turns into waiting forever.
    const auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(limit.count(), 0, INFINITE - 1));
    return WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0;
  }

 private:
  UniqueHandle process_;
  // Held only so that the handle is closed together with the object.
  UniqueHandle thread_;
  DWORD pid_;
};

class WinPipe final : public Pipe {
 public:
  explicit WinPipe(UniqueHandle handle) : handle_(std::move(handle)) {}

  // Blocks until every copy of the write end is closed, so the caller must first drop its own, as
  // start_piped and run_system_tool do. Any failed read ends the loop, and the bytes gathered so
  // far are returned. The handle is closed at the end, so the stream can be read only once.
  std::string read_to_end() override {
    std::string bytes;
    char buffer[65536];
    for (;;) {
      DWORD got = 0;
      if (ReadFile(handle_.get(), buffer, sizeof buffer, &got, nullptr) == 0) {
        break;  // ERROR_BROKEN_PIPE: every writer has closed its end
      }
      if (got == 0) {
        break;
      }
      bytes.append(buffer, got);
    }
    handle_.reset();
    return bytes;
  }

 private:
  UniqueHandle handle_;
};

// The value of the PATH pair of `env` (names compared as Windows does).
std::optional<std::wstring> path_of(const EnvVars& env) {
  // Later matches overwrite earlier ones, so if a list holds both Path and PATH the last one
  // counts.
  std::optional<std::wstring> path;
  for (const EnvVar& var : env) {
    if (same_env_name(var.name, "PATH")) {
      path = from_wtf8(var.value);
    }
  }
  return path;
}

// A name that is missing or cannot be queried counts as no file, the same as a folder.
bool is_file(const std::wstring& candidate) {
  const DWORD attributes = GetFileAttributesW(candidate.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Accepts a drive followed by a slash (C:\tools) or two equal slashes at the start
// (\\server\share). C:tools and \tools are turned down, as they depend on the current folder or
// drive.
bool is_absolute_dir(std::wstring_view dir) {
  return (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
         (dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') && dir[0] == dir[1]);
}

}  // namespace
}  // namespace sys_platform

namespace sys_windows {

base::Result<std::wstring> resolve_program(const std::filesystem::path& program,
                                           const EnvVars& env) {
  const std::wstring name = program.wstring();
  if (name.empty()) {
    return sys_platform::win_error(ERROR_FILE_NOT_FOUND);
  }
  // A name with a folder in it is taken as it is.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    // Nothing is checked here, so a wrong path shows up later as the error of CreateProcessW. The
    // colon counts as well, so C:tool.exe also leaves by this way.
    return name;
  }
  // A bare name is looked up on the child's own PATH only: never in this
  // program's folder, the current folder or the system folders first, as
  // CreateProcessW would do by itself. Relative entries would mean the
  // current folder too and are passed over.
  std::vector<std::wstring> names{name};
  if (program.extension().empty()) {
    // The name with .exe is tried first: node gives node.exe and then node. A name such as
    // tool.cmd already has an extension and is tried only as it stands.
    names.insert(names.begin(), name + L".exe");
  }
  const std::wstring search = sys_platform::path_of(env).value_or(L"");
  std::size_t start = 0;
  // For C:\a;C:\b (9 characters) start is 0, then 5, then 10, which ends the loop. An empty entry,
  // or an empty PATH, gives an empty folder that is_absolute_dir turns down.
  while (start <= search.size()) {
    std::size_t end = search.find(L';', start);
    if (end == std::wstring::npos) {
      end = search.size();
    }
    std::wstring dir = search.substr(start, end - start);
    // An entry may be wrapped in quotes, which are not part of the folder's name and would fail
    // the test below.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (sys_platform::is_absolute_dir(dir)) {
      if (dir.back() != L'\\' && dir.back() != L'/') {
        dir += L'\\';
      }
      // All names are tried in one folder before the next is looked at, so an earlier folder wins
      // even if only the name without .exe is there.
      for (const std::wstring& candidate_name : names) {
        const std::wstring candidate = dir + candidate_name;
        if (sys_platform::is_file(candidate)) {
          return candidate;
        }
      }
    }
    start = end + 1;
  }
  return sys_platform::win_error(ERROR_FILE_NOT_FOUND);
}

}  // namespace sys_windows

namespace sys_platform {
namespace {

// These handles are borrowed: the caller keeps them open until create_process returns and closes
// them itself. Each must be inheritable; output and error may be the same handle.
struct StdHandles {
  HANDLE input;
  HANDLE output;
  HANDLE error;
};

// Reading from NUL ends at once, so a child that reads its standard input gets end of file instead
// of waiting for someone to type.
base::Result<UniqueHandle> open_null_input() {
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES),
                              .lpSecurityDescriptor = nullptr,
                              .bInheritHandle = TRUE};
  UniqueHandle null(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null.valid()) {
    return last_error();
  }
  return null;
}

// Creates the process hidden, without a console window, with exactly the
// given standard handles inherited and nothing else of ours. `env` absent:
// the child inherits this program's environment.
base::Result<std::unique_ptr<WinProcess>> create_process(const std::wstring& application,
                                                         std::wstring line,
                                                         const std::optional<EnvVars>& env,
                                                         StdHandles handles) {
  // The attribute list keeps a pointer to this array rather than a copy, so the array has to live
  // until CreateProcessW has returned.
  HANDLE inherited[3] = {handles.input, handles.output, handles.error};
  std::size_t count = 3;
  // The list must not name a handle twice.
  if (handles.error == handles.output) {
    count = 2;
  }
  SIZE_T size = 0;
  // This first call is expected to fail: it only reports how many bytes a list with one attribute
  // takes. The second call builds the list in that storage.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (InitializeProcThreadAttributeList(attributes, 1, 0, &size) == 0) {
    return last_error();
  }
  // Declared after `storage` and therefore destroyed before it, so the list is taken down while
  // its memory still exists, on every return from here on.
  struct ListEnd {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListEnd() { DeleteProcThreadAttributeList(list); }
  } list_end{attributes};
  // Inheritance is switched on in CreateProcessW, which alone would hand over every inheritable
  // handle, including a pipe end that another thread is just making for a different child. A stray
  // write end would keep that pipe's reader waiting; the list limits inheritance to the handles
  // named.
  if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                count * sizeof(HANDLE), nullptr, nullptr) == 0) {
    return last_error();
  }

  STARTUPINFOEXW startup{};
  // This is the size of the extended structure, not of the StartupInfo inside it. With
  // EXTENDED_STARTUPINFO_PRESENT it tells the system that an attribute list follows.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles.input;
  startup.StartupInfo.hStdOutput = handles.output;
  startup.StartupInfo.hStdError = handles.error;
  startup.lpAttributeList = attributes;

  // Declared outside the condition because CreateProcessW reads its buffer below. The block is
  // UTF-16, which CREATE_UNICODE_ENVIRONMENT announces; without that flag it would be read as ANSI
  // text.
  std::wstring block;
  if (env) {
    block = sys_windows::environment_block(*env);
  }
  PROCESS_INFORMATION info{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // CreateProcessW may write into the command line, so `line` is a copy of our own. The
  // application is passed separately: it decides which file runs, while the first word of the line
  // is only the name the child sees.
  if (CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                     env ? block.data() : nullptr, nullptr, &startup.StartupInfo, &info) == 0) {
    return last_error();
  }
  return std::make_unique<WinProcess>(UniqueHandle(info.hProcess), UniqueHandle(info.hThread),
                                      info.dwProcessId);
}

struct PipeEnds {
  UniqueHandle read;
  UniqueHandle write;
};

// The write end is inheritable (it goes to the child); the read end is not.
base::Result<PipeEnds> make_pipe() {
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES),
                              .lpSecurityDescriptor = nullptr,
                              .bInheritHandle = TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (CreatePipe(&read, &write, &inherit, 0) == 0) {
    return last_error();
  }
  PipeEnds ends{.read = UniqueHandle(read), .write = UniqueHandle(write)};
  // CreatePipe has one inheritance setting for both ends, so the read end loses the flag
  // afterwards. Both are already owned by `ends` and are closed if this fails.
  if (SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0) == 0) {
    return last_error();
  }
  return ends;
}

// Runs a system tool with this program's own environment, hidden, with
// standard input on the null device, and waits for it; returns its standard
// output (standard error is drained and dropped), or nothing when it cannot
// be started.
std::optional<std::string> run_system_tool(const std::wstring& name,
                                           const std::vector<std::string>& args) {
  auto resolved = sys_windows::resolve_program(name, current_environment());
  if (!resolved.ok()) {
    return std::nullopt;
  }
  auto input = open_null_input();
  auto out = make_pipe();
  auto err = make_pipe();
  // All three results are checked together; those that did succeed are closed on return.
  if (!input.ok() || !out.ok() || !err.ok()) {
    return std::nullopt;
  }
  auto process = create_process(resolved.value(), sys_windows::command_line(resolved.value(), args),
                                std::nullopt, {input->get(), out->write.get(), err->write.get()});
  if (!process.ok()) {
    return std::nullopt;
  }
  // The child has its own copies by now. With ours still open, read_to_end would never see the end
  // of either stream.
  out->write.reset();
  err->write.reset();
  WinPipe stdout_pipe(std::move(out->read));
  WinPipe stderr_pipe(std::move(err->read));
  std::string errors;
  // Both streams are read at the same time. Read one after the other, a tool that fills the pipe
  // not being read would stop there, never close the other one, and both sides would wait forever.
  std::thread drain([&] { errors = stderr_pipe.read_to_end(); });
  std::string text = stdout_pipe.read_to_end();
  // Joined before `errors` and `stderr_pipe` go out of scope, since the thread uses both by
  // reference.
  drain.join();
  // A process can close its streams before it ends; after this wait the tool is finished. Its exit
  // code is not looked at.
  process.value()->wait();
  return text;
}

}  // namespace

EnvVars current_environment() {
  EnvVars vars;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) {
    return vars;
  }
  // The block is a run of NUL-terminated strings ended by an empty one; the + 1 steps over each
  // terminator.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // Per-drive entries such as "=C:=C:\\" begin with '='.
    const std::size_t equals = text.find(L'=', 1);
    if (equals == std::wstring_view::npos) {
      continue;
    }
    // =C:=C:\work splits into the name =C: and the value C:\work. environment_block accepts such a
    // name, so the entry can be passed on to a child.
    vars.push_back(
        EnvVar{.name = to_wtf8(text.substr(0, equals)), .value = to_wtf8(text.substr(equals + 1))});
  }
  FreeEnvironmentStringsW(block);
  return vars;
}

bool same_env_name(std::string_view a, std::string_view b) {
  return sys_windows::same_name(from_wtf8(a), from_wtf8(b));
}

// Both pipes come back unread. A child that fills one of them blocks until it is read, so the
// caller should drain the two at the same time, as run_system_tool does.
base::Result<PipedProcess> start_piped(const std::filesystem::path& program,
                                       const std::vector<std::string>& args, const EnvVars& env) {
  ZD_TRY_ASSIGN(auto resolved, sys_windows::resolve_program(program, env));
  ZD_TRY_ASSIGN(auto input, open_null_input());
  ZD_TRY_ASSIGN(auto out, make_pipe());
  ZD_TRY_ASSIGN(auto err, make_pipe());
  // The resolved path decides which file runs, while the command line carries `program` as the
  // caller wrote it.
  ZD_TRY_ASSIGN(auto process,
                create_process(resolved, sys_windows::command_line(program.wstring(), args), env,
                               {input.get(), out.write.get(), err.write.get()}));
  // Our copies of the write ends must go, or the readers would never see the
  // end of the streams.
  out.write.reset();
  err.write.reset();
  return PipedProcess{
      .process = std::move(process),
      .stdout_pipe = std::make_unique<WinPipe>(std::move(out.read)),
      .stderr_pipe = std::make_unique<WinPipe>(std::move(err.read)),
  };
}

// The log is created, and an earlier one emptied, before the program is looked up, so a failed
// start can still leave an empty log behind.
base::Result<std::unique_ptr<ChildProcess>> start_logged(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const EnvVars& env,
                                                         const std::filesystem::path& log_path) {
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES),
                              .lpSecurityDescriptor = nullptr,
                              .bInheritHandle = TRUE};
  // Others may read the log while the child writes it, and delete it.
  UniqueHandle log(CreateFileW(log_path.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log.valid()) {
    return last_error();
  }
  // Two handles of one open file: the streams share its position, so their
  // lines interleave in the order they were written.
  HANDLE duplicate_raw = nullptr;
  // The copy is made inheritable as well (the TRUE), since create_process passes on both handles.
  if (DuplicateHandle(GetCurrentProcess(), log.get(), GetCurrentProcess(), &duplicate_raw, 0, TRUE,
                      DUPLICATE_SAME_ACCESS) == 0) {
    return last_error();
  }
  UniqueHandle duplicate(duplicate_raw);
  ZD_TRY_ASSIGN(auto resolved, sys_windows::resolve_program(program, env));
  ZD_TRY_ASSIGN(auto input, open_null_input());
  ZD_TRY_ASSIGN(auto process,
                create_process(resolved, sys_windows::command_line(program.wstring(), args), env,
                               {input.get(), duplicate.get(), log.get()}));
  // Our log handles are closed on return; the child goes on writing through those it inherited.
  return std::unique_ptr<ChildProcess>(std::move(process));
}

namespace {

// The static local runs the start-up once, even when several threads arrive together. A failure is
// remembered and not tried again.
bool ensure_winsock() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Sockets need a class of their own: they are closed with closesocket, not CloseHandle, and have
// their own invalid value.
class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET socket) : socket_(socket) {}
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() {
    if (socket_ != INVALID_SOCKET) {
      closesocket(socket_);
    }
  }
  SOCKET get() const { return socket_; }
  bool valid() const { return socket_ != INVALID_SOCKET; }

 private:
  SOCKET socket_;
};

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down and never negative, because WSAPoll takes a negative timeout as
// waiting forever. The clock is steady, so setting the system time does not move a deadline.
int millis_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<std::int64_t>(left, 0));
}

// Waits until the socket is writable (connected) or readable.
bool wait_socket(SOCKET socket, bool for_write, Clock::time_point deadline) {
  const int left = millis_left(deadline);
  if (left <= 0) {
    return false;
  }
  WSAPOLLFD waiting{
      .fd = socket, .events = static_cast<SHORT>(for_write ? POLLOUT : POLLIN), .revents = 0};
  const int ready = WSAPoll(&waiting, 1, left);
  // When writing, an error or hang-up flag means that the connection failed, even with POLLOUT
  // set. When reading, a hang-up counts as ready, so that recv can fetch what is left or report
  // the close.
  return ready > 0 && (waiting.revents & (for_write ? POLLOUT : (POLLIN | POLLHUP))) != 0 &&
         (!for_write || (waiting.revents & (POLLERR | POLLHUP)) == 0);
}

// A non-blocking TCP connection to `address`, or an invalid socket.
SOCKET connect_within(const sockaddr* address, int length, int family, Clock::time_point deadline) {
  SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    return s;
  }
  // Set before connect, which would otherwise block for the system's own timeout and ignore the
  // deadline. WSAEWOULDBLOCK then only means that the attempt is under way.
  u_long non_blocking = 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
  if (connect(s, address, length) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  if (!wait_socket(s, true, deadline)) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  // The outcome of a non-blocking connect is kept in SO_ERROR; only zero means that the connection
  // stands.
  int error = 0;
  int size = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 ||
      error != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

// Reports the first final status whatever it is, so a 404 or 500 is an answer too, and redirects
// are not followed. Connecting, sending and reading share one deadline.
ProbeResult probe_http(const std::string& url) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
  auto parsed = base::Url::parse(url);
  if (!parsed || parsed->scheme() != "http" || !ensure_winsock()) {
    return probe_result::Unreachable{};
  }
  std::string host = parsed->hostname();
  // A URL writes an IPv6 host in brackets, but getaddrinfo wants it without them: [::1] becomes
  // ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = std::to_string(parsed->port_or_default().value_or(80));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    return probe_result::Unreachable{};
  }
  SOCKET connected = INVALID_SOCKET;
  // A name such as localhost can have several addresses, which are tried in turn until one
  // connects. Time spent on one is taken from those after it.
  for (addrinfo* a = found; a != nullptr && connected == INVALID_SOCKET; a = a->ai_next) {
    connected = connect_within(a->ai_addr, static_cast<int>(a->ai_addrlen), a->ai_family, deadline);
  }
  freeaddrinfo(found);
  UniqueSocket s(connected);
  if (!s.valid()) {
    return probe_result::Unreachable{};
  }
  const std::string target = parsed->pathname() + parsed->search();
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nConnection: close\r\n\r\n", target,
                  parsed->host());
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the bytes, so `sent` marks where to go on. When the send buffer
    // is full, the loop waits for room and tries again.
    const int n = send(s.get(), request.data() + sent, static_cast<int>(request.size() - sent), 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (WSAGetLastError() != WSAEWOULDBLOCK || !wait_socket(s.get(), true, deadline)) {
      return probe_result::Unreachable{};
    }
  }
  // Reads heads until a final (non-1xx) one is complete; the body is never
  // read, and the head is bounded.
  std::string received;
  // The inner loop works off every complete head already received and breaks when more bytes are
  // needed; the outer one then waits and reads.
  for (;;) {
    for (;;) {
      const std::size_t end = received.find("\r\n\r\n");
      if (end == std::string::npos) {
        break;
      }
      // This is a view into `received` and must not be used after the erase below.
      const std::string_view head(received.data(), end);
      if (!head.starts_with("HTTP/")) {
        return probe_result::Unreachable{};
      }
      const std::size_t space = head.find(' ');
      unsigned code = 0;
      std::size_t digits = 0;
      // Takes up to three digits after the first space: HTTP/1.1 204 No Content builds 2, 20, 204.
      // Without a space the condition fails before any character is read.
      for (std::size_t i = space + 1; space != std::string_view::npos && i < head.size() &&
                                      digits < 3 && head[i] >= '0' && head[i] <= '9';
           ++i, ++digits) {
        code = code * 10 + static_cast<unsigned>(head[i] - '0');
      }
      if (digits != 3) {
        return probe_result::Unreachable{};
      }
      if (code >= 200) {
        return probe_result::Status{.code = static_cast<std::uint16_t>(code)};
      }
      // A 1xx head is dropped with its blank line of four bytes. What remains may already hold the
      // final head, so the search repeats before anything more is read.
      received.erase(0, end + 4);
    }
    // Complete heads are gone by now, so this measures an unfinished one. As the test comes before
    // each read, the text can pass 65536 by at most one buffer of 4096 bytes.
    if (received.size() > 65536 || !wait_socket(s.get(), false, deadline)) {
      return probe_result::Unreachable{};
    }
    char buffer[4096];
    const int n = recv(s.get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      // Nothing to read after all is no failure, so the loop waits again. A result of 0 means that
      // the server closed the connection before a final head was complete.
      if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
        continue;
      }
      return probe_result::Unreachable{};
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

ProbeResult probe_tcp_loopback(std::uint16_t port) {
  if (!ensure_winsock()) {
    return probe_result::Unreachable{};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UniqueSocket s(connect_within(reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                AF_INET, Clock::now() + std::chrono::seconds(1)));
  if (!s.valid()) {
    return probe_result::Unreachable{};
  }
  return probe_result::Listening{};
}

// An empty result does not prove that the process is gone: wmic is missing on some Windows
// installations, and then nothing can be asked.
std::optional<std::string> process_command_line(std::uint32_t pid) {
  auto output = run_system_tool(
      L"wmic", {"process", "where", fmt::format("ProcessId={}", pid), "get", "CommandLine"});
  if (!output) {
    return std::nullopt;
  }
  return sys_windows::wmic_command_line(*output);
}

// Nothing is reported back: neither a tool that could not start nor a refusal. Without /f,
// taskkill only asks the process to close.
void kill_process(std::uint32_t pid, Force force) {
  std::vector<std::string> args{"/pid", std::to_string(pid)};
  if (force == Force::Yes) {
    args.emplace_back("/f");
  }
  (void)run_system_tool(L"taskkill", args);
}

std::optional<std::filesystem::path> process_executable(std::uint32_t pid) {
  // Id 0 belongs to the system's idle process, which has no program file.
  if (pid == 0) {
    return std::nullopt;
  }
  // SYNCHRONIZE is needed for the wait below, the query right for the name. While this handle is
  // open the id cannot pass to another process, so both answers concern the same one.
  UniqueHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) {
    return std::nullopt;
  }
  // A process that has ended keeps its id while someone holds a handle to
  // it; it no longer runs anything.
  if (WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) {
    return std::nullopt;
  }
  // Room for the longest path Win32 allows, about 32767 characters. On success `size` holds the
  // length without the NUL, and the resize below cuts the rest off.
  std::wstring name(32768, L'\0');
  auto size = static_cast<DWORD>(name.size());
  if (QueryFullProcessImageNameW(process.get(), 0, name.data(), &size) == 0) {
    return std::nullopt;
  }
  name.resize(size);
  return std::filesystem::path(name);
}

PortHolder listening_holder(std::uint16_t port, std::uint32_t pid) {
  // The table holds ports in network byte order, so the wanted one is converted once: 8080 is
  // 0x1F90 and is compared as 0x901F.
  const u_short wanted = htons(port);
  bool seen = false;
  bool other = false;
  bool unnamed = false;
  auto look = [&](ULONG family) -> bool {
    ULONG size = 0;
    std::vector<unsigned char> table;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 16 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      table.resize(size);
      rc = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                               TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (rc != NO_ERROR) {
      return false;
    }
    auto note = [&](DWORD owner) {
      seen = true;
      if (owner == 0) {
        unnamed = true;
      } else if (owner != pid) {
        other = true;
      }
    };
    if (family == AF_INET) {
      const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
      for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        // A socket bound to another address of this machine is passed over, as it does not take
        // connections to the loopback address.
        const DWORD local = ntohl(row.dwLocalAddr);
        if (static_cast<u_short>(row.dwLocalPort) == wanted &&
            (local == INADDR_ANY || local == INADDR_LOOPBACK)) {
          note(row.dwOwningPid);
        }
      }
    } else {
      const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
      for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
        static constexpr unsigned char kAny[16] = {};
        static constexpr unsigned char kMappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                              0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
        // The table does not tell whether a socket bound to :: also takes
        // IPv4 connections; it is counted as one that may.
        if (static_cast<u_short>(row.dwLocalPort) == wanted &&
            (std::memcmp(row.ucLocalAddr, kAny, 16) == 0 ||
             std::memcmp(row.ucLocalAddr, kMappedLoopback, 16) == 0)) {
          note(row.dwOwningPid);
        }
      }
    }
    return true;
  };
  // An unreadable IPv4 table gives Other and not Nobody, so a failed look is not taken for a free
  // port. A failed IPv6 look is ignored and the IPv4 findings stand.
  if (!look(AF_INET)) {
    return PortHolder::Other;
  }
  (void)look(AF_INET6);
  if (!seen) {
    return PortHolder::Nobody;
  }
  // Another owner outweighs an unnamed one, and that outweighs a match, so Process means that each
  // listener found belongs to `pid`.
  if (other) {
    return PortHolder::Other;
  }
  return unnamed ? PortHolder::Unnamed : PortHolder::Process;
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

base::Result<void> write_file_synced(const std::filesystem::path& path, std::string_view contents) {
  // Whatever stands there goes first, a link as itself (never its target),
  // so the file below is always one we created.
  if (DeleteFileW(path.c_str()) == 0) {
    const DWORD code = GetLastError();
    // Having nothing to delete is fine. If the folder itself is missing, creating the file below
    // fails and reports it.
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return win_error(code);
    }
  }
  // CREATE_NEW fails if something has appeared under the name since the delete, instead of opening
  // it.
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return last_error();
  }
  std::size_t written = 0;
  while (written < contents.size()) {
    // WriteFile counts in 32 bits, so the contents go out in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three rounds.
    const auto chunk =
        static_cast<DWORD>(std::min<std::size_t>(contents.size() - written, 1 << 30));
    DWORD n = 0;
    if (WriteFile(file.get(), contents.data() + written, chunk, &n, nullptr) == 0) {
      return last_error();
    }
    written += n;
  }
  // Written data may still sit in the system's cache, so success is reported only after the flush.
  if (FlushFileBuffers(file.get()) == 0) {
    return last_error();
  }
  return base::ok();
}

base::Result<void> rename_replacing(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
  // Write-through makes the call return only once the move has reached the disk. Copying is not
  // allowed by these flags, so a move to another volume fails.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ==
      0) {
    return last_error();
  }
  return base::ok();
}

namespace {

base::Result<UniqueHandle> open_for_reading(const std::filesystem::path& path) {
  // Sharing everything keeps this reader from blocking writers, renames and deletes. Sharing for
  // writing is also what lets it open a log that a child of start_logged still has open.
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return last_error();
  }
  return file;
}

// Reads to the end, or fails once more than `limit` bytes have come.
base::Result<std::string> read_all(HANDLE file, std::uint64_t limit) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (ReadFile(file, buffer, sizeof buffer, &got, nullptr) == 0) {
      return last_error();
    }
    if (got == 0) {
      return bytes;
    }
    bytes.append(buffer, got);
    // Counts the bytes that really came, as a file can grow while it is read. Exactly `limit`
    // bytes still pass.
    if (bytes.size() > limit) {
      return base::make_error("file is larger than allowed", base::ErrorKind::InvalidData);
    }
  }
}

}  // namespace

base::Result<std::string> read_file(const std::filesystem::path& path) {
  ZD_TRY_ASSIGN(auto file, open_for_reading(path));
  return read_all(file.get(), UINT64_MAX);
}

base::Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit) {
  // Folders are sorted out first because CreateFileW, called as in open_for_reading, refuses them
  // with access denied, and the caller would see that kind instead of InvalidData.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return base::make_error("not a regular file", base::ErrorKind::InvalidData);
  }
  ZD_TRY_ASSIGN(auto file, open_for_reading(path));
  // Pipes and devices are refused before anything is read from them.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return base::make_error("not a regular file", base::ErrorKind::InvalidData);
  }
  LARGE_INTEGER size{};
  // Refuses a large file before reading it. If the size cannot be had, read_all still enforces the
  // limit.
  if (GetFileSizeEx(file.get(), &size) != 0 && static_cast<std::uint64_t>(size.QuadPart) > limit) {
    return base::make_error("file is larger than allowed", base::ErrorKind::InvalidData);
  }
  return read_all(file.get(), limit);
}

// A missing file is an error here, of kind NotFound, so a caller that does not mind has to check
// for it.
base::Result<void> remove_file(const std::filesystem::path& path) {
  if (DeleteFileW(path.c_str()) == 0) {
    return last_error();
  }
  return base::ok();
}

std::string console_text(std::string bytes) {
  if (base::is_valid_utf8(bytes)) {
    return bytes;
  }
  // Console tools writing to a pipe use the OEM code page (850 on a German
  // system): such output is read in it rather than dropped.
  const int length = MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, bytes.data(),
                                         static_cast<int>(bytes.size()), nullptr, 0);
  // Zero means that the bytes are not valid in the OEM code page either; they are then returned
  // unchanged, so the result is not always UTF-8.
  if (length <= 0) {
    return bytes;
  }
  // The source length was given explicitly, so `length` counts no terminating NUL and the string
  // has exactly the right size.
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                      wide.data(), length);
  return to_wtf8(wide);
}

}  // namespace sys_platform
}  // namespace zentrel_desktop_core
