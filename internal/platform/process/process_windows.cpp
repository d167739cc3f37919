#include <fmt/format.h>
#include <windows.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/platform/process/process.h"
#include "internal/platform/winutil/winutil.h"

namespace vek::platform::process {

namespace {

using internal::AppendBounded;
using winutil::ToUTF16;
using winutil::ToUTF8;

// How long the pipes may stay open once the program itself has exited: a descendant that
// inherited them must not hold the run up.
constexpr DWORD kExitGraceMs = 200;
// Each later step of stopping the readers (tree killed, I/O cancelled) gets this long.
constexpr DWORD kReaderStopMs = 500;
// A terminated process is normally gone at once; this only keeps a stuck one from hanging us.
constexpr DWORD kKillWaitMs = 5000;
constexpr DWORD kChunk = 64 * 1024;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void Reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\dir" or "\\server\share": a directory that does not depend on the current drive or
// directory.
bool IsAbsolute(std::wstring_view dir) {
  if (dir.size() >= 3 && dir[1] == L':' && IsSeparator(dir[2])) return true;
  return dir.size() >= 2 && IsSeparator(dir[0]) && IsSeparator(dir[1]);
}

struct FileId {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> DirectoryId(const std::wstring& dir) {
  Handle h(CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::wstring FullPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  while (full.size() > 3 && IsSeparator(full.back())) full.pop_back();
  return full;
}

std::wstring CurrentDirectory() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring dir(n, L'\0');
  const DWORD got = GetCurrentDirectoryW(n, dir.data());
  dir.resize(got < n ? got : 0);
  return dir;
}

// The working directory, known by both its identity and its full name, so an entry that
// reaches it by another spelling or through a link is recognised.
class WorkingDirectory {
 public:
  WorkingDirectory() : full_(FullPath(CurrentDirectory())), id_(DirectoryId(full_)) {}

  bool Is(const std::wstring& dir) const {
    if (full_.empty()) return false;
    const std::wstring full = FullPath(dir);
    if (CompareStringOrdinal(full.c_str(), static_cast<int>(full.size()), full_.c_str(),
                             static_cast<int>(full_.size()), TRUE) == CSTR_EQUAL) {
      return true;
    }
    if (!id_) return false;
    const std::optional<FileId> id = DirectoryId(full);
    return id && *id == *id_;
  }

 private:
  std::wstring full_;
  std::optional<FileId> id_;
};

// One output pipe, read on its own thread. Shared with that thread, so the run can return
// even when a reader cannot be stopped (a process outside our reach holds the pipe open).
struct Reader {
  Reader(const char* stream, Handle read_end, size_t max)
      : name(stream), pipe(std::move(read_end)), limit(max) {}

  const char* name;
  Handle pipe;
  size_t limit;
  std::mutex mu;
  std::string data;
  MaybeError error;
};

DWORD WINAPI ReadLoop(void* arg) {
  std::shared_ptr<Reader> r = std::move(*static_cast<std::shared_ptr<Reader>*>(arg));
  delete static_cast<std::shared_ptr<Reader>*>(arg);
  std::vector<char> buf(kChunk);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(r->pipe.get(), buf.data(), kChunk, &n, nullptr)) {
      const DWORD code = GetLastError();
      // A broken pipe is the end of the stream; an aborted read is our own cancellation.
      if (code != ERROR_BROKEN_PIPE && code != ERROR_OPERATION_ABORTED) {
        std::lock_guard lock(r->mu);
        r->error = Error(fmt::format("read {}: {}", r->name, winutil::ErrorText(code)),
                         ErrorKind::kGeneric, code);
      }
      return 0;
    }
    std::lock_guard lock(r->mu);
    AppendBounded(r->data, std::string_view(buf.data(), n), r->limit);
  }
}

struct ReaderThread {
  std::shared_ptr<Reader> reader;
  Handle thread;
};

std::expected<ReaderThread, Error> StartReader(const char* name, Handle read_end, size_t limit) {
  ReaderThread rt{std::make_shared<Reader>(name, std::move(read_end), limit), Handle()};
  auto* arg = new std::shared_ptr<Reader>(rt.reader);
  rt.thread = Handle(CreateThread(nullptr, 0, ReadLoop, arg, 0, nullptr));
  if (!rt.thread.valid()) {
    const DWORD code = GetLastError();
    delete arg;
    return std::unexpected(winutil::APIError("CreateThread", code));
  }
  return rt;
}

// Waits until every reader thread has ended, or `ms` passed, or (when given) `wake` is
// signalled. Tells whether all have ended.
bool WaitReaders(std::array<ReaderThread, 2>& readers, DWORD ms, HANDLE wake, bool* woke) {
  const ULONGLONG until = GetTickCount64() + ms;
  for (;;) {
    std::vector<HANDLE> handles;
    for (const ReaderThread& rt : readers) {
      if (rt.thread.valid() && WaitForSingleObject(rt.thread.get(), 0) != WAIT_OBJECT_0) {
        handles.push_back(rt.thread.get());
      }
    }
    if (handles.empty()) return true;
    if (wake != nullptr) handles.push_back(wake);
    const ULONGLONG now = GetTickCount64();
    if (now >= until) return false;
    const DWORD w = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                           FALSE, static_cast<DWORD>(until - now));
    if (w == WAIT_TIMEOUT || w == WAIT_FAILED) return false;
    if (wake != nullptr && w == WAIT_OBJECT_0 + handles.size() - 1) {
      *woke = true;
      return false;
    }
  }
}

