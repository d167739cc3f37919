// The transport on Boost.Beast and Boost.Asio. This is the only file that includes them (with
// conn.h, which only it includes): they are slow to compile, and five build trees compile the
// project.
//
// Asio closes every handler it runs with a memory fence (std_fenced_block), which GCC reports
// under -fsanitize=thread as a fence ThreadSanitizer cannot see. The handlers' hand-over between
// threads goes through the scheduler's mutex, which it does see, so the report is left out. It
// must be set before the first include: the fence's location is in the standard library.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "internal/ingest/transport/server.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "internal/ingest/transport/body_memory.h"
#include "internal/ingest/transport/conn.h"
#include "internal/ingest/transport/metrics.h"
#include "internal/ingest/transport/request_log.h"
#include "internal/platform/text/utf8.h"

namespace vek::ingest {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using platform::Error;
using transport_detail::Conn;
using transport_detail::Socket;
using transport_detail::Strand;

// TLS 1.2: ECDHE key exchange with AEAD ciphers only, in this order. TLS 1.3's suites are all
// AEAD and stay OpenSSL's.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char kHsts[] = "max-age=31536000";
constexpr size_t kLingerBytes = 1024 * 1024;
constexpr size_t kBufferSlack = 16 * 1024;
constexpr size_t kBodyReads = 64 * 1024;

std::string_view Sv(beast::string_view s) { return {s.data(), s.size()}; }

Clock::duration ToClock(platform::Duration d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

// Time allowed for n bytes at the slowest accepted rate.
Clock::duration AtRate(uint64_t n, size_t rate) {
  if (rate == 0) return std::chrono::hours(24 * 365);
  return std::chrono::milliseconds(n * 1000 / rate);
}

// Reads a PEM file whole. OpenSSL reading it itself reports an unreadable file only as a
// failure to load, without the file's name or the system's reason.
std::expected<std::string, Error> ReadPem(std::string_view what, const std::string& file) {
  auto fail = [&](int err) {
    return std::unexpected(Error("load " + std::string(what) + " " + file + ": " +
                                 std::error_code(err, std::generic_category()).message()));
  };
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return fail(errno);
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const int err = std::ferror(f) != 0 ? errno : 0;
  std::fclose(f);
  if (err != 0) {
    OPENSSL_cleanse(text.data(), text.size());
    return fail(err);
  }
  return text;
}

std::expected<std::shared_ptr<ssl::context>, Error> LoadTls(const std::string& cert_file,
                                                            const std::string& key_file) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* c = ctx->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(
        c, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    // Idle connections give their record buffers back.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1) {
      return std::unexpected(Error("TLS: the cipher list is not supported"));
    }
    if (SSL_CTX_set1_groups_list(c, "X25519:P-256:P-384") != 1) {
      return std::unexpected(Error("TLS: the key exchange groups are not supported"));
    }
    const auto cert = ReadPem("TLS certificate", cert_file);
    if (!cert) return std::unexpected(cert.error());
    boost::system::error_code ec;
    ctx->use_certificate_chain(asio::buffer(*cert), ec);
    if (ec) {
      return std::unexpected(Error("load TLS certificate " + cert_file + ": " + ec.message()));
    }
    auto key = ReadPem("TLS key", key_file);
    if (!key) return std::unexpected(key.error());
    ctx->use_private_key(asio::buffer(*key), ssl::context::pem, ec);
    OPENSSL_cleanse(key->data(), key->size());
    if (ec) return std::unexpected(Error("load TLS key " + key_file + ": " + ec.message()));
    if (SSL_CTX_check_private_key(c) != 1) {
      return std::unexpected(
          Error("TLS key " + key_file + " does not belong to certificate " + cert_file));
    }
    return ctx;
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string("TLS: ") + e.what()));
  }
}

// The notAfter of the context's leaf certificate, in Unix seconds.
std::optional<int64_t> NotAfter(ssl::context& ctx) {
  const X509* leaf = SSL_CTX_get0_certificate(ctx.native_handle());
  std::tm t{};  // UTC
  if (leaf == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &t) != 1) return std::nullopt;
  return static_cast<int64_t>(::timegm(&t));
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  const std::string host = a.is_v6() && !a.to_v6().is_v4_mapped() ? "[" + a.to_string() + "]"
                           : a.is_v6()                            ? a.to_v6().to_v4().to_string()
                                                                  : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

std::string AddressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().to_string();
  return a.to_string();
}

class SessionBase;

// A connection waiting for a request's first byte, which may give its descriptor away. The
// session leaves the list (under Server::Impl::conn_mu) before it is destroyed. Its owner is
// locked only to close it, and released outside the mutex: the last reference may run the
// session's destructor, which takes the mutex.
struct Waiting {
  SessionBase* session;
  std::weak_ptr<SessionBase> owner;
  Clock::time_point since;
};

// A request body in a string that grows with what arrives. The library's string body reserves
// the declared Content-Length at once, which an upload that never sends it would hold.
struct ArrivedBody {
  using value_type = std::string;

