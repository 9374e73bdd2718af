// The Windows half of child processes: CreateProcessW into a job object of its own, overlapped
// named pipes for the standard streams, and waits that also end with the caller's context.
//
// The job plays the part of the POSIX process group: everything the child starts joins it, and
// killing the job (`TerminateJobObject`) ends the whole tree. The job is made with
// kill-on-close, so the tree also dies with the handle, or with us. Once a child that exited on
// its own has been collected, the job lets go of what it left running (a browser started by a
// URL handler), as the POSIX group is no longer signalled then.
//
// Windows has no signals: a child ended by `Kill` (or its context, or its time limit) reads
// "signal: killed", by `Terminate` "signal: terminated", as on POSIX. Any other exit reads
// "exit status N" with the process's exit code.
//
// What reads the same on every platform (the readers, waiting, the binding to a context) is in
// process.cc.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>

#include "base/errno_text.h"
#include "base/process.h"
#include "base/process_internal.h"
#include "base/random.h"
#include "base/win_internal.h"

namespace base {
namespace pi = process_internal;
using win::Handle;
using win::Narrow;
using win::Widen;

namespace {

constexpr size_t kChunk = 64 * 1024;
// The exit code a killed tree gets.
constexpr UINT kKilledExitCode = 1;

// Set when a context ends, to wake a wait. Without an event the waits are sliced so that the
// context is still noticed.
class Waker {
 public:
  explicit Waker(const Context& ctx) : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_.valid()) return;
    reg_ = ctx.OnCancel([h = event_.get()] { SetEvent(h); });
  }

  HANDLE event() const { return event_.valid() ? event_.get() : nullptr; }

 private:
  Handle event_;
  CancelRegistration reg_;  // dropped first, so the callback never sees a closed handle
};

// The waker of a blocking read, made on its first wait.
const Waker& WakerFor(const Context& ctx, pi::ReadWaker& waker) {
  if (!waker) waker = std::make_shared<Waker>(ctx);
  return *static_cast<const Waker*>(waker.get());
}

// Waits until `h` is signalled or `ctx` ends (its error then).
Result<void> WaitFor(const Context& ctx, HANDLE h, const Waker& waker) {
  for (;;) {
    RETURN_IF_ERROR(ctx.Check());
    std::array<HANDLE, 2> handles = {h, waker.event()};
    const DWORD n = waker.event() != nullptr ? 2 : 1;
    const DWORD rc =
        WaitForMultipleObjects(n, handles.data(), FALSE, waker.event() != nullptr ? INFINITE : 50);
    if (rc == WAIT_OBJECT_0) return Ok();
    if (rc == WAIT_OBJECT_0 + 1) return ctx.Check();
    if (rc == WAIT_FAILED) return pi::SyscallError("wait", win::LastErrno());
  }
}

// Our end of one pipe to the child, opened for overlapped I/O, with the state of the one
// operation that may be in flight on it. A pending read lands in `chunk`, so it may outlive the
// call that started it; the next call picks it up.
struct PipeEnd {
  Handle h;
  Handle event;  // manual-reset, for `ov`
  OVERLAPPED ov{};
  bool pending = false;
  std::unique_ptr<char[]> chunk;

  PipeEnd() = default;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { Reset(); }

  bool valid() const { return h.valid(); }

  // Cancels what is in flight and waits for the cancellation to land.
  void Cancel() {
    if (!pending) return;
    CancelIoEx(h.get(), &ov);
    DWORD n = 0;
    GetOverlappedResult(h.get(), &ov, &n, TRUE);
    pending = false;
  }

  // Cancels what is in flight and closes the pipe.
  void Reset() {
    Cancel();
    h.Reset();
  }

  void Prepare() {
    ResetEvent(event.get());
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
  }
};

// What one overlapped operation came to.
enum class IoResult { kDone, kPending, kEnd, kFailed };
enum class IoKind { kRead, kWrite };

// What an operation that failed with system error `code` came to: a read that met the end of the
// pipe ends there; anything else fails, with the errno value in `err`.
IoResult FailedIo(IoKind kind, DWORD code, int& err) {
  if (kind == IoKind::kRead && (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF)) {
    return IoResult::kEnd;
  }
  err = win::ErrnoFromSystem(code);
  return IoResult::kFailed;
}

