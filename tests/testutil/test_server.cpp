/*
 * Runs scripted HTTPS servers as child processes, learns their ports and reads back the requests
 * they logged. The port file links the two sides: Launch passes its path, WaitForPort polls it for
 * the number and Stop deletes it. ServerFleet launches all its servers before it waits for the
 * first, so they start up side by side. Paths are kept in Linux form and pass through HostPath
 * only where this process opens them.
 */
#include "testutil/test_server.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vek::testutil {

namespace {

#ifdef _WIN32
constexpr bool kOnWindows = true;

bool Spawn(const std::vector<std::string>& args, long long*) {
  std::wstring cmd = L"Z:\\usr\\bin\\python3";
  // Arguments are quoted but not escaped, and widened byte by byte, so they have to be ASCII with
  // no quotes and no backslash at the end.
  for (const auto& a : args) cmd += L" \"" + std::wstring(a.begin(), a.end()) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer. With no program name
  // given, it takes the first word of that line.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return false;
  }
  // Closing the handles does not end the process.
  if (pi.hProcess != nullptr) CloseHandle(pi.hProcess);
  if (pi.hThread != nullptr) CloseHandle(pi.hThread);
  return true;
}

// There is no pid to signal here; Stop has removed the port file by now, which ends the server.
void Reap(long long&) {}
#else
constexpr bool kOnWindows = false;

bool Spawn(const std::vector<std::string>& args, long long* pid) {
  std::vector<std::string> argv_s = {"python3"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change until the spawn is done.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  // On failure *pid is left alone, so a TestServer keeps its -1 and Reap skips it.
  if (posix_spawnp(&child, "python3", nullptr, nullptr, argv.data(), environ) != 0) return false;
  *pid = child;
  return true;
}

void Reap(long long& pid) {
  // kill takes 0 and negative numbers as process groups, and -1 as every process it may signal, so
  // they must not get through.
  if (pid <= 0) return;
  kill(static_cast<pid_t>(pid), SIGTERM);
  // Waits for the child to end, so it leaves no zombie and writes nothing more once Stop returns.
  waitpid(static_cast<pid_t>(pid), nullptr, 0);
  pid = -1;
}
#endif

}  // namespace

bool OnWindows() { return kOnWindows; }

std::filesystem::path HostPath(const std::string& unix_path) {
  if (kOnWindows) return "Z:" + unix_path;
  return unix_path;
}

std::string SourceRoot() { return VEK_SOURCE_DIR; }

std::string NewServerDir() {
  std::random_device rd;
  const std::string dir = "/tmp/vek-server-test-" + std::to_string(rd()) + std::to_string(rd());
  std::filesystem::create_directories(HostPath(dir));
  return dir;
}

// The source has to end up empty: its destructor calls Stop, which would otherwise delete the port
// file and end the server that now belongs to this object.
TestServer::TestServer(TestServer&& other) noexcept
    : port_file_(std::move(other.port_file_)),
      pid_(std::exchange(other.pid_, -1)),
      port_(std::exchange(other.port_, 0)) {
  other.port_file_.clear();
}