  static uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Stop() = 0;       // the graceful stop began
  virtual void Cut() = 0;        // the shutdown timeout passed
  virtual void Evict() = 0;      // its descriptor went to a newer connection
  virtual void Shed() = 0;       // body memory was taken back from some clients
  virtual void Handshake() = 0;  // its turn for a TLS handshake came
  SessionBase(Strand ex, std::string key) : executor(std::move(ex)), client_key(std::move(key)) {}
  Strand executor;
  const std::string client_key;  // the peer's, which its connection counts against
  // Guarded by Server::Impl::conn_mu.
  bool waiting = false;
  bool evicted = false;  // no longer counted: it closes
  std::list<Waiting>::iterator waiting_at;
};

// Per listener: its settings and the counts its caps are checked against (under
// Server::Impl::conn_mu).
struct ListenerCounts {
  Listener config;
  size_t open = 0;
  std::unordered_map<std::string, size_t> per_client;
  std::list<Waiting> waiting;                  // oldest first
  std::unique_ptr<asio::thread_pool> workers;  // runs this listener's site
  // TLS handshakes in progress per client, and the connections that wait for one of their
  // client's handshakes to end before theirs begins.
  std::unordered_map<std::string, size_t> handshaking;
  std::unordered_map<std::string, std::deque<std::weak_ptr<SessionBase>>> handshake_queue;
};

}  // namespace

struct Server::Impl {
  ServerOptions options;
  RequestLog* log = nullptr;
  Metrics* metrics = nullptr;
  std::vector<std::unique_ptr<ListenerCounts>> counts;
  std::mutex conn_mu;     // the counts of every listener
  size_t open_total = 0;  // of options.max_connections

  std::mutex sessions_mu;
  std::list<std::weak_ptr<SessionBase>> sessions;
  std::atomic<bool> stopping{false};
  std::atomic<bool> destroying{false};
  std::unique_ptr<BodyMemory> body_memory;  // bodies being read or handled
  Clock::time_point stop_deadline{};        // written before `stopping` is set

  std::mutex tls_mu;
  std::shared_ptr<ssl::context> tls;

  // Destroyed before the members above: pending handlers own sessions, whose destructors
  // give back their counts.
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> control{ioc.get_executor()};
  asio::steady_timer stop_timer{control};
  asio::steady_timer final_timer{control};
  std::unique_ptr<asio::signal_set> hangup;  // SIGHUP, when there is something to reload
  bool reload_tls = false;                   // a listener serves TLS
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::unique_ptr<asio::steady_timer>> accept_retry;
  std::vector<int> ports;

  std::shared_ptr<ssl::context> CurrentTls() {
    std::lock_guard lock(tls_mu);
    return tls;
  }

  // Loads the certificate and key for new connections and publishes the certificate's expiry;
  // on failure the old pair stays.
  platform::MaybeError LoadCertificate(const std::string& cert_file, const std::string& key_file) {
    auto fresh = LoadTls(cert_file, key_file);
    if (!fresh) return fresh.error();
    const std::optional<int64_t> not_after = NotAfter(**fresh);
    {
      std::lock_guard lock(tls_mu);
      tls = *fresh;
    }
    if (metrics != nullptr && not_after) metrics->CertificateExpiry(*not_after);
    return std::nullopt;
  }

  std::list<std::weak_ptr<SessionBase>>::iterator Register(std::weak_ptr<SessionBase> s) {
    std::lock_guard lock(sessions_mu);
    return sessions.insert(sessions.end(), std::move(s));
  }

  void Uncount(ListenerCounts& lc, SessionBase& s) {
    --lc.open;
    --open_total;
    auto p = lc.per_client.find(s.client_key);
    if (p != lc.per_client.end() && --p->second == 0) lc.per_client.erase(p);
  }

  void Unregister(std::list<std::weak_ptr<SessionBase>>::iterator it, ListenerCounts& lc,
                  SessionBase& s) {
    {
      std::lock_guard lock(conn_mu);
      if (s.waiting) lc.waiting.erase(s.waiting_at);
      if (!s.evicted) Uncount(lc, s);
    }
    if (metrics != nullptr) metrics->ConnectionClosed();
    bool last = false;
    {
      std::lock_guard lock(sessions_mu);
      sessions.erase(it);
      last = sessions.empty() && stopping.load();
    }
    if (last && !destroying.load()) {
      asio::post(control, [this] {
        stop_timer.cancel();
        final_timer.cancel();
      });
    }
  }

  void EnterWaiting(ListenerCounts& lc, const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(conn_mu);
    if (s->evicted || s->waiting) return;
    s->waiting = true;
    s->waiting_at = lc.waiting.insert(lc.waiting.end(), Waiting{s.get(), s, Clock::now()});
  }

  // False when the connection was evicted meanwhile: it must close.
  bool LeaveWaiting(ListenerCounts& lc, SessionBase& s) {
    std::lock_guard lock(conn_mu);
    if (s.waiting) {
      lc.waiting.erase(s.waiting_at);
      s.waiting = false;
    }
    return !s.evicted;
  }

