// One connection's socket as the transport reads and writes it: a single deadline over whatever
// I/O is pending, and on a TLS listener OpenSSL reading and writing the socket itself. Included by
// server.cpp alone, which keeps Boost.Asio in one translation unit.
//
// Why not asio::ssl: its stream keeps two 17 KiB record buffers per connection for as long as the
// connection lives, and its BIO pair two more, so an idle connection held about 68 KiB and every
// byte was copied twice between the socket and OpenSSL. Here OpenSSL reads straight from the
// socket into its own record buffer and gives that buffer back whenever it is empty
// (SSL_MODE_RELEASE_BUFFERS): a connection between requests holds no record buffer, and one that
// has not sent its first byte holds no TLS state at all.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace vek::ingest::transport_detail {

namespace asio = boost::asio;
// Concrete executor types: the type-erased default costs a shared-pointer copy and an indirect
// call at every step of every read.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::ip::tcp::socket::rebind_executor<Strand>::other;
using ErrorCode = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// The error every operation of a connection ends with once its deadline has passed.
inline ErrorCode TimedOut() { return boost::beast::error::timeout; }

class Conn {
 public:
  using executor_type = Strand;

  explicit Conn(Socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }

  // What the deadline's timer keeps alive while it waits: the connection's owner.
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Every operation pending at t, or started after it, ends with TimedOut(). A later deadline
  // costs nothing: the timer, armed for the earlier one, waits on when it wakes.
  void ExpiresAt(SteadyClock::time_point t) {
    deadline_ = t;
    expired_ = false;
    if (!armed_ || t < armed_for_) Arm(t);
  }
  void ExpiresAfter(SteadyClock::duration d) { ExpiresAt(SteadyClock::now() + d); }

  // Ends the pending operations with operation_aborted.
  void Cancel() {
    ErrorCode ignored;
    socket_.cancel(ignored);
  }