TestServer& TestServer::operator=(TestServer&& other) noexcept {
  if (this != &other) {
    // The server held so far is ended first; once its pid and port file are overwritten, nothing
    // could stop it.
    Stop();
    port_file_ = std::move(other.port_file_);
    other.port_file_.clear();
    pid_ = std::exchange(other.pid_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

std::string TestServer::Launch(const std::vector<std::string>& args, const std::string& port_file) {
  const std::string script = SourceRoot() + "/tests/servers/https_server.py";
  if (!std::filesystem::exists(HostPath(script))) return "no server script at " + script;
  if (kOnWindows && !std::filesystem::exists(HostPath("/usr/bin/python3"))) {
    return "no /usr/bin/python3 on the Linux side";
  }
  std::vector<std::string> full = {script, "--quiet"};
  full.insert(full.end(), args.begin(), args.end());
  full.insert(full.end(), {"--port-file", port_file});
  // port_file_ is set only after a successful spawn, so after a failed first launch WaitForPort
  // returns 0 at once.
  if (!Spawn(full, &pid_)) return "cannot start python3";
  port_file_ = port_file;
  return {};
}

uint16_t TestServer::WaitForPort(std::chrono::steady_clock::time_point give_up) {
  // A port once found is kept, and later calls return it without reading the file.
  while (port_ == 0 && !port_file_.empty() && std::chrono::steady_clock::now() < give_up) {
    std::ifstream in(HostPath(port_file_));
    int port = 0;
    // A missing or empty file fails to read and is opened again 20 ms later.
    if (in >> port && port > 0) {
      port_ = static_cast<uint16_t>(port);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return port_;
}

void TestServer::Stop() {
  if (!port_file_.empty()) {
    std::error_code ec;
    std::filesystem::remove(HostPath(port_file_), ec);
    port_file_.clear();
  }
  Reap(pid_);
  port_ = 0;
}

std::vector<std::string> LoggedRequest::Values(std::string_view name) const {
  auto lower = [](std::string_view in) {
    std::string out(in);
    // Lowers ASCII letters only, whatever the locale: 'A' is 65, 'a' is 97.
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  };
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) out.push_back(v);
  }
  return out;
}

std::vector<LoggedRequest> ReadServerLog(const std::string& unix_path) {
  std::vector<LoggedRequest> out;
  std::ifstream in(HostPath(unix_path), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // A line still being written has no end yet; it counts at the next reading.
    if (in.eof()) break;
    // With exceptions off, a malformed line gives a discarded value and is skipped.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    LoggedRequest r;
    // j is const, so [] cannot add a key: each key read here has to be in the line, even if its
    // value is null.
    r.parsed = !j["method"].is_null();
    if (r.parsed) {
      r.method = j["method"].get<std::string>();
      r.path = j["path"].get<std::string>();
    }
    r.request_line = j["requestline"].get<std::string>();
    for (const auto& h : j["headers"]) {
      r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
    const std::string hex = j["body_hex"].get<std::string>();
    // Two digits make one byte: "4a6f" gives 0x4a 0x6f, "Jo".
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      r.body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// A failed launch returns at once with the environment untouched; servers already started stay in
// servers_ until Stop or destruction.
std::string ServerFleet::Start(const std::vector<std::pair<int, std::vector<std::string>>>& plan) {
  dir_ = NewServerDir();
  int n = 0;
  for (const auto& [id, extra] : plan) {
    const std::string log = dir_ + "/log-" + std::to_string(n);
    // The servers share one certificate directory, so the single ca.pem set below serves for all
    // of them.
    std::vector<std::string> args = {"--certs", dir_ + "/certs", "--lifetime", "300", "--log", log};
    args.insert(args.end(), extra.begin(), extra.end());
    Server s{id, log, {}};
    std::string why_not = s.process.Launch(args, dir_ + "/port-" + std::to_string(n++));
    if (!why_not.empty()) return why_not;
    servers_.push_back(std::move(s));
  }
  std::string why_not;
  // One deadline for the whole fleet: 60 seconds in total, not for each server.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (auto& s : servers_) {
    if (s.process.WaitForPort(give_up) == 0) why_not = "the test server did not start in time";
  }
  // Changed only after the launches, so the servers inherit the environment as it was.
  env_.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", dir_ + "/certs/ca.pem"));
  for (const char* name : {"SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
    env_.push_back(std::make_unique<ScopedEnv>(name, ""));
  }
  return why_not;
}

void ServerFleet::Stop() {
  // Destroying the elements stops the servers, before their directory is removed below. References
  // from Of are invalid from here on.
  servers_.clear();
  env_.clear();
  // Under wine the servers end by themselves once their port file is gone.
  if (kOnWindows) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::error_code ec;
  // Without a Start dir_ is empty, and HostPath would turn it into "Z:" itself.
  if (!dir_.empty()) std::filesystem::remove_all(HostPath(dir_), ec);
}

const ServerFleet::Server& ServerFleet::Of(int id) const {
  for (const auto& s : servers_) {
    if (s.id == id) return s;
  }
  // Static because a reference to it is returned; its port is 0 and its log path empty.
  static const Server none{};
  return none;
}

}  // namespace vek::testutil