  // Whether listener i may open one more connection (under conn_mu): within the budget, with
  // the unused part of every reservation left to its listener.
  bool Fits(size_t i) const {
    if (counts[i]->open < counts[i]->config.reserved_connections) return true;
    size_t unused = 0;
    for (const auto& c : counts) {
      unused += c->config.reserved_connections - std::min(c->open, c->config.reserved_connections);
    }
    return open_total + unused < options.max_connections;
  }

  // Makes room for listener i (under conn_mu): the connection that has waited longest for a
  // first byte, on listener i (or, unless `own`, on one above its reservation), no longer counts,
  // and *to_close is set to close it (null when it is already being destroyed). False when there is
  // no such connection.
  bool EvictFor(size_t i, bool own, std::shared_ptr<SessionBase>* to_close) {
    ListenerCounts* from = nullptr;
    for (size_t j = 0; j < counts.size(); ++j) {
      ListenerCounts& c = *counts[j];
      if (c.waiting.empty() || (j != i && (own || c.open <= c.config.reserved_connections))) {
        continue;
      }
      if (from == nullptr || c.waiting.front().since < from->waiting.front().since) from = &c;
    }
    if (from == nullptr) return false;
    SessionBase& s = *from->waiting.front().session;
    *to_close = from->waiting.front().owner.lock();
    from->waiting.pop_front();
    s.waiting = false;
    s.evicted = true;
    Uncount(*from, s);
    return true;
  }

  template <class Fn>
  void ForEachSession(Fn fn) {
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lock(sessions_mu);
      for (auto& w : sessions) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) asio::post(s->executor, [s, fn] { fn(*s); });
  }

  // Whether a handshake from the peer ip (client `key`) may begin now; if not, s waits its turn
  // and its Handshake runs when one of the client's handshakes ends.
  bool AdmitHandshake(ListenerCounts& lc, const std::string& ip, const std::string& key,
                      std::weak_ptr<SessionBase> s) {
    size_t cap = lc.config.limits.max_handshakes_per_ip;
    // A trusted reverse proxy carries many senders' handshakes.
    const auto parsed = ParseIP(ip);
    if (parsed && InAny(lc.config.trusted_proxies, *parsed)) cap = 0;
    std::lock_guard lock(conn_mu);
    size_t& n = lc.handshaking[key];
    if (cap == 0 || n < cap) {
      ++n;
      return true;
    }
    lc.handshake_queue[key].push_back(std::move(s));
    return false;
  }

  // A handshake of client `key` ended: its slot goes to the client's next waiting connection.
  void HandshakeDone(ListenerCounts& lc, const std::string& key) {
    std::shared_ptr<SessionBase> next;
    {
      std::lock_guard lock(conn_mu);
      auto q = lc.handshake_queue.find(key);
      while (!next && q != lc.handshake_queue.end() && !q->second.empty()) {
        next = q->second.front().lock();
        q->second.pop_front();
      }
      if (q != lc.handshake_queue.end() && q->second.empty()) lc.handshake_queue.erase(q);
      if (!next || destroying.load()) {
        auto h = lc.handshaking.find(key);
        if (h != lc.handshaking.end() && --h->second == 0) lc.handshaking.erase(h);
        if (!next) return;
      }
    }
    if (destroying.load()) return;
    asio::post(next->executor, [next] { next->Handshake(); });
  }

  void Accept(size_t i);
  void OnAccept(size_t i, Socket socket);
  void ArmHangup();
  void BeginStop();
};

