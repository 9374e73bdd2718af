// Actions on a Linux desktop: opening addresses and documents with xdg-open, notifications
// with notify-send, starting applications from their desktop entries, stopping processes.
// Programs are started with argument vectors, never through a shell, in a session of their
// own so that they outlive hux.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "hux/apps.h"
#include "hux/platform.h"
#include "hux/procfs.h"

// Passed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace hux {

namespace {

// Starts `argv` detached from us (its own session, standard streams on /dev/null) and waits up
// to `grace` for it to fail: an exit within that time with a non-zero status is an error, and
// a program still running afterwards is left to run.
base::Result<void> SpawnDetached(const base::Context& ctx, const std::vector<std::string>& argv,
                                 std::chrono::milliseconds grace) {
  ASSIGN_OR_RETURN(std::string path, base::LookPath(argv.front()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0, 1 and 2 are reopened on /dev/null, read-only for input and write-only for
  // output, so the child does not share our standard streams.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child keeps the signal mask and any ignored signals across exec. The mask is therefore
  // emptied and SIGPIPE set back to its default action; otherwise a program started while hux
  // ignores SIGPIPE would ignore it too.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The const_cast is there only because posix_spawn takes char* const[]; the strings in argv
  // outlive the call.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not set errno.
  if (rc != 0) return base::Error(fmt::format("fork/exec {}: {}", path, base::ErrnoText(rc)));
  const auto end = std::chrono::steady_clock::now() + grace;
  // Polls every 10 ms without blocking, so the 1500 ms grace of Open allows about 150 checks. A
  // context that ends cuts the wait short and counts as success.
  while (std::chrono::steady_clock::now() < end && !ctx.Done()) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
      if (WIFEXITED(status)) {
        return base::Error(
            fmt::format("{} failed: exit status {}", argv.front(), WEXITSTATUS(status)));
      }
      return base::Error(fmt::format("{} failed: signal {}", argv.front(), WTERMSIG(status)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::Ok();  // still running: it is the application, or it hands over to one
}

bool IsHttpURL(std::string_view s) {
  const std::string lower = base::ToLowerASCII(s.substr(0, 8));
  const bool http = lower.rfind("http://", 0) == 0, https = lower.rfind("https://", 0) == 0;
  if (!http && !https) return false;
  std::string_view rest = s.substr(https ? 8 : 7);
  const size_t end = rest.find_first_of("/?#");
  return !rest.substr(0, end).empty() && s.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

base::Result<std::string> Open(const base::Context& ctx, std::string_view target) {
  const std::string t(base::TrimSpace(target));
  // Anything that is not an http(s) URL must be an absolute path that exists. Files with any
  // execute bit and .desktop files are refused, but folders are not; for example, /usr/bin/ls with
  // mode 0755 is refused.
  if (!IsHttpURL(t)) {
    if (t.empty() || t[0] != '/')
      return base::Error("open takes an http(s) URL or an absolute path");
    ASSIGN_OR_RETURN(base::FileInfo info, base::Stat(t));
    // A desktop entry is a launcher: opening it may run what it names.
    const bool launcher = base::ToLowerASCII(BaseName(t)).ends_with(".desktop");
    if (!info.is_dir && ((info.mode & 0111) != 0 || launcher)) {
      return base::Error("no such document (programs are not opened): " + t);
    }
  }
  auto started = SpawnDetached(ctx, {"xdg-open", t}, std::chrono::milliseconds(1500));
  if (!started.ok()) {
    if (started.error().Is(base::ExecNotFound())) {
      return base::Error("xdg-open is not installed (the xdg-utils package has it)");
    }
    return started.error();
  }
  return "opened " + t;
}

base::Result<std::string> Notify(const base::Context& ctx, std::string_view title,
                                 std::string_view text) {
  // "--" ends the options, so a title or text that starts with "-" is passed as text.
  base::ProcessOptions opts("notify-send", {"--app-name=" + std::string(title), "--",
                                            std::string(title), std::string(text)});
  opts.stderr_mode = base::Stdio::kPipe;
  opts.stdout_mode = base::Stdio::kPipe;
  base::ProcessOutput out = base::Process::Run(ctx, opts);
  if (out.status.ok()) return std::string("notification posted");
  if (out.status.error().Is(base::ExecNotFound())) {
    return base::Error("notify-send is not installed (the libnotify-bin package has it)");
  }
  // The tool's own message on stderr is preferred, and the process status is used only when stderr
  // is empty.
  std::string why(base::TrimSpace(out.stderr_text));
  return base::Error("notify-send: " + (why.empty() ? out.status.error().Text() : why));
}

base::Result<std::string> Launch(const base::Context& ctx, std::string_view app) {
  AppCatalog apps;
  auto entry = apps.Find(app);
  if (!entry) {
    return base::Error(
        fmt::format("no application called \"{}\" (looked for desktop entries in {})", app,
                    base::Join(apps.Dirs(), ", ")));
  }
  if (entry->terminal)
    return base::Error(entry->name + " runs in a terminal; hux does not start those");
  // ExecArgv turns the entry's Exec line into an argument vector, which is spawned directly, not
  // through a shell.
  ASSIGN_OR_RETURN(std::vector<std::string> argv, ExecArgv(entry->exec));
  auto started = SpawnDetached(ctx, argv, std::chrono::milliseconds(500));
  if (!started.ok()) return base::Wrap(started.error(), "starting " + entry->name);
  return "started " + entry->name;
}

base::Result<std::string> KillProcess(std::string_view target) {
  const std::string t(base::TrimSpace(target));
  std::vector<int64_t> pids;
  // A target made only of digits is a process ID and is used as given. Any other text is matched
  // against this user's processes, by name or by the base name of their executable.
  if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos) {
    pids.push_back(std::strtoll(t.c_str(), nullptr, 10));
  } else {
    auto procs = base::ReadDir("/proc");
    for (const base::FileInfo& p : procs.ok() ? *procs : std::vector<base::FileInfo>()) {
      if (p.name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int64_t pid = std::strtoll(p.name.c_str(), nullptr, 10);
      struct stat st {};
      // Ownership is read from the uid of the /proc/<pid> folder, and processes of other users are
      // skipped. If /proc cannot be read, the loop sees no entries and the not-found error
      // follows.
      if (::stat(("/proc/" + p.name).c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
      if (ProcessName(pid) == t || BaseName(ProcessExe(pid)) == t) pids.push_back(pid);
    }
    if (pids.empty()) return base::Error("no process of this user is called \"" + t + "\"");
  }
  std::vector<std::string> stopped;
  for (int64_t pid : pids) {
    // This is checked before each signal, so in a list of several, the PIDs before a refused one
    // have already been sent SIGTERM. A target of "0" ends here as PID 0.
    if (pid <= 1 || pid == ::getpid() || pid == ::getppid()) {
      return base::Error(fmt::format("hux does not stop process {}", pid));
    }
    // The name is read before the signal, while the process still exists.
    const std::string name = ProcessName(pid);
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
      return base::Error(fmt::format("stopping process {}: {}", pid, base::ErrnoText(errno)));
    }
    stopped.push_back(fmt::format("{} ({})", pid, name.empty() ? "?" : name));
  }
  return "stopped " + base::Join(stopped, ", ");
}

}  // namespace hux