  void Close() {
    ErrorCode ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

  // TLS from now on: the server's side of a handshake, on a socket whose first bytes are still
  // unread. False when OpenSSL cannot make the connection's state (out of memory).
  bool StartTls(SSL_CTX* ctx) {
    ErrorCode ec;
    socket_.non_blocking(true, ec);
    if (ec) return false;
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle())) != 1) {
      return false;
    }
    // Up to four records' ciphertext in one receive rather than each record's head and rest in
    // two. The buffer is given back once it is empty.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, 4 * kRecord);
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(ssl_);
    return true;
  }
  bool Tls() const { return ssl_ != nullptr; }

  // Between requests: what was gathered for the last answer goes.
  void Idle() { std::string().swap(out_); }

  // Whether bytes already received wait to be read: then waiting for the socket could wait for
  // ever.
  bool Pending() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

  template <class Handler>
  auto AsyncHandshake(Handler&& handler) {
    return Compose<void(ErrorCode)>(TlsOp<HandshakeAttempt>{this, {}}, handler);
  }

  // Completes once the socket has something to read (or has closed), without reading it.
  template <class Handler>
  auto AsyncWaitReadable(Handler&& handler) {
    return Compose<void(ErrorCode)>(WaitOp{this}, handler);
  }

  // The socket's own bytes, under TLS too: what a client sends after the last answer is dropped
  // unread by TLS.
  template <class MutableBuffers, class Handler>
  auto AsyncReadRaw(const MutableBuffers& buffers, Handler&& handler) {
    return Compose<void(ErrorCode, size_t)>(PlainOp<MutableBuffers, false>{this, buffers}, handler);
  }

  // Beast's stream: plain or TLS.
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (ssl_ != nullptr) {
      return Compose<void(ErrorCode, size_t)>(TlsOp<ReadAttempt<MutableBuffers>>{this, {buffers}},
                                              handler);
    }
    return Compose<void(ErrorCode, size_t)>(PlainOp<MutableBuffers, false>{this, buffers}, handler);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (ssl_ != nullptr) {
      return Compose<void(ErrorCode, size_t)>(
          TlsOp<WriteAttempt<ConstBuffers>>{this, {buffers, &out_}}, handler);
    }
    return Compose<void(ErrorCode, size_t)>(PlainOp<ConstBuffers, true>{this, buffers}, handler);
  }

 private:
  template <class Signature, class Op, class Handler>
  auto Compose(Op&& op, Handler& handler) {
    return asio::async_compose<Handler, Signature>(std::forward<Op>(op), handler, socket_);
  }

  void Arm(SteadyClock::time_point t) {
    armed_ = true;
    armed_for_ = t;
    timer_.expires_at(t);
    timer_.async_wait([this, owner = owner_, generation = ++generation_](const ErrorCode& ec) {
      if (ec) return;
      const auto keep = owner.lock();
      if (!keep || generation != generation_) return;
      armed_ = false;
      if (SteadyClock::now() < deadline_) return Arm(deadline_);
      expired_ = true;
      Cancel();
    });
  }

  // What an operation that waited on the socket ends with.
  ErrorCode Failure(const ErrorCode& ec) const {
    return expired_ && (!ec || ec == asio::error::operation_aborted) ? TimedOut() : ec;
  }

  // The error OpenSSL left for a failed call, as the error queue holds it.
  static ErrorCode SslFailure(int result_error) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (result_error == SSL_ERROR_SYSCALL && e == 0) {
      return errno != 0 ? ErrorCode(errno, asio::error::get_system_category())
                        : ErrorCode(asio::error::eof);
    }
    if (e == 0) return asio::error::eof;
    return ErrorCode(static_cast<int>(e), asio::error::get_ssl_category());
  }

  // An operation that ends without waiting hands its result over through the executor, never from
  // inside the call that started it.
  struct Result {
    bool ready = false;
    ErrorCode ec;
    size_t n = 0;
  };

  // Ends op: at once after a wait, through the executor otherwise.
  template <class Op, class Self>
  static void Deliver(Op& op, Self& self, bool waited, ErrorCode ec, size_t n) {
    if (waited) return op.Finish(self, ec, n);
    op.result = {true, ec, n};
    auto ex = self.get_executor();
    asio::post(ex, std::move(self));
  }

  // Plain reads and writes, and the raw reads of a TLS connection.
  template <class Buffers, bool kWrite>
  struct PlainOp {
    Conn* c;
    Buffers buffers;
    Result result{};
    bool started = false;

    template <class Self>
    void Finish(Self& self, ErrorCode ec, size_t n) {
      self.complete(ec, n);
    }

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, size_t n = 0) {
      if (result.ready) return Finish(self, result.ec, result.n);
      if (started) return Finish(self, c->Failure(ec), n);
      if (c->expired_) return Deliver(*this, self, false, TimedOut(), 0);
      started = true;
      if constexpr (kWrite) {
        c->socket_.async_write_some(buffers, std::move(self));
      } else {
        c->socket_.async_read_some(buffers, std::move(self));
      }
    }
  };

  struct WaitOp {
    Conn* c;
    Result result{};
    bool started = false;

    template <class Self>
    void Finish(Self& self, ErrorCode ec, size_t) {
      self.complete(ec);
    }

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}) {
      if (result.ready) return Finish(self, result.ec, 0);
      if (started) return Finish(self, c->Failure(ec), 0);
      if (c->expired_) return Deliver(*this, self, false, TimedOut(), 0);
      // Bytes already here: no round through the reactor (and connections that sent at once are
      // taken in the order they came).
      ErrorCode ignored;
      if (c->Pending() || c->socket_.available(ignored) > 0)
        return Deliver(*this, self, false, {}, 0);
      started = true;
      c->socket_.async_wait(Socket::wait_read, std::move(self));
    }
  };

  struct HandshakeAttempt {
    static constexpr bool kBytes = false;
    int operator()(SSL* ssl, size_t* done) const {
      *done = 0;
      return SSL_do_handshake(ssl);
    }
  };

  template <class Buffers>
  struct ReadAttempt {
    static constexpr bool kBytes = true;
    Buffers buffers;
    int operator()(SSL* ssl, size_t* done) const {
      *done = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        const asio::mutable_buffer b(*it);
        if (b.size() == 0) continue;
        char* p = static_cast<char*>(b.data());
        if (SSL_read_ex(ssl, p, b.size(), done) != 1) return 0;
        // More records whose bytes have already come: one operation takes them all.
        size_t n = 0;
        while (*done < b.size() && SSL_has_pending(ssl) == 1 &&
               SSL_read_ex(ssl, p + *done, b.size() - *done, &n) == 1) {
          *done += n;
        }
        ERR_clear_error();  // a failure after some bytes comes back on the next read
        return 1;
      }
      return 1;  // nothing to read into
    }
  };

  // The largest TLS record's payload: smaller buffers (an answer's head, a short body) are gathered
  // into one record rather than sent as a record each.
  static constexpr size_t kRecord = 16 * 1024;

  template <class Buffers>
  struct WriteAttempt {
    static constexpr bool kBytes = true;
    Buffers buffers;
    std::string* out;
    int operator()(SSL* ssl, size_t* done) const {
      *done = 0;
      auto it = asio::buffer_sequence_begin(buffers);
      const auto end = asio::buffer_sequence_end(buffers);
      while (it != end && asio::const_buffer(*it).size() == 0) ++it;
      if (it == end) return 1;
      const asio::const_buffer first(*it);
      if (first.size() >= kRecord) return SSL_write_ex(ssl, first.data(), first.size(), done);
      // The same bytes each time OpenSSL asks for the write to be tried again.
      out->clear();
      for (; it != end && out->size() < kRecord; ++it) {
        const asio::const_buffer b(*it);
        out->append(static_cast<const char*>(b.data()), std::min(b.size(), kRecord - out->size()));
      }
      return SSL_write_ex(ssl, out->data(), out->size(), done);
    }
  };

  // A TLS call, tried again each time the socket becomes ready for what OpenSSL asked for.
  template <class Attempt>
  struct TlsOp {
    Conn* c;
    Attempt attempt;
    Result result{};
    bool waited = false;

    template <class Self>
    void Finish(Self& self, ErrorCode ec, size_t n) {
      if constexpr (Attempt::kBytes) {
        self.complete(ec, n);
      } else {
        self.complete(ec);
      }
    }

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}) {
      if (result.ready) return Finish(self, result.ec, result.n);
      if (ec || c->expired_) return Deliver(*this, self, waited, c->Failure(ec), 0);
      ERR_clear_error();
      size_t done = 0;
      const int r = attempt(c->ssl_, &done);
      if (r > 0) return Deliver(*this, self, waited, {}, done);
      const int why = SSL_get_error(c->ssl_, r);
      switch (why) {
        case SSL_ERROR_WANT_READ:
          waited = true;
          return c->socket_.async_wait(Socket::wait_read, std::move(self));
        case SSL_ERROR_WANT_WRITE:
          waited = true;
          return c->socket_.async_wait(Socket::wait_write, std::move(self));
        case SSL_ERROR_ZERO_RETURN:
          ERR_clear_error();
          return Deliver(*this, self, waited, asio::error::eof, 0);
        default:
          return Deliver(*this, self, waited, SslFailure(why), 0);
      }
    }
  };

  Socket socket_;
  asio::steady_timer timer_;
  std::weak_ptr<void> owner_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  SteadyClock::time_point armed_for_{};
  bool armed_ = false;
  bool expired_ = false;
  uint64_t generation_ = 0;
  SSL* ssl_ = nullptr;
  std::string out_;  // small buffers gathered into one record
};

}  // namespace vek::ingest::transport_detail
