/*
 * Builds errors as values and walks their chains from the outermost error inwards. A wrapper holds
 * its cause through a shared pointer to const, so copies of an error share the chain below it.
 */
#include "internal/platform/errors/errors.h"

#include <cctype>
#include <system_error>
#include <utility>

namespace vek::platform {

Error::Error(std::string message, ErrorKind kind, int64_t code)
    : message_(std::move(message)), kind_(kind), code_(code) {}

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix).append(": ").append(cause.Message());
  // The text is finished before the cause is moved away, because it is built from the cause's
  // message.
  return WrapText(std::move(text), std::move(cause));
}

Error Error::WrapText(std::string message, Error cause) {
  // The wrapper gets the generic kind and code 0; the cause's own kind is found only by walking
  // the chain.
  Error err(std::move(message));
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

const Error* Find(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == kind) return e;
  }
  return nullptr;
}

const Error& Root(const Error& err) {
  const Error* e = &err;
  while (e->Cause() != nullptr) e = e->Cause();
  return *e;
}

std::string LowerFirst(std::string text) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!text.empty() && upper(text[0]) && (text.size() < 2 || !upper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string ErrnoText(int errnum) { return LowerFirst(std::generic_category().message(errnum)); }

}  // namespace vek::platform
