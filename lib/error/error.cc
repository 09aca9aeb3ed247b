/*
 * Each factory allocates a fresh Rep. Wrapping shares the cause's Rep by pointer, forming a chain
 * that Is and SystemCode walk from the outermost error to the innermost.
 */
#include "lib/error/error.h"

namespace tp {

namespace {
// message() returns a reference, so an ok error needs a string that outlives the call.
const std::string kEmpty;
}  // namespace

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Of(const ErrorKind& kind, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = &kind;
  return Error(std::move(rep));
}

Error Error::System(int code, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->system_code = code;
  return Error(std::move(rep));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (cause.ok()) {
    return Error();
  }
  std::string message;
  // Reserves room for the context, the two-byte ": " separator and the cause's text, so the
  // appends never reallocate.
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context).append(": ").append(cause.message());
  return WithCause(std::move(message), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = cause.rep_;
  return Error(std::move(rep));
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const ErrorKind& kind) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->kind == &kind) {
      return true;
    }
  }
  return false;
}

// Returns the outermost nonzero code; a System error made with code 0 cannot be told apart from
// having no system error.
int Error::SystemCode() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->system_code != 0) {
      return r->system_code;
    }
  }
  return 0;
}

}  // namespace tp
