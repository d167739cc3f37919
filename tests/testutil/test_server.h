// The scripted loopback server of tests/servers/https_server.py, run as a child process by
// the unit tests of both builds. Under wine the server is a Linux process too: it is started
// through wine's Z: drive and told to stop by removing its port file, since wine gives no
// handle to a native process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testutil/testutil.h"

namespace vek::testutil {

// Whether this is the Windows build (whose tests run under wine).
bool OnWindows();

// A Linux path as this process opens it: unchanged on Linux, through Z: under wine.
std::filesystem::path HostPath(const std::string& unix_path);

// The source tree (a Linux path in both builds).
std::string SourceRoot();

// A fresh directory under /tmp, named by a Linux path so that the server can use it too.
std::string NewServerDir();

class TestServer {
 public:
  TestServer() = default;
  TestServer(TestServer&& other) noexcept;
  TestServer& operator=(TestServer&& other) noexcept;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() { Stop(); }

  // Starts `python3 https_server.py ARGS --quiet --port-file PORT_FILE` without waiting for
  // it; an empty result, or the reason it could not start.
  std::string Launch(const std::vector<std::string>& args, const std::string& port_file);
  // Waits until the server has written its port; 0 when it has not by `give_up`.
  uint16_t WaitForPort(std::chrono::steady_clock::time_point give_up);
  uint16_t port() const { return port_; }
  // Removes the port file (which ends the server) and, on Linux, reaps it at once.
  void Stop();

 private:
  std::string port_file_;  // a Linux path
  long long pid_ = -1;     // Linux only
  uint16_t port_ = 0;
};

// Loopback servers started together for one test suite, each with its own request log, with
// the environment that makes the client trust the test CA, go direct and take no other roots.
class ServerFleet {
 public:
  struct Server {
    int id = -1;
    std::string log;  // a Linux path
    TestServer process;
  };

  // Starts one server per (id, arguments after the common ones) and waits for all of them;
  // an empty result, or why not.
  std::string Start(const std::vector<std::pair<int, std::vector<std::string>>>& plan);
  // Ends the servers, puts the environment back and removes the servers' directory.
  void Stop();
  // The server started under id; one with id -1 when there is none.
  const Server& Of(int id) const;

 private:
  std::string dir_;
  std::vector<Server> servers_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// One request as the server's --log recorded it.
struct LoggedRequest {
  bool parsed = false;  // false for a request line the server could not parse
  std::string method;
  std::string path;
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // Every value of the header `name` (compared without regard to case), in order.
  std::vector<std::string> Values(std::string_view name) const;
};

// The requests logged so far in the file at `unix_path` (none when it does not exist yet).
std::vector<LoggedRequest> ReadServerLog(const std::string& unix_path);

}  // namespace vek::testutil