namespace {

// One connection, from accept to close. tls: the context its handshake will use; null on a plain
// listener.
class Session : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, ListenerCounts& lc, Socket socket, std::string peer, std::string ip,
          std::string key, std::shared_ptr<ssl::context> tls)
      : SessionBase(socket.get_executor(), std::move(key)),
        srv_(srv),
        lc_(lc),
        limits_(lc.config.limits),
        tls_(std::move(tls)),
        stream_(std::move(socket)),
        peer_(std::move(peer)),
        ip_(std::move(ip)),
        accepted_(Clock::now()),
        // Nothing the parser keeps whole (a head, a chunk line with its extensions, the
        // trailer) may grow the buffer past this.
        buffer_(limits_.max_head_bytes + kBufferSlack) {}

  ~Session() override {
    EndHandshake();
    ReleaseBody();
    srv_.Unregister(registration_, lc_, *this);
  }

  void Start(std::list<std::weak_ptr<SessionBase>>::iterator registration) {
    registration_ = registration;
    stream_.SetOwner(this->weak_from_this());
    asio::dispatch(executor, [self = this->shared_from_this()] { self->Begin(); });
  }

  void Stop() override {
    // Idle connections close now; the others finish what they read (see Cut).
    if (phase_ == Phase::kIdle) Close();
  }

  void Evict() override {
    if (phase_ != Phase::kDone) Close();
  }

  void Shed() override {
    // The pending read ends at once; its handler answers 503.
    if (phase_ == Phase::kBody && srv_.body_memory->Revoked(hold_)) {
      shed_ = true;
      stream_.Cancel();
    }
  }

  void Cut() override {
    switch (phase_) {
      case Phase::kScreen:
      case Phase::kHandle:
        cut_ = true;  // the answer goes out when the site returns, if the clock allows
        break;
      case Phase::kDone:
        break;
      default:
        Close();
    }
  }

 private:
  enum class Phase {
    kFirstByte,
    kHandshake,
    kIdle,
    kHead,
    kScreen,
    kBody,
    kHandle,
    kWrite,
    kLinger,
    kDone
  };

  bool Tls() const { return tls_ != nullptr; }

  // Until its first byte a connection costs no TLS work, holds no buffer and may give its
  // descriptor to a newer one (Impl::EvictFor).
  void Begin() {
    head_deadline_ = accepted_ + ToClock(limits_.head_timeout);
    stream_.ExpiresAt(head_deadline_);
    phase_ = Phase::kFirstByte;
    srv_.EnterWaiting(lc_, this->shared_from_this());
    stream_.AsyncWaitReadable([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->srv_.LeaveWaiting(self->lc_, *self) || self->phase_ != Phase::kFirstByte) {
        return self->Close();
      }
      self->Greet();
    });
  }

  void Greet() {
    if (Tls()) {
      phase_ = Phase::kHandshake;
      if (srv_.AdmitHandshake(lc_, ip_, client_key, this->weak_from_this())) return Handshake();
      // Nothing more of it is read while it waits its turn; the head deadline still holds.
      wait_.emplace(executor);
      wait_->expires_at(head_deadline_);
      wait_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec && !self->handshake_slot_) self->Close();
      });
    } else {
      ReadHead();
    }
  }

  void Handshake() override {
    handshake_slot_ = true;
    if (wait_) wait_->cancel();
    if (phase_ == Phase::kDone) return EndHandshake();
    // A turn that comes when too little of the head deadline is left for any client to finish
    // the handshake and send a request is given on at once, rather than spent on the crypto of a
    // connection that is about to be cut.
    if (Clock::now() + LateTurn() >= head_deadline_) {
      Close();
      return EndHandshake();
    }
    if (!stream_.StartTls(tls_->native_handle())) {
      Close();
      return EndHandshake();
    }
    stream_.AsyncHandshake([self = this->shared_from_this()](beast::error_code ec) {
      self->EndHandshake();
      if (ec) return self->Close();
      self->ReadHead();
    });
  }

  Clock::duration LateTurn() const {
    return std::min<Clock::duration>(std::chrono::seconds(1), ToClock(limits_.head_timeout) / 4);
  }

  void EndHandshake() {
    if (!handshake_slot_) return;
    handshake_slot_ = false;
    srv_.HandshakeDone(lc_, client_key);
  }

  // Between requests: wait for the first byte of the next one.
  void WaitIdle() {
    if (srv_.stopping.load()) return Linger();
    if (buffer_.size() > 0 || stream_.Pending()) {  // a pipelined request is already here
      head_deadline_ = Clock::now() + ToClock(limits_.head_timeout);
      stream_.ExpiresAt(head_deadline_);
      return ReadHead();
    }
    // Nothing is held while it waits: the next request's bytes are read once they come.
    phase_ = Phase::kIdle;
    buffer_.shrink_to_fit();
    stream_.Idle();
    stream_.ExpiresAfter(ToClock(limits_.idle_timeout));
    srv_.EnterWaiting(lc_, this->shared_from_this());
    stream_.AsyncWaitReadable([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->srv_.LeaveWaiting(self->lc_, *self) || self->phase_ != Phase::kIdle) {
        return self->Close();
      }
      self->head_deadline_ = Clock::now() + ToClock(self->limits_.head_timeout);
      self->stream_.ExpiresAt(self->head_deadline_);
      self->ReadHead();
    });
  }

  void ReadHead() {
    phase_ = Phase::kHead;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(limits_.max_head_bytes));
    parser_->body_limit(limits_.max_body);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (phase_ == Phase::kDone) return;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return Refuse(431, "request head too large");
    }
    if (ec == http::error::body_limit) return Refuse(413, "report too large");
    if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding) {
      return Refuse(400, "conflicting or malformed message length");
    }
    if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Refuse(400, "malformed request");
    }
    if (ec) return Close();  // timed out, reset or closed: nobody to answer

    req_ = Request{};
    const auto& msg = parser_->get();
    size_t fields = 0;
    for (auto it = msg.begin(); it != msg.end(); ++it) ++fields;
    if (fields > limits_.max_head_fields) return Refuse(431, "too many header fields");
    req_.method = std::string(msg.method_string());
    const RequestTarget target = SplitTarget(Sv(msg.target()));
    req_.target = target.OriginForm();
    req_.path = target.path;
    std::string forwarded;
    size_t transfer_encodings = 0;
    for (const auto& f : msg) {
      req_.fields.push_back({std::string(f.name_string()), std::string(f.value())});
      if (f.name() == http::field::transfer_encoding) ++transfer_encodings;
      if (EqualFold(Sv(f.name_string()), "X-Forwarded-For")) {
        if (!forwarded.empty()) forwarded += ",";
        forwarded += std::string(f.value());
      }
    }
    // Strict framing (RFC 9112): the only transfer coding taken is a lone "chunked", and
    // never beside a Content-Length (the parser refuses that pairing and conflicting
    // lengths itself).
    if (transfer_encodings > 0 &&
        (transfer_encodings != 1 || !parser_->chunked() || msg.version() < 11 ||
         !EqualFold(platform::text::TrimSpace(Sv(msg[http::field::transfer_encoding])),
                    "chunked"))) {
      return Refuse(400, "unsupported Transfer-Encoding");
    }
    if (msg.version() >= 11 && msg.count(http::field::host) != 1) {
      return Refuse(400, "exactly one Host field is required");
    }
    if (target.absolute) {
      if (!target.valid) return Refuse(400, "bad request target");
      // The target's authority stands for Host (RFC 9112 section 3.2.2).
      bool replaced = false;
      for (Field& f : req_.fields) {
        if (EqualFold(f.name, "Host")) {
          f.value = target.authority;
          replaced = true;
        }
      }
      if (!replaced) req_.fields.push_back({"Host", target.authority});
    }
    req_.peer = peer_;
    const auto& trusted = lc_.config.trusted_proxies;
    req_.client = ClientAddress(
        ip_, forwarded.empty() ? std::nullopt : std::optional<std::string_view>(forwarded),
        trusted);
    req_.sender = req_.client == ip_ ? peer_ : req_.client;
    req_.client_key = ClientKey(req_.client, srv_.options.ipv6_prefix);
    req_.tls = Tls();
    req_.received_at = platform::Now();
    keep_alive_ = parser_->keep_alive();

    // The site screens the head on the event loop (it must not block there): a hand-over to a
    // worker and back would cost more than the screening.
    phase_ = Phase::kScreen;
    std::optional<Answer> answer;
    try {
      answer = lc_.config.site->Screen(req_);
    } catch (const std::exception& e) {
      answer = TextAnswer(500, "internal error");
      answer->log_error = e.what();
    }
    OnScreen(std::move(answer));
  }

  void OnScreen(std::optional<Answer> answer) {
    if (phase_ == Phase::kDone) return;
    if (answer) return Send(std::move(*answer));
    if (parser_->is_done()) return Dispatch();
    srv_.body_memory->Begin(hold_, req_.client_key);
    const auto expect = parser_->get()[http::field::expect];
    if (EqualFold(Sv(expect), "100-continue")) {
      continue_.emplace(http::status::continue_, parser_->get().version());
      phase_ = Phase::kWrite;
      stream_.ExpiresAfter(ToClock(limits_.send_timeout));
      http::async_write(stream_, *continue_,
                        [self = this->shared_from_this()](beast::error_code ec, size_t) {
                          self->continue_.reset();
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (phase_ == Phase::kDone) return;
    phase_ = Phase::kBody;
    body_start_ = Clock::now();
    body_received_ = 0;
    // The parser reads at most the buffer's free room at a time: a body comes in a few large
    // reads rather than hundreds of kilobyte ones. Given back when the connection goes idle.
    buffer_.reserve(std::min(kBodyReads, buffer_.max_size()));
    NextBodyPart();
  }

  // Each read must come before the body falls below the slowest accepted rate, counted from
  // a grace of one head timeout.
  // The whole body must come within the body timeout, however steadily it trickles.
  void NextBodyPart() {
    stream_.ExpiresAt(std::min(body_start_ + ToClock(limits_.body_timeout),
                               body_start_ + ToClock(limits_.head_timeout) +
                                   AtRate(body_received_, limits_.min_body_rate)));
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                            self->OnBodyPart(ec, n);
                          });
  }

  void OnBodyPart(beast::error_code ec, size_t n) {
    body_received_ += n;
    if (srv_.metrics != nullptr) srv_.metrics->BytesReceived(n);
    if (phase_ != Phase::kBody) return;
    if (shed_) return Busy("this address held more than its share of -max-body-memory");
    if (ec == http::error::body_limit) return Refuse(413, "report too large");
    // A chunk line or trailer longer than the buffer, or chunked framing that does not parse.
    if (ec == http::error::buffer_overflow ||
        (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message)) {
      return Refuse(400, "malformed chunked body");
    }
    if (ec) {
      if (ec == beast::error::timeout) {
        LogCut(408, Clock::now() >= body_start_ + ToClock(limits_.body_timeout)
                        ? "the body took longer than -body-timeout"
                        : "the body arrived below the slowest accepted rate");
      }
      return Close();
    }
    switch (n == 0 ? BodyMemory::Grant::kGranted : srv_.body_memory->Grow(hold_, n)) {
      case BodyMemory::Grant::kRefused:
        return Busy("the bodies being received fill -max-body-memory");
      case BodyMemory::Grant::kGrantedRevoking:
        srv_.ForEachSession([](SessionBase& s) { s.Shed(); });
        break;
      case BodyMemory::Grant::kGranted:
        break;
    }
    if (parser_->is_done()) return Dispatch();
    NextBodyPart();
  }

  void Dispatch() {
    req_.body = std::move(parser_->get().body());
    phase_ = Phase::kHandle;
    OnWorker(
        [self = this->shared_from_this()] { return self->lc_.config.site->Handle(self->req_); },
        [](Session& s, Answer answer) { s.Send(std::move(answer)); });
  }

  // Runs fn on a worker and then done(*this, result) on this session's strand. The work guard
  // keeps the event loop from ending while a site is still busy with a request.
  template <class Fn, class Done>
  void OnWorker(Fn fn, Done done) {
    auto guard = asio::make_work_guard(executor);
    auto ex = executor;
    asio::post(*lc_.workers, [self = this->shared_from_this(), fn = std::move(fn), done, ex,
                              guard = std::move(guard)]() mutable {
      using Result = decltype(fn());
      std::optional<Result> result;
      try {
        result.emplace(fn());
      } catch (const std::exception& e) {
        Answer a = TextAnswer(500, "internal error");
        a.log_error = e.what();
        result.emplace(std::move(a));
      }
      asio::post(ex, [self, done, result = std::move(*result)]() mutable {
        done(*self, std::move(result));
      });
      guard.reset();
    });
  }

  void ReleaseBody() { srv_.body_memory->Release(hold_); }

  // The body's bytes found no room: the rest is not read.
  void Busy(std::string why) {
    // What arrived of it goes at once: the linger after the answer must not hold it.
    ReleaseBody();
    if (parser_) std::string().swap(parser_->get().body());
    Answer busy = TextAnswer(503, "busy, try again later");
    busy.fields.push_back({"Retry-After", "5"});
    busy.log_error = std::move(why);
    busy.close = true;
    Send(std::move(busy));
  }

  // An answer to a request whose head or body could not be taken: the rest is not read.
  void Refuse(int status, std::string text) {
    if (req_.method.empty() && parser_) {
      // The request line may have parsed before the rest failed: the log names it.
      req_.method = std::string(parser_->get().method_string());
      const RequestTarget target = SplitTarget(Sv(parser_->get().target()));
      req_.target = target.OriginForm();
      req_.path = target.path;
    }
    Answer a = TextAnswer(status, std::move(text));
    a.close = true;
    Send(std::move(a));
  }

  void Send(Answer answer) {
    if (phase_ == Phase::kDone) return;
    const bool body_unread = parser_ && !parser_->is_done();
    close_after_ = answer.close || body_unread || !keep_alive_ || srv_.stopping.load() || cut_;
    phase_ = Phase::kWrite;
    status_ = answer.status;
    diagnostic_id_ = std::move(answer.diagnostic_id);
    log_error_ = std::move(answer.log_error);
    res_.emplace();
    res_->version(parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
    res_->result(static_cast<unsigned>(answer.status));
    res_->set(http::field::content_type, answer.content_type);
    res_->set(http::field::cache_control, "no-store");
    res_->set("X-Content-Type-Options", "nosniff");
    if (Tls()) res_->set(http::field::strict_transport_security, kHsts);
    // insert, not set: a site may send a field more than once (Set-Cookie).
    for (const Field& f : answer.fields) res_->insert(f.name, f.value);
    res_->keep_alive(!close_after_);
    res_->body() = std::move(answer.body);
    res_->prepare_payload();
    auto deadline = Clock::now() + ToClock(limits_.send_timeout) +
                    AtRate(res_->body().size(), limits_.min_body_rate);
    // During a stop an answer gets until just before the service must have exited.
    if (srv_.stopping.load()) {
      deadline = std::min(deadline, srv_.stop_deadline + std::chrono::milliseconds(700));
    }
    stream_.ExpiresAt(deadline);
    http::async_write(stream_, *res_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        self->Logged();
                        if (ec || self->phase_ != Phase::kWrite) return self->Close();
                        self->res_.reset();
                        if (self->close_after_) return self->Linger();
                        self->parser_.reset();
                        self->req_ = Request{};
                        self->ReleaseBody();
                        self->WaitIdle();
                      });
  }

  void Logged() {
    RequestLine line;
    line.time = platform::Now();
    line.sender = req_.sender.empty() ? std::string_view(peer_) : std::string_view(req_.sender);
    line.method = req_.method;
    line.target = req_.path;
    line.status = status_;
    line.diagnostic_id = diagnostic_id_;
    line.body_bytes = req_.body.empty() ? body_received_ : req_.body.size();
    line.error = log_error_;
    srv_.log->Request(line);
  }

  void LogCut(int status, std::string why) {
    status_ = status;
    diagnostic_id_.clear();
    log_error_ = std::move(why);
    Logged();
  }

  // After the last answer: the sending side closes and whatever the client still sends is
  // read and dropped for a short while, so the answer is not lost to a reset.
  void Linger() {
    phase_ = Phase::kLinger;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.ExpiresAfter(ToClock(limits_.linger));
    linger_buf_ = std::make_unique<char[]>(4096);
    LingerRead();
  }

  void LingerRead() {
    stream_.AsyncReadRaw(
        asio::buffer(linger_buf_.get(), 4096),
        [self = this->shared_from_this()](beast::error_code ec, size_t n) {
          self->lingered_ += n;
          if (ec || self->lingered_ > kLingerBytes || self->phase_ != Phase::kLinger) {
            return self->Close();
          }
          self->LingerRead();
        });
  }

  void Close() {
    phase_ = Phase::kDone;
    if (wait_) wait_->cancel();
    stream_.Close();
  }

  Server::Impl& srv_;
  ListenerCounts& lc_;
  const Limits& limits_;
  std::shared_ptr<ssl::context> tls_;
  Conn stream_;
  std::string peer_;
  std::string ip_;
  Clock::time_point accepted_;
  std::list<std::weak_ptr<SessionBase>>::iterator registration_;

  Phase phase_ = Phase::kHandshake;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<ArrivedBody>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> res_;
  Request req_;
  bool keep_alive_ = false;
  bool close_after_ = false;
  bool cut_ = false;
  Clock::time_point head_deadline_{};
  Clock::time_point body_start_{};
  uint64_t body_received_ = 0;
  BodyMemory::Hold hold_;                   // of srv_.body_memory
  std::optional<asio::steady_timer> wait_;  // for a turn to handshake
  bool handshake_slot_ = false;
  bool shed_ = false;
  int status_ = 0;
  std::string diagnostic_id_;
  std::string log_error_;
  std::unique_ptr<char[]> linger_buf_;
  size_t lingered_ = 0;
};

}  // namespace