// Collects the operation in flight on `p` once it has finished; `n` gets the bytes it moved.
IoResult CollectIo(PipeEnd& p, IoKind kind, DWORD& n, int& err) {
  if (!GetOverlappedResult(p.h.get(), &p.ov, &n, FALSE)) {
    const DWORD code = GetLastError();
    if (code == ERROR_IO_INCOMPLETE) return IoResult::kPending;
    p.pending = false;
    return FailedIo(kind, code, err);
  }
  p.pending = false;
  return IoResult::kDone;
}

// Starts a read into `p.chunk`, or collects the one in flight once it has finished. `n` gets
// the bytes read when done; `err` the errno value when failed.
IoResult StartRead(PipeEnd& p, DWORD& n, int& err) {
  n = 0;
  if (!p.pending) {
    p.Prepare();
    if (!::ReadFile(p.h.get(), p.chunk.get(), static_cast<DWORD>(kChunk), nullptr, &p.ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      return FailedIo(IoKind::kRead, GetLastError(), err);
    }
    p.pending = true;
  }
  return CollectIo(p, IoKind::kRead, n, err);
}

// Starts a write of `data` (at most one chunk), or collects the one in flight; as `StartRead`.
IoResult StartWrite(PipeEnd& p, std::string_view data, DWORD& n, int& err) {
  n = 0;
  if (!p.pending) {
    p.Prepare();
    const auto take = static_cast<DWORD>(std::min(data.size(), kChunk));
    if (!::WriteFile(p.h.get(), data.data(), take, nullptr, &p.ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      return FailedIo(IoKind::kWrite, GetLastError(), err);
    }
    p.pending = true;
  }
  return CollectIo(p, IoKind::kWrite, n, err);
}

// Handles become inheritable only inside this lock, and CreateProcessW names the ones each child
// gets, so no child ever holds another child's pipe (which would keep its end from closing).
std::mutex& inheritMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// A pipe between us and the child: our end overlapped, the child's end synchronous (as programs
// expect of their standard streams) and not yet inheritable.
Result<void> MakePipe(PipeEnd& ours, Handle& child_end, bool ours_reads) {
  static std::atomic<uint64_t> counter{0};
  // An unguessable name, so that nobody else can open the pipe before the child's end does.
  auto salt = RandomHex(8);
  if (!salt.ok()) return Wrap(salt.error(), "pipe");
  const std::wstring name = L"\\\\.\\pipe\\vesk-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++) + L"-" + Widen(*salt);
  const DWORD open_mode = (ours_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                          FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  ours.h.Reset(
      CreateNamedPipeW(name.c_str(), open_mode,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, static_cast<DWORD>(kChunk), static_cast<DWORD>(kChunk), 0, nullptr));
  if (!ours.valid()) return pi::SyscallError("pipe", win::LastErrno());
  const DWORD access =
      ours_reads ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ | FILE_WRITE_ATTRIBUTES;
  child_end.Reset(CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!child_end.valid()) return pi::SyscallError("pipe", win::LastErrno());
  ours.event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ours.event.valid()) return pi::SyscallError("pipe", win::LastErrno());
  ours.chunk = std::make_unique<char[]>(kChunk);
  return Ok();
}

Result<Handle> OpenNull() {
  Handle h(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) return pi::SyscallError("open NUL", win::LastErrno());
  return h;
}

// Our own copy of one of our standard handles; the null device when we have none.
Result<Handle> DuplicateStd(DWORD which) {
  HANDLE std_handle = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (std_handle == nullptr || std_handle == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), std_handle, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return OpenNull();
  }
  return Handle(copy);
}

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) env.push_back(Narrow(e));
  FreeEnvironmentStringsW(block);
  return env;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// Windows compares variable names without regard to case: where a name appears twice ("Path"
