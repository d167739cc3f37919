// The ingestion service's HTTP(S) transport: event-driven listeners that hold thousands of idle
// or slow connections cheaply, a deadline on every phase of a connection, bounded heads and
// bodies, connection caps, TLS with certificate reload, and a graceful stop. What a listener
// serves is a Site (http.h); the HTTP library stays inside server.cpp.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/ingest/common/net.h"
#include "internal/ingest/common/site.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace vek::ingest {

class RequestLog;
class Metrics;

// The limits of one listener; the defaults are the service's.
struct Limits {
  // From accept (or the first byte of a later request on a kept-alive connection) to a
  // complete head, the TLS handshake included.
  platform::Duration head_timeout = 10 * platform::kSecond;
  size_t max_head_bytes = 64 * 1024;  // request line and fields; larger gets 431
  size_t max_head_fields = 100;       // more gets 431
  size_t max_body = 16 * 1024 * 1024;
  // Slowest accepted body, in bytes per second, after a grace of head_timeout. Answers are
  // held to the same rate after send_timeout.
  size_t min_body_rate = 1024;
  // The longest a whole body may take, however steadily it comes.
  platform::Duration body_timeout = 5 * platform::kMinute;
  platform::Duration idle_timeout = 60 * platform::kSecond;  // between requests
  platform::Duration send_timeout = 30 * platform::kSecond;
  size_t max_connections = 1024;       // of this listener; ServerOptions::max_connections holds all
  size_t max_connections_per_ip = 64;  // per client (ClientKey); 0: no cap
  // TLS handshakes in progress from one client (ClientKey); its further connections wait,
  // unread, for their turn, so that a flood of handshakes from a few addresses cannot fill the
  // event loops. 0: no cap.
  size_t max_handshakes_per_ip = 2;
  // After an early refusal, unread request bytes are read and dropped for at most this long,
  // so the answer is not lost to a reset while the client is still sending.
  platform::Duration linger = platform::kSecond;
};

struct Listener {
  std::string name;  // for messages: "uploads", "metrics"
  std::string host;
  int port = 0;      // 0: any free port
  bool tls = false;  // with the server's certificate
  Site* site = nullptr;
  std::vector<Cidr> trusted_proxies;  // X-Forwarded-For is believed from these peers only
  // Connections of ServerOptions::max_connections kept for this listener alone, so that a
  // flood on another listener cannot take every descriptor.
  size_t reserved_connections = 0;
  Limits limits;
  // Threads of its own that run its site (0: ServerOptions::workers), so that a site that
  // blocks holds no other listener's requests.
  int workers = 0;
};

struct ServerOptions {
  std::vector<Listener> listeners;
  std::string tls_cert_file;  // PEM chain, needed when a listener has TLS
  std::string tls_key_file;
  // Open connections over every listener at once: the descriptors left once storage and the
  // log have theirs (DescriptorBudget in config.h). When none is left, the connection that has
  // waited longest for a request's first byte closes to make room, so idle connections cannot
  // keep out clients that send something.
  size_t max_connections = 1024;
  int io_threads = 2;
  int workers = 32;  // threads per listener that run its site (storage may block)
  // Request bodies held in memory at once, over every connection: a body is counted by the
  // bytes that have arrived, until its answer is sent. Each client address may hold a fair
  // share of it (BodyMemory); a body whose bytes find no room gets 503 with Retry-After.
  size_t max_body_memory = 512 * 1024 * 1024;
  platform::Duration shutdown_timeout = 10 * platform::kSecond;
  // IPv6 clients are counted by this prefix (ClientKey) in the per-client limits.
  int ipv6_prefix = kDefaultIPv6Prefix;
  RequestLog* log = nullptr;   // required
  Metrics* metrics = nullptr;  // optional
  // Called on SIGHUP, after the certificate is reloaded, on an event loop (so it only reads
  // small files): the rest of the service reloads what it reads from files. Optional.
  std::function<void()> on_hangup;
};

class Server {
 public:
  // Loads the certificate and binds every listener; a busy port, an unreadable certificate or
  // key is an error that names it. Nothing is served before Run.
  static std::expected<std::unique_ptr<Server>, platform::Error> Bind(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port and URL of listener i.
  int Port(size_t i) const;
  std::string URL(size_t i) const;

  // Serves until ctx ends, then stops: no new connections, every request already read gets
  // its answer, idle connections close, and whatever has not sent a whole head within the
  // shutdown timeout is cut. SIGHUP reloads the certificate and key meanwhile, then calls
  // ServerOptions::on_hangup.
  platform::MaybeError Run(const platform::Context& ctx);

  // Loads the certificate and key again for new connections; on failure the old pair stays.
  platform::MaybeError ReloadCertificate();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::ingest