void Server::Impl::Accept(size_t i) {
  acceptors[i]->async_accept(asio::make_strand(ioc.get_executor()),
                             [this, i](beast::error_code ec, Socket socket) {
                               if (ec == asio::error::operation_aborted || stopping.load()) return;
                               if (ec) {
                                 // Out of descriptors or memory: accepting again at once would only
                                 // spin.
                                 accept_retry[i]->expires_after(std::chrono::milliseconds(50));
                                 accept_retry[i]->async_wait([this, i](beast::error_code wait_ec) {
                                   if (!wait_ec && !stopping.load()) Accept(i);
                                 });
                                 return;
                               }
                               OnAccept(i, std::move(socket));
                               Accept(i);
                             });
}

void Server::Impl::OnAccept(size_t i, Socket socket) {
  ListenerCounts& lc = *counts[i];
  beast::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;
  const std::string ip = AddressText(remote.address());
  const Limits& limits = lc.config.limits;
  // A trusted reverse proxy carries many senders' connections: only the total cap holds it.
  const auto parsed_ip = ParseIP(ip);
  const bool per_ip_cap = limits.max_connections_per_ip != 0 &&
                          !(parsed_ip && InAny(lc.config.trusted_proxies, *parsed_ip));
  std::string key = ClientKey(ip, options.ipv6_prefix);
  bool refused = false;
  std::shared_ptr<SessionBase> evicted;
  {
    std::lock_guard lock(conn_mu);
    const auto held = lc.per_client.find(key);
    const size_t from_client = held != lc.per_client.end() ? held->second : 0;
    if (per_ip_cap && from_client >= limits.max_connections_per_ip) {
      refused = true;
    } else if (lc.open >= limits.max_connections) {
      refused = !EvictFor(i, true, &evicted);
    } else if (!Fits(i)) {
      refused = !EvictFor(i, false, &evicted);
    }
    if (!refused) {
      ++lc.open;
      ++open_total;
      ++lc.per_client[key];
    }
  }
  if (evicted) asio::post(evicted->executor, [evicted] { evicted->Evict(); });
  if (refused) {
    // A reset and nothing else: no handshake, no buffers, no TIME_WAIT.
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    if (metrics != nullptr) metrics->ConnectionRefused();
    return;
  }
  if (metrics != nullptr) metrics->ConnectionOpened();
  socket.set_option(tcp::no_delay(true), ec);
  const std::string peer = EndpointText(remote);
  auto s = std::make_shared<Session>(*this, lc, std::move(socket), peer, ip, std::move(key),
                                     lc.config.tls ? CurrentTls() : nullptr);
  s->Start(Register(s));
}

