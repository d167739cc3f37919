// vek-fake-tool: a stand-in for the system programs the agent runs, driven by its arguments so
// the process runner's tests can make it print, fail, hang or fork on demand. The options are
// carried out in the order given:
//   --stdout TEXT / --stderr TEXT         write TEXT
//   --stdout-bytes N / --stderr-bytes N   write N bytes of the pattern "abc...z" repeated
//   --stdout-file PATH                    copy the bytes of a file to stdout
//   --read-stdin                          read stdin to its end, then print "stdin:<bytes>\n"
//   --sleep-ms N                          sleep
//   --spawn-grandchild-sleep-ms N         start a copy of this program that inherits stdout and
//                                         stderr and sleeps N ms; print "grandchild:<pid>\n"
//   --spawn-detached-sleep-ms N           start a copy of this program that leaves us: its own
//                                         session (Windows: no console), no stdout or stderr of
//                                         ours; it sleeps N ms; print "detached:<pid>\n"
//   --spawn-unmarked-sleep-ms N           the same, with the runner's owner mark
//                                         (VEK_PROBE_OWNER) taken out of its environment
//   --write-forever                       write the pattern to stdout until that fails
//   --exit N                              exit with N at once (Windows: any 32-bit value)
//   --print-args                          print every argument after it as "<arg>\n", unread
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#endif

namespace {

void Write(std::FILE* f, const char* data, size_t size) {
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::exit(120);
  if (std::fflush(f) != 0) std::exit(120);
}

void Write(std::FILE* f, const std::string& s) { Write(f, s.data(), s.size()); }

std::string Pattern(size_t size) {
  std::string chunk(size, '\0');
  for (size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>('a' + i % 26);
  return chunk;
}

void WritePattern(std::FILE* f, uint64_t count) {
  // 26 * 2520 bytes: a whole number of periods, so chunk after chunk continues the pattern.
  static const std::string chunk = Pattern(26 * 2520);
  while (count > 0) {
    const size_t n = count < chunk.size() ? static_cast<size_t>(count) : chunk.size();
    Write(f, chunk.data(), n);
    count -= n;
  }
}

[[noreturn]] void Exit(uint64_t code) {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef _WIN32
  ExitProcess(static_cast<UINT>(code));
#else
  std::exit(static_cast<int>(code));
#endif
}

// Starts a sleeping copy of this program; returns its pid. An attached one shares our stdout
// and stderr; a detached one has neither and leaves our session (as a daemon would). An
// unmarked one is detached and also drops the owner mark from its environment.
long SpawnSleeper(const std::string& ms, bool detached, bool unmarked = false) {
#ifdef _WIN32
  (void)unmarked;  // the runner's job object holds the tree whatever the environment says
  wchar_t self[32768];
  const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  if (n == 0 || n >= 32768) std::exit(121);
  std::wstring cmdline =
      L"\"" + std::wstring(self, n) + L"\" --sleep-ms " + std::wstring(ms.begin(), ms.end());
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = detached ? nullptr : GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = detached ? nullptr : GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = detached ? nullptr : GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const DWORD flags = detached ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP : 0;
  if (!CreateProcessW(self, cmdline.data(), nullptr, nullptr, !detached, flags, nullptr, nullptr,
                      &si, &pi)) {
    std::exit(121);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
#else
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string flag = "--sleep-ms";
  std::string value = ms;
  char* argv[] = {const_cast<char*>(self.c_str()), flag.data(), value.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (detached) {
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  }
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!unmarked || !std::string_view(*e).starts_with("VEK_PROBE_OWNER=")) env.push_back(*e);
  }
  env.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) std::exit(121);
  return static_cast<long>(pid);
#endif
}

int Main(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& opt = args[i];
    if (opt == "--print-args") {
      for (size_t j = i + 1; j < args.size(); ++j) Write(stdout, "<" + args[j] + ">\n");
      return 0;
    }
    if (opt == "--write-forever") {
      for (;;) WritePattern(stdout, 1 << 20);
    }
    if (opt == "--read-stdin") {
      char buf[4096];
      size_t total = 0;
      size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof(buf), stdin)) > 0) total += n;
      Write(stdout, "stdin:" + std::to_string(total) + "\n");
      continue;
    }
    if (i + 1 >= args.size()) {
      Write(stderr, "vek-fake-tool: " + opt + " needs a value\n");
      return 2;
    }
    const std::string& value = args[++i];
    if (opt == "--stdout") {
      Write(stdout, value);
    } else if (opt == "--stderr") {
      Write(stderr, value);
    } else if (opt == "--stdout-bytes") {
      WritePattern(stdout, std::stoull(value));
    } else if (opt == "--stderr-bytes") {
      WritePattern(stderr, std::stoull(value));
    } else if (opt == "--stdout-file") {
      std::ifstream in(std::filesystem::path(std::u8string(value.begin(), value.end())),
                       std::ios::binary);
      if (!in) return 3;
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Write(stdout, data);
    } else if (opt == "--sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(value)));
    } else if (opt == "--spawn-grandchild-sleep-ms") {
      Write(stdout, "grandchild:" + std::to_string(SpawnSleeper(value, false)) + "\n");
    } else if (opt == "--spawn-detached-sleep-ms") {
      Write(stdout, "detached:" + std::to_string(SpawnSleeper(value, true)) + "\n");
    } else if (opt == "--spawn-unmarked-sleep-ms") {
      Write(stdout, "detached:" + std::to_string(SpawnSleeper(value, true, true)) + "\n");
    } else if (opt == "--exit") {
      Exit(std::stoull(value));
    } else {
      Write(stderr, "vek-fake-tool: unknown option " + opt + "\n");
      return 2;
    }
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
// wmain: the arguments as the C runtime splits the UTF-16 command line, which is what the
// runner's quoting has to survive.
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    const int wide = static_cast<int>(wcslen(argv[i]));
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], wide, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], wide, s.data(), n, nullptr, nullptr);
    args.push_back(std::move(s));
  }
  return Main(args);
}
#else
int main(int argc, char** argv) { return Main(std::vector<std::string>(argv, argv + argc)); }
#endif
