// Error values for the whole project.
//
// Every fallible operation returns an Error (or a Result<T>) instead of throwing. An Error is
// either "ok" (no failure) or holds a message and, optionally, the error it wraps. Wrapping
// prints as "context: cause" and keeps the cause reachable, so callers and tests can ask
// whether a particular kind of failure lies anywhere in the chain (Is) or which system error
// code started it (SystemCode).
//
// Errors are immutable and cheap to copy (one shared pointer); they may be passed between
// threads freely.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tp {

// A kind of failure that callers test for. Kinds are compared by identity, so each is one
// named constant: `inline constexpr ErrorKind kServerClosed{"server closed"};`.
struct ErrorKind {
  std::string_view name;
};

class [[nodiscard]] Error {
 public:
  // The "no error" value.
  Error() = default;

  // A new error with the given message and no cause.
  static Error New(std::string message);
  // A new error of a kind that callers can test for with Is().
  static Error Of(const ErrorKind& kind, std::string message);
  // An error of the operating system: `code` is the system's code (errno on POSIX, the
  // GetLastError value on Windows) and `message` its text.
  static Error System(int code, std::string message);

  // "context: cause". The cause stays attached. Wrapping an ok error gives ok.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose whole text is `message` (which the caller has built around the cause's
  // text) and which keeps `cause` attached.
  static Error WithCause(std::string message, const Error& cause);

  bool ok() const { return rep_ == nullptr; }

  // The full text; empty when ok.
  const std::string& message() const;
  // The wrapped error, or ok when there is none.
  Error cause() const;
  // True when this error or any error it wraps is of `kind`.
  bool Is(const ErrorKind& kind) const;
  // The first system code in the chain, or 0 when no system error is part of it.
  int SystemCode() const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    const ErrorKind* kind = nullptr;
    int system_code = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// A value or the error that prevented it. Use as:
//   auto r = Load(path);
//   if (!r.ok()) return Error::Wrap("loading", r.error());
//   Use(*r);
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT: implicit
    assert(!std::get<1>(v_).ok());
  }

  bool ok() const { return v_.index() == 0; }
  // The error; ok when there is a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tp