void Server::Impl::ArmHangup() {
  hangup->async_wait([this](beast::error_code ec, int) {
    if (ec || stopping.load()) return;
    if (reload_tls) {
      if (auto err = LoadCertificate(options.tls_cert_file, options.tls_key_file)) {
        log->Message("reload TLS certificate: " + err->Message() +
                     "; keeping the previous certificate and key");
      } else {
        log->Message("reloaded TLS certificate " + options.tls_cert_file + " and key " +
                     options.tls_key_file);
      }
    }
    if (options.on_hangup) options.on_hangup();
    ArmHangup();
  });
}

void Server::Impl::BeginStop() {
  if (stopping.load()) return;
  stop_deadline = Clock::now() + ToClock(options.shutdown_timeout);
  stopping.store(true);
  for (size_t i = 0; i < acceptors.size(); ++i) {
    asio::post(acceptors[i]->get_executor(), [acc = acceptors[i].get(), t = accept_retry[i].get()] {
      beast::error_code ignored;
      acc->close(ignored);
      t->cancel();
    });
  }
  if (hangup) {
    beast::error_code ignored;
    hangup->cancel(ignored);
  }
  ForEachSession([](SessionBase& s) { s.Stop(); });
  bool none = false;
  {
    std::lock_guard lock(sessions_mu);
    none = sessions.empty();
  }
  if (none) return;
  stop_timer.expires_at(stop_deadline);
  stop_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    ForEachSession([](SessionBase& s) { s.Cut(); });
    // Whatever is still running then (an answer being written to a client that reads
    // nothing) does not hold the exit past the bound.
    final_timer.expires_after(std::chrono::milliseconds(800));
    final_timer.async_wait([this](beast::error_code ec2) {
      if (!ec2) ioc.stop();
    });
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  for (auto& lc : impl_->counts) {
    if (lc->workers) lc->workers->join();
  }
  impl_->destroying = true;
}

