#include "internal/ingest/transport/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/ingest/transport/request_log.h"
#include "tests/testutil/testutil.h"

namespace vek::ingest {
namespace {

using std::chrono::steady_clock;

// Generous: a busy machine, or one running the tests under a sanitizer, is slow, never this slow.
constexpr auto kPatience = std::chrono::seconds(30);

// Echoes what it got (and the field X-Echo), so a test sees which request an answer belongs to.
// "/refused" is refused from the head alone; "/close" asks for the connection to close after its
// answer.
class EchoSite final : public Site {
 public:
  std::optional<Answer> Screen(const Request& head) override {
    if (head.path == "/refused") return TextAnswer(403, "refused");
    return std::nullopt;
  }
  Answer Handle(const Request& request) override {
    std::string echo = request.method + " " + request.target + " " + request.body;
    if (const auto v = request.Header("X-Echo")) echo += " X-Echo: " + std::string(*v);
    Answer a = TextAnswer(200, std::move(echo));
    a.close = request.path == "/close";
    return a;
  }
};

// A plain-HTTP server on 127.0.0.1 with the given limits, serving until the object goes away.
// Its request log goes to a file that log() reads.
class RunningServer {
 public:
  explicit RunningServer(const Limits& limits, std::function<void()> on_hangup = nullptr) {
    log_file_ = std::fopen((dir_.path() / "requests.log").string().c_str(), "w");
    log_.emplace(LogFormat::kText, log_file_);
    ServerOptions options;
    Listener l;
    l.name = "uploads";
    l.host = "127.0.0.1";
    l.site = &site_;
    l.limits = limits;
    options.listeners.push_back(l);
    options.io_threads = 2;
    options.workers = 2;
    options.log = &*log_;
    options.on_hangup = std::move(on_hangup);
    auto bound = Server::Bind(std::move(options));
    if (!bound) {
      ADD_FAILURE() << bound.error().Message();
      return;
    }
    server_ = std::move(*bound);
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx] { (void)server_->Run(ctx); });
  }
  ~RunningServer() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    log_.reset();
    if (log_file_ != nullptr) std::fclose(log_file_);
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  int port() const { return server_ ? server_->Port(0) : 0; }

  // The request log once it holds `text`, or as it is after kPatience. A cut is logged after
  // the stream's own timer has closed the socket, so the client may see the close first.
  std::string LogOnce(std::string_view text) const {
    const auto until = steady_clock::now() + kPatience;
    std::string log = testutil::ReadFile(dir_.path() / "requests.log");
    while (log.find(text) == std::string::npos && steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = testutil::ReadFile(dir_.path() / "requests.log");
    }
    return log;
  }