// Parent and child ends of one pipe; only the child's end is inheritable.
std::expected<std::pair<Handle, Handle>, Error> MakeOutputPipe() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
    return std::unexpected(winutil::LastError("CreatePipe"));
  }
  std::pair<Handle, Handle> p{Handle(read_end), Handle(write_end)};
  if (!SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return std::unexpected(winutil::LastError("SetHandleInformation"));
  }
  return p;
}

// A job that takes the whole tree down when terminated or closed; none when the system
// refuses one, and the process alone is terminated then.
Handle MakeJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return Handle();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof(limits))) {
    return Handle();
  }
  return job;
}

}  // namespace

std::expected<std::string, Error> LookPath(std::string_view file) {
  if (file.empty() || file.find_first_of("\\/:") != std::string_view::npos || file == "." ||
      file == "..") {
    return std::unexpected(internal::NotFoundError(file, "%PATH%"));
  }
  const std::wstring wfile = ToUTF16(file);
  const std::string path = winutil::GetEnv("PATH").value_or("");
  const WorkingDirectory cwd;
  for (const std::string& entry : internal::SplitPathList(path, ';', true)) {
    const std::wstring dir = ToUTF16(entry);
    if (dir.empty() || !IsAbsolute(dir) || cwd.Is(dir)) continue;
    std::wstring candidate = dir;
    if (!IsSeparator(candidate.back())) candidate.push_back(L'\\');
    candidate.append(wfile);
    const DWORD attrs = GetFileAttributesW(candidate.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return ToUTF8(candidate);
    }
  }
  return std::unexpected(internal::NotFoundError(file, "%PATH%"));
}