std::expected<std::unique_ptr<Server>, Error> Server::Bind(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->log = options.log;
  impl->metrics = options.metrics;
  bool any_tls = false;
  for (const Listener& l : options.listeners) any_tls = any_tls || l.tls;
  if (any_tls) {
    if (auto err = impl->LoadCertificate(options.tls_cert_file, options.tls_key_file)) {
      return std::unexpected(std::move(*err));
    }
  }
  try {
    for (const Listener& l : options.listeners) {
      beast::error_code ec;
      const auto address = asio::ip::make_address(l.host, ec);
      if (ec) return std::unexpected(Error("listen on " + l.host + ": not an IP address"));
      const tcp::endpoint ep(address, static_cast<unsigned short>(l.port));
      const std::string where = "listen on " + EndpointText(ep);
      auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(impl->ioc));
      acc->open(ep.protocol(), ec);
      if (ec) return std::unexpected(Error(where + ": " + ec.message()));
      // SO_REUSEADDR only, never SO_REUSEPORT: a second instance on a busy port must fail
      // rather than take half of the connections.
      acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (address.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
      acc->bind(ep, ec);
      if (ec) return std::unexpected(Error(where + ": " + ec.message()));
      acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return std::unexpected(Error(where + ": " + ec.message()));
      impl->ports.push_back(acc->local_endpoint().port());
      impl->acceptors.push_back(std::move(acc));
      impl->accept_retry.push_back(
          std::make_unique<asio::steady_timer>(impl->acceptors.back()->get_executor()));
      auto lc = std::make_unique<ListenerCounts>();
      lc->config = l;
      impl->counts.push_back(std::move(lc));
    }
    impl->reload_tls = any_tls;
    if (any_tls || options.on_hangup) {
      impl->hangup = std::make_unique<asio::signal_set>(impl->control, SIGHUP);
    }
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string("listen: ") + e.what()));
  }
  impl->body_memory = std::make_unique<BodyMemory>(options.max_body_memory);
  impl->options = std::move(options);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port(size_t i) const { return impl_->ports.at(i); }

