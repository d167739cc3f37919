#include "internal/ingest/server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/platform/text/timefmt.h"

namespace vek::ingest {

namespace {

// One write per line, so lines from the worker threads never interleave.
void LogLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The diagnostic code a handler saw, for the log line the server writes after it on the same
// worker thread.
thread_local std::string logged_code;

std::optional<std::string_view> Header(const httplib::Request& req, const char* name) {
  auto it = req.headers.find(name);
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

void Reply(httplib::Response& res, Answer answer) {
  res.status = answer.status;
  res.set_content(std::move(answer.body), answer.content_type.c_str());
  logged_code = std::move(answer.diagnostic_id);
}

std::string Sender(const httplib::Request& req) {
  const bool v6 = req.remote_addr.find(':') != std::string::npos;
  return (v6 ? "[" + req.remote_addr + "]" : req.remote_addr) + ":" +
         std::to_string(req.remote_port);
}

}  // namespace

platform::MaybeError Serve(const platform::Context& ctx, const Config& config,
                           const Handlers& handlers) {
  std::unique_ptr<httplib::Server> server;
  if (config.plain_http) {
    server = std::make_unique<httplib::Server>();
  } else {
    server = std::make_unique<httplib::SSLServer>(config.tls_cert_file.c_str(),
                                                  config.tls_key_file.c_str());
  }
  if (!server->is_valid()) {
    return platform::Error("load TLS certificate " + config.tls_cert_file + " and key " +
                           config.tls_key_file + ": not usable");
  }

  const int threads = config.threads;
  server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // An agent sends one report per connection; the benchmark keeps its connections, and a
  // short idle time keeps a stop from waiting long on idle ones.
  server->set_keep_alive_max_count(1000);
  server->set_keep_alive_timeout(2);
  server->set_read_timeout(30);
  server->set_write_timeout(30);
  server->set_payload_max_length(config.body_limit);
  server->set_tcp_nodelay(true);

  server->Post(kReportsPath, [&](const httplib::Request& req, httplib::Response& res) {
    Upload upload;
    upload.key = Header(req, "X-Diagnostics-Key");
    const std::string content_type = req.get_header_value("Content-Type");
    upload.content_type = content_type;
    upload.body = req.body;
    const std::string sender = Sender(req);
    upload.sender = sender;
    upload.received_at = platform::Now();
    Reply(res, handlers.HandleUpload(upload));
  });
  server->Get(std::string(kReportsPath) + "/([^/]+)", [&](const httplib::Request& req,
                                                          httplib::Response& res) {
    Reply(res, handlers.HandleLookup(Header(req, "X-Diagnostics-Read-Key"), req.matches[1].str()));
  });
  if (config.bench_static) {
    // The benchmark's peer: the same connection, TLS and body reading, and no storage.
    server->Post("/bench/static", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content(R"({"id":1,"diagnostic_id":"static","received_at":"2025-01-01T00:00:00Z"})",
                      "application/json");
    });
  }
  // Refusals httplib makes itself (oversize body, unknown path) get a short text too.
  server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const char* text = res.status == 413   ? "report too large\n"
                       : res.status == 404 ? "not found\n"
                                           : "request refused\n";
    res.set_content(text, "text/plain; charset=utf-8");
  });
  // Time, sender, request, status, diagnostic code, size; never a header, so never a key.
  server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    const std::string code = logged_code.empty() ? "-" : logged_code;
    logged_code.clear();
    LogLine(platform::text::FormatRFC3339Nano(platform::Now()) + " " + Sender(req) + " " +
            req.method + " " + req.path + " " + std::to_string(res.status) + " " + code + " " +
            std::to_string(req.body.size()) + "\n");
  });

  int port = config.port;
  if (port == 0) {
    port = server->bind_to_any_port(config.host);
    if (port < 0) return platform::Error("listen on " + config.host + ": cannot bind");
  } else if (!server->bind_to_port(config.host, port)) {
    return platform::Error("listen on " + config.host + ":" + std::to_string(port) +
                           ": cannot bind");
  }
  const bool v6 = config.host.find(':') != std::string::npos;
  LogLine(std::string("listening on ") + (config.plain_http ? "http" : "https") + "://" +
          (v6 ? "[" + config.host + "]" : config.host) + ":" + std::to_string(port) + "\n");

  // stop() does nothing before the accept loop runs, so an early stop waits for the loop.
  auto [serving, done_serving] = platform::WithCancel(ctx);
  std::atomic<bool> returned{false};
  httplib::Server* raw = server.get();
  std::jthread stopper([raw, serving, &returned] {
    serving.Wait();
    while (!returned.load()) {
      if (raw->is_running()) {
        raw->stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // listen_after_bind returns once stop() has closed the socket and the worker pool has run
  // every connection it took: a request in flight ends with its answer.
  const bool ok = raw->listen_after_bind();
  returned = true;
  done_serving();
  stopper.join();
  if (!ok && !ctx.Done()) return platform::Error("serve: the listening socket failed");
  return std::nullopt;
}

}  // namespace vek::ingest
