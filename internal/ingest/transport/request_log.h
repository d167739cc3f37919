// The service's log on standard error: one line per request and the service's own messages,
// as text or as one JSON object per line. Whatever came from a client is escaped, so no
// request can write a line of its own, move the cursor of a terminal or hide a byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/clock/clock.h"

namespace vek::ingest {

enum class LogFormat { kText, kJSON };

struct RequestLine {
  platform::Time time;
  std::string_view sender;  // the client's address (with the port when it is the peer's)
  std::string_view method;  // empty when the head never parsed
  // The path only: a query may carry a key (?X-Diagnostics-Read-Key=...), and even its names
  // are the client's text, so nothing from the first '?' on is written.
  std::string_view target;
  int status = 0;
  std::string_view diagnostic_id;
  uint64_t body_bytes = 0;
  std::string_view error;  // the cause of a failure, for the operator
};

// Text: "TIME SENDER METHOD TARGET STATUS CODE BYTES[ error: CAUSE]", "-" for an empty field.
// JSON: {"time","sender","method","target","status","diagnostic_id","bytes"[,"error"]}.
std::string FormatRequestLine(LogFormat format, const RequestLine& line);
// Text: the message as it is (escaped); JSON: {"time","msg"}.
std::string FormatMessage(LogFormat format, const platform::Time& time, std::string_view message);

class RequestLog {
 public:
  explicit RequestLog(LogFormat format, std::FILE* out = stderr) : format_(format), out_(out) {}
  void Request(const RequestLine& line);
  void Message(std::string_view message);
  LogFormat format() const { return format_; }

 private:
  void Write(const std::string& line);
  LogFormat format_;
  std::FILE* out_;
  std::mutex mu_;
};

}  // namespace vek::ingest