// and "PATH"), the later value takes the earlier place.
std::vector<std::string> FoldEnv(std::vector<std::string> env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& entry : env) {
    const size_t eq = entry.find('=', 1);  // "=C:=C:\x" entries start with '='
    bool replaced = false;
    if (eq != std::string::npos) {
      const std::string_view key = std::string_view(entry).substr(0, eq + 1);
      for (auto& kept : out) {
        if (kept.size() > eq && EqualFold(std::string_view(kept).substr(0, eq + 1), key)) {
          kept = std::move(entry);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string_view> EnvValueFold(const std::vector<std::string>& env,
                                             std::string_view key) {
  std::optional<std::string_view> value;
  for (const auto& entry : env) {
    if (entry.size() > key.size() && entry[key.size()] == '=' &&
        EqualFold(std::string_view(entry).substr(0, key.size()), key)) {
      value = std::string_view(entry).substr(key.size() + 1);
    }
  }
  return value;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void AppendQuoted(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += arg[i];
  }
  out += L'"';
}

// Whether `path` names the command interpreter, cmd.exe.
bool IsCmd(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  return EqualFold(name, "cmd.exe") || EqualFold(name, "cmd");
}

// The command line for `argv`, each argument quoted as the C runtime reads it back, except
// that cmd.exe takes the text after /c (or /k) as a command line of its own and knows no
// backslash escapes: the arguments after it go in as they are, inside one pair of quotes that
// /s tells cmd to strip, so `cmd /c "a.exe" x` runs a.exe rather than `\"a.exe\"`.
std::wstring CommandLine(const std::string& path, const std::vector<std::string>& argv) {
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i > 0 && IsCmd(path) && (EqualFold(arg, "/c") || EqualFold(arg, "/k"))) {
      line += L" /s ";
      line += Widen(arg);
      std::string rest;
      for (size_t j = i + 1; j < argv.size(); ++j) rest += (j > i + 1 ? " " : "") + argv[j];
      line += L" \"" + Widen(rest) + L"\"";
      return line;
    }
    if (!line.empty()) line += L' ';
    AppendQuoted(line, Widen(arg));
  }
  return line;
}

bool HasSeparator(std::string_view s) { return s.find_first_of("/\\:") != std::string_view::npos; }

bool IsBatchFile(std::string_view path) {
  if (path.size() < 4) return false;
  const std::string_view ext = path.substr(path.size() - 4);
  return EqualFold(ext, ".bat") || EqualFold(ext, ".cmd");
}

bool IsAbsolute(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\')) return true;
  return path.starts_with("\\\\") || path.starts_with("//") || path.starts_with('/') ||
         path.starts_with('\\');
}

// 0 when `path` is a file, else an errno value.
int CheckFile(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::LastErrno();
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
  return 0;
}

std::vector<std::string> PathExts() {
  const char* env = std::getenv("PATHEXT");
  std::string_view list = env != nullptr && *env != '\0' ? env : ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> exts;
  while (!list.empty()) {
    const size_t semi = list.find(';');
    std::string ext(list.substr(0, semi));
    for (char& c : ext) c = AsciiLower(c);
    if (!ext.empty()) exts.push_back(ext.front() == '.' ? ext : "." + ext);
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return exts;
}

// `file` itself when it has an extension and is a file, else the first of `file` plus one of
// the PATHEXT extensions that is. Nothing when none is, with the errno value in `err`.
std::optional<std::string> FindExecutable(const std::string& file, int& err) {
  const size_t dot = file.rfind('.');
  const size_t sep = file.find_last_of("/\\");
  err = ENOENT;
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    err = CheckFile(file);
    if (err == 0) return file;
  }
  for (const std::string& ext : PathExts()) {
    if (CheckFile(file + ext) == 0) return file + ext;
  }
  return std::nullopt;
}

}  // namespace

struct Process::Impl::Platform final : Process::Impl {
  DWORD pid = 0;
  Handle process;
  Handle job;         // guarded by `mu`
  int killed_by = 0;  // kSigKill or kSigTerm once we ended the running child; guarded by `mu`
  PipeEnd in;
  std::array<PipeEnd, 2> pipes;  // our ends of standard output and standard error

  PipeEnd& PipeOf(Stream s) { return pipes[s == Stream::kStdout ? 0 : 1]; }

  int Pid() const override { return static_cast<int>(pid); }

  bool Running() const { return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT; }

  Result<void> Signal(int sig) override {
    std::lock_guard lock(mu);
    if (status) return pi::FinishedError();
    if (Running() && killed_by == 0) killed_by = sig;
    if (job.valid() && TerminateJobObject(job.get(), kKilledExitCode)) return Ok();
    if (!Running()) return Ok();  // the child is gone and its job already empty
    if (!TerminateProcess(process.get(), kKilledExitCode)) {
      return pi::SyscallError("kill", win::LastErrno());
    }
    return Ok();
  }

  void KillLocked() override {
    if (!Running()) return;
    killed_by = pi::kSigKill;
    if (!job.valid() || !TerminateJobObject(job.get(), kKilledExitCode)) {
      TerminateProcess(process.get(), kKilledExitCode);
    }
  }

  // Also lets the job go: a tree we ended is gone already; what a child that exited on its own
  // left running stays.
  const Result<void>& ReapLocked() override {
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) {
      status = pi::SyscallError("wait", win::LastErrno());
    } else if (killed_by != 0) {
      status = pi::ExitError(-1, killed_by, false);
    } else {
      status = code == 0 ? Ok() : Result<void>(pi::ExitError(static_cast<int>(code), 0, false));
    }
    if (job.valid() && killed_by == 0) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    job.Reset();
    return *status;
  }

  // Waiting on the process handle leaves the exit code and the job object in place, so the tree
  // can still be ended before the status is collected.
  Result<void> AwaitExit(const Context& ctx) override {
    {
      std::lock_guard lock(mu);
      if (status) return Ok();
    }
    Waker waker(ctx);
    return WaitFor(ctx, process.get(), waker);
  }

  Result<void> ReadMore(const Context& ctx, Stream stream, pi::ReadWaker& waker) override {
    Output& o = Of(stream);
    PipeEnd& pipe = PipeOf(stream);
    if (!pipe.valid()) return Error("read process output: the stream is not a pipe");
    for (;;) {
      DWORD n = 0;
      int code = 0;
      switch (StartRead(pipe, n, code)) {
        case IoResult::kDone:
          if (n == 0) continue;
          o.buf.append(pipe.chunk.get(), n);
          return Ok();
        case IoResult::kEnd:
          o.eof = true;
          pipe.Reset();
          return Ok();
        case IoResult::kFailed:
          o.err = pi::SyscallError("read process output", code);
          return *o.err;
        case IoResult::kPending:
          break;
      }
      // On the context's end the read stays in flight; the next call collects it.
      RETURN_IF_ERROR(WaitFor(ctx, pipe.event.get(), WakerFor(ctx, waker)));
    }
  }

  Result<void> WriteLocked(const Context& ctx, std::string_view data) override {
    if (!in.valid()) return Error("write to process input: the input is closed or not a pipe");
    std::optional<Waker> waker;
    while (!data.empty()) {
      DWORD n = 0;
      int code = 0;
      const IoResult r = StartWrite(in, data, n, code);
      if (r == IoResult::kFailed) return pi::WriteError(code);
      if (r == IoResult::kDone) {
        data.remove_prefix(n);
        continue;
      }
      if (!waker) waker.emplace(ctx);
      if (auto waited = WaitFor(ctx, in.event.get(), *waker); !waited.ok()) {
        in.Cancel();  // `data` belongs to the caller: the write must not land after we return
        return waited;
      }
    }
    return Ok();
  }

  void CloseStdinLocked() override { in.Reset(); }

  Result<void> CommunicateLocked(const Context& ctx, std::string_view stdin_data,
                                 ProcessOutput& result) override;
};

