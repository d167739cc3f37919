#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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
using winutil::Handle;
using winutil::ToUTF16;
using winutil::ToUTF8;

// Each later step of stopping the readers (tree killed, I/O cancelled) gets this long.
constexpr DWORD kReaderStopMs = 500;
// A terminated process is normally gone at once; this only keeps a stuck one from hanging us.
constexpr DWORD kKillWaitMs = 5000;
constexpr DWORD kChunk = 64 * 1024;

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

namespace {

class WindowsChild : public internal::Child {
 public:
  WindowsChild(Handle process, Handle job, Handle wake, std::array<ReaderThread, 2> readers)
      : process_(std::move(process)),
        job_(std::move(job)),
        wake_(std::move(wake)),
        readers_(std::move(readers)) {}

  ~WindowsChild() override {
    // Closing the job ends whatever is left in it.
    if (!finished_) KillTree();
  }

  Pumped Pump(MonoTime until) override {
    std::vector<HANDLE> handles;
    handles.push_back(wake_.get());
    if (!exited()) handles.push_back(process_.get());
    for (const ReaderThread& rt : readers_) {
      if (Running(rt)) handles.push_back(rt.thread.get());
    }
    DWORD ms = INFINITE;
    if (until != MonoTime::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - MonoClock::now());
      ms = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, INFINITE - 1));
    }
    const DWORD w =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, ms);
    if (w == WAIT_OBJECT_0) return Pumped::kWoken;
    if (w == WAIT_FAILED) {
      if (!read_error) read_error = winutil::LastError("WaitForMultipleObjects");
      return Pumped::kFailed;
    }
    return Pumped::kProgress;
  }

  void Wake() override { SetEvent(wake_.get()); }

  bool HasExited() override { return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

  bool StreamsOpen() override {
    for (const ReaderThread& rt : readers_) {
      if (Running(rt)) return true;
    }
    return false;
  }

  void KillTree() override {
    if (!job_.valid() || !TerminateJobObject(job_.get(), 1)) TerminateProcess(process_.get(), 1);
  }

  MaybeError Finish() override {
    finished_ = true;
    if (!WaitReaders(kReaderStopMs)) {
      for (ReaderThread& rt : readers_) {
        if (!rt.thread.valid()) continue;
        CancelSynchronousIo(rt.thread.get());
        CancelIoEx(rt.reader->pipe.get(), nullptr);
      }
      // A reader still stuck after this is left behind; it owns its share of the state.
      WaitReaders(kReaderStopMs);
    }
    for (size_t i = 0; i < readers_.size(); ++i) {
      if (!readers_[i].reader) continue;
      std::lock_guard lock(readers_[i].reader->mu);
      (i == 0 ? result.out : result.err) = readers_[i].reader->data;
      if (!read_error) read_error = readers_[i].reader->error;
    }
    const bool exited = WaitForSingleObject(process_.get(), kKillWaitMs) == WAIT_OBJECT_0;
    DWORD code = 0;
    MaybeError status;
    if (exited && GetExitCodeProcess(process_.get(), &code) && code != 0) {
      status = internal::ExitStatusError(static_cast<int64_t>(code));
    } else if (!exited) {
      status = Error("process did not end after being terminated");
    }
    // Closing the job also ends whatever the program left running in it.
    job_.Reset();
    return status;
  }

 private:
  static bool Running(const ReaderThread& rt) {
    return rt.thread.valid() && WaitForSingleObject(rt.thread.get(), 0) != WAIT_OBJECT_0;
  }

  // Waits until every reader thread has ended or `ms` passed; tells whether all have ended.
  bool WaitReaders(DWORD ms) {
    std::vector<HANDLE> handles;
    for (const ReaderThread& rt : readers_) {
      if (Running(rt)) handles.push_back(rt.thread.get());
    }
    if (handles.empty()) return true;
    return WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, ms) <
           WAIT_OBJECT_0 + handles.size();
  }

  Handle process_;
  Handle job_;
  Handle wake_;
  std::array<ReaderThread, 2> readers_;
  bool finished_ = false;
};

}  // namespace

namespace internal {

std::expected<std::unique_ptr<Child>, Error> Start(const std::string& path, const Options& opts) {
  auto out_pipe = MakeOutputPipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = MakeOutputPipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return std::unexpected(winutil::LastError("open NUL"));
  // Wake() signals this event, which Pump's wait includes.
  Handle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake.valid()) return std::unexpected(winutil::LastError("CreateEventW"));
  Handle job = MakeJob();

  // Only the three standard handles are inherited, whatever else this process has open.
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_buf(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buf.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    return std::unexpected(winutil::LastError("InitializeProcThreadAttributeList"));
  }
  std::array<HANDLE, 3> inherited = {nul.get(), out_pipe->second.get(), err_pipe->second.get()};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 sizeof(inherited), nullptr, nullptr)) {
    Error err = winutil::LastError("UpdateProcThreadAttribute");
    DeleteProcThreadAttributeList(list);
    return std::unexpected(std::move(err));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out_pipe->second.get();
  si.StartupInfo.hStdError = err_pipe->second.get();
  si.lpAttributeList = list;

  const std::wstring application = ToUTF16(path);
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
  if (!created) return std::unexpected(winutil::APIError("CreateProcessW", create_error));
  Handle process(pi.hProcess);
  Handle main_thread(pi.hThread);
  if (job.valid() && !AssignProcessToJobObject(job.get(), process.get())) job.Reset();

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
  if (!start_error && ResumeThread(main_thread.get()) == static_cast<DWORD>(-1)) {
    start_error = winutil::LastError("ResumeThread");
  }
  auto child = std::make_unique<WindowsChild>(std::move(process), std::move(job), std::move(wake),
                                              std::move(readers));
  if (start_error) {
    child->KillTree();
    child->Finish();
    return std::unexpected(std::move(*start_error));
  }
  return child;
}

// The job holds the whole tree: nothing can stray from it.
void EndStrays() {}

}  // namespace internal

}  // namespace vek::platform::process
