#pragma once

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// What an operation that failed reports: a kind that callers may act on, and a
// text that is shown or logged unchanged.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidData,
  TimedOut,
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;

  friend bool operator==(const Error&, const Error&) = default;
};

inline Error make_error(std::string text, ErrorKind kind = ErrorKind::Other) {
  return Error{.kind = kind, .text = std::move(text)};
}

// The kind a failed system or file-system call's code falls under.
ErrorKind error_kind(const std::error_code& code);

// A value or an error. std::expected is not usable on the toolchain this
// project builds with, so this small stand-in covers what the code needs.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error)
      : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error)
      : error_(std::move(error)), ok_(false) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool ok_ = true;
};

inline Result<void> ok() { return {}; }

}  // namespace base

// Returns the error of a Result-valued expression from the enclosing function,
// which must itself return a Result.
#define ZD_TRY(expr)                            \
  do {                                          \
    auto&& zd_try_result_ = (expr);             \
    if (!zd_try_result_.ok()) {                 \
      return std::move(zd_try_result_).error(); \
    }                                           \
  } while (false)

#define ZD_TRY_CONCAT_INNER_(a, b) a##b
#define ZD_TRY_CONCAT_(a, b) ZD_TRY_CONCAT_INNER_(a, b)

// Evaluates a Result-valued expression once; returns its error from the
// enclosing function, or moves its value into `lhs`, a new variable
// (`auto value`) or an existing one. The hidden Result is named after the
// line, so several uses share a scope.
#define ZD_TRY_ASSIGN(lhs, ...) \
  ZD_TRY_ASSIGN_IMPL_(ZD_TRY_CONCAT_(zd_try_assign_result_, __LINE__), lhs, __VA_ARGS__)
#define ZD_TRY_ASSIGN_IMPL_(result, lhs, ...) \
  auto result = (__VA_ARGS__);                \
  if (!result.ok()) {                         \
    return std::move(result).error();         \
  }                                           \
  lhs = std::move(result).value()