std::string Server::URL(size_t i) const {
  const Listener& l = impl_->options.listeners.at(i);
  const bool v6 = l.host.find(':') != std::string::npos;
  return std::string(l.tls ? "https" : "http") + "://" + (v6 ? "[" + l.host + "]" : l.host) + ":" +
         std::to_string(Port(i));
}

platform::MaybeError Server::Run(const platform::Context& ctx) {
  Impl& impl = *impl_;
  for (auto& lc : impl.counts) {
    const int n = lc->config.workers > 0 ? lc->config.workers : impl.options.workers;
    lc->workers = std::make_unique<asio::thread_pool>(std::max(1, n));
  }
  for (size_t i = 0; i < impl.acceptors.size(); ++i) impl.Accept(i);
  if (impl.hangup) impl.ArmHangup();
  auto registration =
      ctx.OnDone([&impl] { asio::post(impl.control, [&impl] { impl.BeginStop(); }); });
  auto run = [&impl] {
    for (;;) {
      try {
        impl.ioc.run();
        return;
      } catch (const std::exception& e) {
        impl.log->Message(std::string("serve: ") + e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < impl.options.io_threads; ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  for (auto& lc : impl.counts) lc->workers->join();
  return std::nullopt;
}

platform::MaybeError Server::ReloadCertificate() {
  return impl_->LoadCertificate(impl_->options.tls_cert_file, impl_->options.tls_key_file);
}

}  // namespace vek::ingest
