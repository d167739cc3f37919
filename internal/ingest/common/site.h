// A site: what a listener hands to it (Request) and gets back (Answer), free of any HTTP library,
// so that the transport knows nothing of the sites behind it (the upload API, the support
// console) and their tests drive them directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/clock/clock.h"

namespace vek::ingest {

// One header field as received; names compare case-insensitively (FieldName()).
struct Field {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received: path and query, still percent-encoded
  std::string path;    // target without the query
  std::vector<Field> fields;
  std::string body;        // empty until the body is read
  std::string peer;        // "address:port" of the connection ("[v6]:port")
  std::string client;      // the sender's address: the peer's, or X-Forwarded-For's when
                           // the peer is a trusted proxy
  std::string sender;      // what the log and the store record: `peer`, or `client` when
                           // it came from a trusted proxy
  std::string client_key;  // what the per-client limits count: ClientKey of `client`
  bool tls = false;
  platform::Time received_at;  // when the head was complete

  // The value of the first field with this name (any case), if any.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// An answer. `log_detail` and `log_error` go to the request log, never to the client.
struct Answer {
  int status = 500;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<Field> fields;  // further header fields (Retry-After, ...)
  std::string diagnostic_id;  // for the request log; empty when unknown
  std::string log_error;      // the cause of a failure, for the log line only
  bool close = false;         // close the connection after this answer
};

// A request target taken apart (RFC 9112 section 3.2). Origin form ("/path?query") and absolute
// form ("https://host/path?query", which a server must accept although clients send it only
// to proxies) give the same path and query; any other form keeps its text as the path, so no
// route matches it.
struct RequestTarget {
  std::string path;       // never empty for the two forms above ("/" when the URI has none)
  std::string query;      // after the first '?', without it
  std::string authority;  // the absolute form's host[:port], which stands for Host
  bool absolute = false;
  // False for an absolute form without a host or with user information before it (a way of
  // hiding the real host, RFC 9110 section 4.2.4): such a request gets 400.
  bool valid = true;
  std::string OriginForm() const { return query.empty() ? path : path + "?" + query; }
};
RequestTarget SplitTarget(std::string_view target);

// A plain-text answer ("text\n").
Answer TextAnswer(int status, std::string text);

bool EqualFold(std::string_view a, std::string_view b);

// What a listener serves.
class Site {
 public:
  virtual ~Site() = default;
  // Called once the head is complete, before any of the body is read: an answer here is sent
  // at once and the body is never read (a wrong key, a rate limit, a path that takes none).
  // Runs on the listener's event loop, beside every other connection's I/O: it must not block
  // (no storage, no file, no hashing), only look at the head and what is held in memory.
  virtual std::optional<Answer> Screen(const Request& head) = 0;
  // The whole request, body included. Runs on the listener's workers and may block (storage).
  virtual Answer Handle(const Request& request) = 0;
};

}  // namespace vek::ingest