RunOutcome Run(const Context& ctx, const Options& opts) {
  RunOutcome outcome;
  auto path = LookPath(opts.command);
  if (!path) {
    outcome.error = path.error();
    return outcome;
  }
  if (MaybeError done = ctx.Err()) {
    outcome.error = std::move(done);
    return outcome;
  }

  auto out_pipe = MakeOutputPipe();
  if (!out_pipe) {
    outcome.error = out_pipe.error();
    return outcome;
  }
  auto err_pipe = MakeOutputPipe();
  if (!err_pipe) {
    outcome.error = err_pipe.error();
    return outcome;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) {
    outcome.error = winutil::LastError("open NUL");
    return outcome;
  }
  // Ending the context signals this event, which the waits below include.
  Handle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ended.valid()) {
    outcome.error = winutil::LastError("CreateEventW");
    return outcome;
  }
  Context::Registration on_done = ctx.OnDone([event = ended.get()] { SetEvent(event); });
  Handle job = MakeJob();

  // Only the three standard handles are inherited, whatever else this process has open.
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_buf(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buf.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    outcome.error = winutil::LastError("InitializeProcThreadAttributeList");
    return outcome;
  }
  std::array<HANDLE, 3> inherited = {nul.get(), out_pipe->second.get(), err_pipe->second.get()};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 sizeof(inherited), nullptr, nullptr)) {
    outcome.error = winutil::LastError("UpdateProcThreadAttribute");
    DeleteProcThreadAttributeList(list);
    return outcome;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out_pipe->second.get();
  si.StartupInfo.hStdError = err_pipe->second.get();
  si.lpAttributeList = list;

  const std::wstring application = ToUTF16(*path);
  std::wstring command_line = ToUTF16(internal::WindowsCommandLine(opts.command, opts.args));
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts can escape the job.
  const BOOL created =
      CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                     nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD create_error = GetLastError();
  DeleteProcThreadAttributeList(list);
  out_pipe->second.Reset();
  err_pipe->second.Reset();
  nul.Reset();
  if (!created) {
    on_done.Reset();
    outcome.error = winutil::APIError("CreateProcessW", create_error);
    return outcome;
  }
  Handle process(pi.hProcess);
  Handle main_thread(pi.hThread);
  if (job.valid() && !AssignProcessToJobObject(job.get(), process.get())) job.Reset();
  auto kill_tree = [&] {
    if (!job.valid() || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
  };

  std::array<ReaderThread, 2> readers;
  MaybeError start_error;
  for (int i = 0; i < 2; ++i) {
    auto& pipe = i == 0 ? out_pipe->first : err_pipe->first;
    auto started = StartReader(i == 0 ? "stdout" : "stderr", std::move(pipe), opts.capture_limit);
    if (started) {
      readers[static_cast<size_t>(i)] = std::move(*started);
    } else if (!start_error) {
      start_error = started.error();
    }
  }
  if (start_error || ResumeThread(main_thread.get()) == static_cast<DWORD>(-1)) {
    if (!start_error) start_error = winutil::LastError("ResumeThread");
    kill_tree();
  }
  main_thread.Reset();

  bool ctx_ended = false;
  const std::array<HANDLE, 2> waits = {process.get(), ended.get()};
  if (WaitForMultipleObjects(2, waits.data(), FALSE, INFINITE) != WAIT_OBJECT_0) {
    ctx_ended = true;
    kill_tree();
  }
  bool exited = WaitForSingleObject(process.get(), kKillWaitMs) == WAIT_OBJECT_0;
  if (!ctx_ended) {
    // Exited: the pipes get a short grace to drain; the context's end cuts it short too.
    bool woke = false;
    if (!WaitReaders(readers, kExitGraceMs, ended.get(), &woke)) {
      ctx_ended = woke;
      kill_tree();
    }
  }
  if (!WaitReaders(readers, kReaderStopMs, nullptr, nullptr)) {
    for (ReaderThread& rt : readers) {
      if (!rt.thread.valid()) continue;
      CancelSynchronousIo(rt.thread.get());
      CancelIoEx(rt.reader->pipe.get(), nullptr);
    }
    // A reader still stuck after this is left behind; it owns its share of the state.
    WaitReaders(readers, kReaderStopMs, nullptr, nullptr);
  }
  on_done.Reset();

  MaybeError read_error;
  for (size_t i = 0; i < readers.size(); ++i) {
    if (!readers[i].reader) continue;
    std::lock_guard lock(readers[i].reader->mu);
    (i == 0 ? outcome.result.out : outcome.result.err) = readers[i].reader->data;
    if (!read_error) read_error = readers[i].reader->error;
  }

  DWORD code = 0;
  if (exited && GetExitCodeProcess(process.get(), &code) && code != 0) {
    outcome.error = internal::ExitStatusError(static_cast<int64_t>(code));
  } else if (!exited) {
    outcome.error = Error("process did not end after being terminated");
  }
  if (!outcome.error && start_error) outcome.error = std::move(start_error);
  if (!outcome.error && ctx_ended) outcome.error = ctx.Err().value_or(CanceledError());
  if (!outcome.error) outcome.error = std::move(read_error);
  // Closing the job also ends whatever the program left running in it.
  job.Reset();
  return outcome;
}

}  // namespace vek::platform::process