Result<Process> Process::Start(const Context& ctx, const ProcessOptions& options) {
  RETURN_IF_ERROR(pi::CheckStart(ctx, options));

  std::vector<std::string> env =
      FoldEnv(pi::MergeEnv(options.env ? *options.env : CurrentEnv(), options.extra_env));
  std::string path = options.program;
  if (!HasSeparator(path)) {
    ASSIGN_OR_RETURN(path, pi::LookPathFor(options.program, EnvValueFold(env, "PATH")));
  } else {
    // Relative to the child's working folder, as on POSIX, where it moves there first.
    if (!options.dir.empty() && !IsAbsolute(path)) path = options.dir + "/" + path;
    int err = 0;
    if (auto found = FindExecutable(path, err)) path = *found;
  }
  if (!options.dir.empty()) {
    const DWORD attrs = GetFileAttributesW(Widen(options.dir).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return pi::ChdirError(options.dir, win::LastErrno());
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return pi::ChdirError(options.dir, ENOTDIR);
  }

  const std::vector<std::string> argv = pi::Argv(options);
  if (IsBatchFile(path)) {
    // cmd.exe reads a batch file's command line by its own rules, where quoting does not keep
    // these characters from running commands or expanding variables: refuse them.
    for (const std::string& arg : argv) {
      if (arg.find_first_of("\"&|<>^%!\r\n") != std::string::npos) {
        return pi::StartError(path, EINVAL);
      }
    }
  }
  std::wstring cmdline = CommandLine(path, argv);
  std::wstring env_block;
  for (const std::string& entry : env) {
    env_block += Widen(entry);
    env_block += L'\0';
  }
  env_block += L'\0';

  auto impl = std::make_unique<Impl::Platform>();
  Handle child_in, child_out, child_err;
  if (options.stdin_mode == Stdio::kPipe) RETURN_IF_ERROR(MakePipe(impl->in, child_in, false));
  if (options.stdout_mode == Stdio::kPipe) {
    RETURN_IF_ERROR(MakePipe(impl->pipes[0], child_out, true));
  }
  if (options.stderr_mode == Stdio::kPipe) {
    RETURN_IF_ERROR(MakePipe(impl->pipes[1], child_err, true));
  }
  auto route = [](Stdio mode, DWORD which, Handle& pipe_end) -> Result<Handle> {
    switch (mode) {
      case Stdio::kPipe:
        return std::move(pipe_end);
      case Stdio::kInherit:
        return DuplicateStd(which);
      case Stdio::kNull:
      case Stdio::kMerge:
        break;
    }
    return OpenNull();
  };
  ASSIGN_OR_RETURN(Handle std_in, route(options.stdin_mode, STD_INPUT_HANDLE, child_in));
  ASSIGN_OR_RETURN(Handle std_out, route(options.stdout_mode, STD_OUTPUT_HANDLE, child_out));
  Handle std_err;
  if (options.stderr_mode != Stdio::kMerge) {
    ASSIGN_OR_RETURN(std_err, route(options.stderr_mode, STD_ERROR_HANDLE, child_err));
  }
  HANDLE err_handle = std_err.valid() ? std_err.get() : std_out.get();

  // The job first, so that the child is in it before it runs a single instruction.
  impl->job.Reset(CreateJobObjectW(nullptr, nullptr));
  if (!impl->job.valid()) return pi::SyscallError("job object", win::LastErrno());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(impl->job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return pi::SyscallError("job object", win::LastErrno());
  }

  std::array<HANDLE, 3> inherited = {std_in.get(), std_out.get(), err_handle};
  const size_t n_inherited = err_handle == std_out.get() ? 2 : 3;
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool have_list = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) != FALSE;
  if (have_list &&
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 n_inherited * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attrs);
    have_list = false;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = have_list ? sizeof si : sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_in.get();
  si.StartupInfo.hStdOutput = std_out.get();
  si.StartupInfo.hStdError = err_handle;
  si.lpAttributeList = have_list ? attrs : nullptr;
  PROCESS_INFORMATION info{};
  // A group of its own: our console's Ctrl+C is ours to handle, not the child's.
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP |
                      (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const std::wstring wpath = Widen(path);
  const std::wstring wdir = Widen(options.dir);
  BOOL created = FALSE;
  DWORD create_error = 0;
  {
    std::lock_guard lock(inheritMu());
    for (size_t i = 0; i < n_inherited; ++i) {
      SetHandleInformation(inherited[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    created = CreateProcessW(wpath.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                             env_block.data(), wdir.empty() ? nullptr : wdir.c_str(),
                             &si.StartupInfo, &info);
    create_error = GetLastError();
    for (size_t i = 0; i < n_inherited; ++i) {
      SetHandleInformation(inherited[i], HANDLE_FLAG_INHERIT, 0);
    }
  }
  if (have_list) DeleteProcThreadAttributeList(attrs);
  if (!created) return pi::StartError(path, win::ErrnoFromSystem(create_error));
  impl->process.Reset(info.hProcess);
  Handle thread(info.hThread);
  if (!AssignProcessToJobObject(impl->job.get(), info.hProcess)) {
    const int code = win::LastErrno();
    TerminateProcess(info.hProcess, kKilledExitCode);
    WaitForSingleObject(info.hProcess, INFINITE);
    return pi::SyscallError("job object", code);
  }
  ResumeThread(thread.get());

  impl->pid = info.dwProcessId;
  impl->Bind(ctx, options);
  return Process(std::move(impl));
}

Result<void> Process::Impl::Platform::CommunicateLocked(const Context& ctx,
                                                        std::string_view stdin_data,
                                                        ProcessOutput& result) {
  Waker waker(ctx);
  struct Sink {
    Output& o;
    PipeEnd& pipe;
    std::string& text;
  };
  std::array<Sink, 2> sinks = {Sink{out, pipes[0], result.stdout_text},
                               Sink{err, pipes[1], result.stderr_text}};
  // The input write in flight points into `stdin_data`: it must not outlive this call.
  struct CancelInput {
    PipeEnd& in;
    ~CancelInput() { in.Cancel(); }
  } cancel_input{in};

  for (;;) {
    RETURN_IF_ERROR(ctx.Check());
    // Move every stream as far as it goes without waiting.
    bool progressed = false;
    if (in.valid()) {
      DWORD n = 0;
      int code = 0;
      switch (StartWrite(in, stdin_data, n, code)) {
        case IoResult::kDone:
          stdin_data.remove_prefix(n);
          if (stdin_data.empty()) in.Reset();
          progressed = true;
          break;
        case IoResult::kFailed:
          // A child that stops reading early is not a failure of the run (Go's os/exec agrees
          // for a broken pipe); anything else is.
          if (code != EPIPE) return pi::WriteError(code);
          stdin_data = {};
          in.Reset();
          progressed = true;
          break;
        case IoResult::kEnd:
        case IoResult::kPending:
          break;
      }
    }
    for (Sink& s : sinks) {
      if (!s.pipe.valid()) continue;
      DWORD n = 0;
      int code = 0;
      switch (StartRead(s.pipe, n, code)) {
        case IoResult::kDone:
          RETURN_IF_ERROR(
              pi::AppendOutput(s.text, std::string_view(s.pipe.chunk.get(), n), max_output));
          progressed = true;
          break;
        case IoResult::kEnd:
          s.pipe.Reset();
          s.o.eof = true;
          progressed = true;
          break;
        case IoResult::kFailed:
          return pi::SyscallError("read process output", code);
        case IoResult::kPending:
          break;
      }
    }
    if (progressed) continue;
    std::array<HANDLE, 4> handles = {};
    DWORD n = 0;
    if (waker.event() != nullptr) handles[n++] = waker.event();
    if (in.valid()) handles[n++] = in.event.get();
    for (const Sink& s : sinks) {
      if (s.pipe.valid()) handles[n++] = s.pipe.event.get();
    }
    if (n == (waker.event() != nullptr ? 1u : 0u)) return Ok();
    const DWORD rc =
        WaitForMultipleObjects(n, handles.data(), FALSE, waker.event() != nullptr ? INFINITE : 50);
    if (rc == WAIT_FAILED) return pi::SyscallError("wait", win::LastErrno());
  }
}

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  std::string file(name);
  if (HasSeparator(file)) {
    int err = 0;
    if (auto found = FindExecutable(file, err)) return *found;
    return pi::LookPathError(name, ErrnoText(err));
  }
  if (file.empty()) return pi::NotFoundError(name);
  while (!path_list.empty()) {
    const size_t semi = path_list.find(';');
    std::string dir(path_list.substr(0, semi));
    path_list.remove_prefix(semi == std::string_view::npos ? path_list.size() : semi + 1);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (dir.empty()) continue;
    const bool slash = dir.back() == '/' || dir.back() == '\\';
    int err = 0;
    auto found = FindExecutable(slash ? dir + file : dir + "\\" + file, err);
    if (!found) continue;
    if (IsAbsolute(dir)) return *found;
    return pi::LookPathError(name, "cannot run executable found relative to current directory");
  }
  return pi::NotFoundError(name);
}

}  // namespace base