 private:
  testutil::TempDir dir_;
  EchoSite site_;
  std::FILE* log_file_ = nullptr;
  std::optional<RequestLog> log_;
  std::unique_ptr<Server> server_;
  platform::CancelFunc cancel_;
  std::thread thread_;
};

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// A raw loopback connection: bytes out exactly as written, answers parsed by Content-Length.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect to port " << port;
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Errors are left to the reads: a server that refuses early may stop reading.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Up to n answers; fewer when the connection ends first or nothing comes for kPatience.
  std::vector<Reply> Read(size_t n) {
    std::vector<Reply> replies;
    while (replies.size() < n) {
      const size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Reply r;
        r.head = pending_.substr(0, end);
        std::sscanf(r.head.c_str(), "HTTP/1.%*d %d", &r.status);
        size_t length = 0;
        if (const size_t at = Lower(r.head).find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::stoul(r.head.substr(at + 17));
        }
        if (pending_.size() >= end + 4 + length) {
          r.body = pending_.substr(end + 4, length);
          pending_.erase(0, end + 4 + length);
          replies.push_back(std::move(r));
          continue;
        }
      }
      if (!Fill()) break;
    }
    return replies;
  }

  // Whether the server ends the connection (within kPatience) without sending anything more.
  bool Closes() {
    while (Fill()) {
    }
    return eof_ && pending_.empty();
  }

  std::string_view unread() const { return pending_; }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Reads what comes; false at the end of the connection (a reset counts) or after kPatience.
  bool Fill() {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
      return false;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

Limits SmallLimits() {
  Limits l;
  l.max_head_bytes = 4096;
  l.max_head_fields = 20;
  l.max_body = 1024;
  return l;
}

// Whether a connection stays open after its answer: a further request on it is answered.
void ExpectStaysOpen(Client& c) {
  c.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto again = c.Read(1);
  ASSERT_EQ(again.size(), 1u) << "the connection closed";
  EXPECT_EQ(again[0].status, 200);
  EXPECT_EQ(again[0].body, "GET /again \n");
}

// Framing by RFC 9112, strictly: every way of disagreeing about where a request ends is refused
// and the connection closes, since nothing after it can be trusted to start a request.
TEST(ServerFraming, EachRequestGetsItsStatusAndTheConnectionItsFate) {
  RunningServer server(SmallLimits());
  const std::string post = "POST /up HTTP/1.1\r\nHost: x\r\n";
  const std::string long_head = post + "X-Long: " + std::string(5000, 'a') + "\r\n\r\n";
  std::string many_fields = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 25; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  many_fields += "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool closes;
    std::string body = {};  // of the answer, when it matters
  };
  const Case cases[] = {
      {"plain GET", "GET /a?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, false, "GET /a?q=1 \n"},
      {"length", post + "Content-Length: 5\r\n\r\nhello", 200, false, "POST /up hello\n"},
      {"equal lengths in one field", post + "Content-Length: 5, 5\r\n\r\nhello", 200, false,
       "POST /up hello\n"},
      {"two different lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400,
       true},
      {"negative length", post + "Content-Length: -1\r\n\r\nhello", 400, true},
      {"length over the body limit", post + "Content-Length: 1025\r\n\r\n", 413, true},
      {"length 2^40", post + "Content-Length: 1099511627776\r\n\r\n", 413, true},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, false,
       "POST /up hello\n"},
      {"length and chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400,
       true},
      {"chunked and length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400,
       true},
      {"chunked twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       true},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400, true},
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\nhello", 400, true},
      {"chunked in HTTP/1.0",
       "POST /up HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400, true},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400,
       true},
      {"chunk size past the body limit", post + "Transfer-Encoding: chunked\r\n\r\n401\r\n", 413,
       true},
      {"chunk line past the buffer",
       post + "Transfer-Encoding: chunked\r\n\r\n5;" + std::string(30000, 'e'), 400, true},
      {"over-long head", long_head, 431, true},
      {"too many fields", many_fields, 431, true},
      // A folded line is unfolded into one space (RFC 9112 section 5.2), never taken for a
      // field of its own.
      {"obs-fold", "GET / HTTP/1.1\r\nHost: x\r\nX-Echo: a\r\n Host: y\r\n\r\n", 200, false,
       "GET /  X-Echo: a Host: y\n"},
      {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", 400, true},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, true},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, true},
      {"absolute form", "GET http://h:1/a?b HTTP/1.1\r\nHost: x\r\n\r\n", 200, false,
       "GET /a?b \n"},
      {"absolute form with user information", "GET http://u:p@h/a HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       true},
      {"absolute form without a host", "GET http:///a HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"not HTTP", "HELLO\r\n\r\n", 400, true},
      // Refused from the head: the unread body cannot be skipped safely.
      {"refused before the body",
       "POST /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 403, true},
      {"refused without a body", "GET /refused HTTP/1.1\r\nHost: x\r\n\r\n", 403, false},
      // Keep-alive: HTTP/1.1 keeps the connection unless told otherwise, HTTP/1.0 only when
      // asked; the site may close it too.
      {"HTTP/1.1 Connection: close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
       true},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", 200, true},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false},
      {"closed by the site", "GET /close HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.Send(c.request);
    const auto replies = client.Read(1);
    ASSERT_EQ(replies.size(), 1u) << "no answer; got: " << client.unread();
    EXPECT_EQ(replies[0].status, c.status) << replies[0].head;
    if (!c.body.empty()) {
      EXPECT_EQ(replies[0].body, c.body);
    }
    const bool says_close = replies[0].head.find("Connection: close") != std::string::npos;
    if (c.closes) {
      EXPECT_TRUE(client.Closes()) << "the connection stayed open";
      // An HTTP/1.0 client is told by the absence of keep-alive.
      if (c.request.find(" HTTP/1.0\r\n") == std::string::npos) {
        EXPECT_TRUE(says_close);
      }
    } else {
      EXPECT_FALSE(says_close);
      ExpectStaysOpen(client);
    }
  }
}

// Requests sent in one go are answered one by one, in order, and the last one's close holds.
TEST(ServerFraming, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer server(SmallLimits());
  Client client(server.port());
  client.Send(
      "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /two HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /four HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
      "GET /five HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto replies = client.Read(5);
  std::vector<std::string> bodies;
  for (const Reply& r : replies) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"POST /one abc\n", "GET /two \n", "POST /three de\n",
                                              "GET /four \n"}));
  EXPECT_TRUE(client.Closes());
}

// Every phase of a connection has a deadline: a client that stops sending is cut, with no
// answer (nobody may be reading it) and, for a body, a 408 in the request log that says why.
TEST(ServerDeadlines, AConnectionThatStopsSendingIsCut) {
  struct Case {
    const char* name;
    std::function<void(Limits&)> limits;
    std::string sent;
    std::string logged = {};  // the cause in the request log's 408 line, when the cut is logged
  };
  const std::string body_head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc";
  const Case cases[] = {
      {"nothing sent", [](Limits& l) { l.head_timeout = platform::kSecond; }, ""},
      {"half a head", [](Limits& l) { l.head_timeout = platform::kSecond; },
       "GET / HTTP/1.1\r\nHo"},
      {"idle after an answer", [](Limits& l) { l.idle_timeout = platform::kSecond; },
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"half a head after an answer", [](Limits& l) { l.head_timeout = 2 * platform::kSecond; },
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n"},
      {"a body past the body timeout",
       [](Limits& l) {
         l.min_body_rate = 0;  // no rate: the body timeout alone
         l.body_timeout = platform::kSecond;
       },
       body_head, "the body took longer than -body-timeout"},
      {"a body below the slowest rate",
       [](Limits& l) {
         l.min_body_rate = 1024;
         l.head_timeout = platform::kSecond;  // the grace before the rate counts
       },
       body_head, "the body arrived below the slowest accepted rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits = SmallLimits();
    c.limits(limits);
    RunningServer server(limits);
    Client client(server.port());
    client.Send(c.sent);
    // Whole requests among what was sent are answered first.
    const size_t whole = c.sent.starts_with("GET /a ") ? 1 : 0;
    EXPECT_EQ(client.Read(whole).size(), whole);
    EXPECT_TRUE(client.Closes()) << "still open after " << kPatience.count() << " s";
    if (!c.logged.empty()) {
      const std::string line = "POST /up 408 - 3 error: " + c.logged + "\n";
      const std::string log = server.LogOnce(line);
      EXPECT_NE(log.find(line), std::string::npos) << log;
    }
  }
}

// SIGHUP reaches the rest of the service through on_hangup, also when no listener has TLS
// (so there is no certificate to reload), and the server goes on serving.
TEST(ServerHangUp, EachSignalCallsTheHookAndServingGoesOn) {
  std::atomic<int> calls{0};
  RunningServer server(SmallLimits(), [&calls] { ++calls; });
  for (int want = 1; want <= 2; ++want) {
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    const auto until = steady_clock::now() + kPatience;
    while (calls.load() < want && steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(calls.load(), want);
    Client client(server.port());
    client.Send("GET /after-hangup HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto replies = client.Read(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "GET /after-hangup \n");
  }
}

}  // namespace
}  // namespace vek::ingest
