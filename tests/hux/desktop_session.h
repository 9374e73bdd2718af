// Real desktop pieces for the hux tests and benchmark, each started by the test and ended with
// it: an X server (Xvfb) with a window manager (openbox), the small X client hux_xwin, a
// headless Chromium with a debugging port, and a PulseAudio server with a null sink. Each
// fixture says which program is missing so the test can skip with one line.
//   testing_hux::XSession x;             ASSERT_TRUE(x.Start()) << x.Error();
//   testing_hux::XClient windows(x);     auto id = windows.Open("notes");
//   auto out = testing_hux::Hux({"window", "list", "--json"}, x.Env());
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace testing_hux {

using namespace std::chrono_literals;

inline std::string BuildDir() {
  const char* dir = std::getenv("VESK_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}

inline std::string HuxPath() { return BuildDir() + "/hux"; }

// One line naming the programs of `programs` that are not installed, with the packages that
// bring them; nothing when all are there.
inline std::optional<std::string> Missing(
    const std::vector<std::pair<std::string, std::string>>& programs) {
  std::vector<std::string> absent, packages;
  for (const auto& [program, package] : programs) {
    if (!base::LookPath(program).ok()) {
      absent.push_back(program);
      packages.push_back(package);
    }
  }
  if (absent.empty()) return std::nullopt;
  return "needs " + base::Join(absent, ", ") + " (apt-get install " + base::Join(packages, " ") +
         ")";
}

// Runs hux with `args` and `env` added to ours, bounded by `limit`.
inline base::ProcessOutput Hux(std::vector<std::string> args, std::vector<std::string> env = {},
                               base::Duration limit = 30s) {
  base::ProcessOptions opts(HuxPath(), std::move(args));
  opts.extra_env = std::move(env);
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  opts.time_limit = limit;
  return base::Process::Run(base::Context::Background(), opts);
}

// Xvfb on a display it picks itself, with openbox managing it. Programs started for it get
// DISPLAY and a data folder of their own (XDG_DATA_HOME) through `Env()`.
class XSession {
 public:
  static std::optional<std::string> Missing() {
    return testing_hux::Missing({{"Xvfb", "xvfb"}, {"openbox", "openbox"}});
  }

  // Starts the server and the window manager and waits until the manager publishes its window
  // list. False with `Error()` on failure.
  bool Start() {
    base::ProcessOptions x(
        "Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
    x.stdout_mode = base::Stdio::kPipe;
    auto server = base::Process::Start(base::Context::Background(), x);
    if (!server.ok()) return Fail("Xvfb: " + server.error().Text());
    server_ = std::make_unique<base::Process>(std::move(*server));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto line = server_->ReadLine(ctx);
    if (!line.ok() || !*line) return Fail("Xvfb did not say its display number");
    display_ = ":" + **line;
    (void)base::MakeDirs(temp_.Join("data/applications"));
    (void)base::MakeDirs(temp_.Join("config"));
    base::ProcessOptions wm("openbox", {"--sm-disable"});
    wm.extra_env = Env();
    auto manager = base::Process::Start(base::Context::Background(), wm);
    if (!manager.ok()) return Fail("openbox: " + manager.error().Text());
    manager_ = std::make_unique<base::Process>(std::move(*manager));
    std::string last;
    if (!testing_vesk::Eventually([&] {
          auto out = Hux({"window", "list", "--json"}, Env());
          last = out.stderr_text;
          return out.status.ok();
        })) {
      return Fail("openbox did not come up: " + last);
    }
    return true;
  }

  const std::string& Error() const { return error_; }
  const std::string& display() const { return display_; }
  // The folder that stands for the user's data home (desktop entries go in its applications/).
  std::string DataHome() const { return temp_.Join("data"); }
  std::string ConfigHome() const { return temp_.Join("config"); }
  std::vector<std::string> Env() const {
    return {"DISPLAY=" + display_, "XDG_DATA_HOME=" + DataHome(), "XDG_CONFIG_HOME=" + ConfigHome(),
            "WAYLAND_DISPLAY="};
  }

  // Stops and resumes the X server, to play a hung one.
  void Freeze() const { ::kill(server_->Pid(), SIGSTOP); }
  void Thaw() const { ::kill(server_->Pid(), SIGCONT); }

  ~XSession() {
    if (server_) Thaw();
  }

 private:
  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  testing_vesk::TempDir temp_;
  std::unique_ptr<base::Process> server_;
  std::unique_ptr<base::Process> manager_;
  std::string display_;
  std::string error_;
};

// The small X client hux_xwin (see xwin.cc), driven line by line.
class XClient {
 public:
  explicit XClient(const XSession& x) {
    base::ProcessOptions opts(BuildDir() + "/tests/hux_xwin");
    opts.extra_env = x.Env();
    opts.stdin_mode = base::Stdio::kPipe;
    opts.stdout_mode = base::Stdio::kPipe;
    auto p = base::Process::Start(base::Context::Background(), opts);
    if (!p.ok()) {
      ADD_FAILURE() << "hux_xwin: " << p.error().Text();
      return;
    }
    proc_ = std::make_unique<base::Process>(std::move(*p));
  }

  // Sends one command; its answer line ("" on failure).
  std::string Send(const std::string& command) {
    if (!proc_) return "";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    if (!proc_->Write(ctx, command + "\n").ok()) return "";
    auto line = proc_->ReadLine(ctx);
    if (!line.ok() || !*line) return "";
    return **line;
  }

  std::string Open(const std::string& title) { return Send("open " + title); }
  std::string OpenLong(size_t bytes) { return Send("open-long " + std::to_string(bytes)); }
  void Activate(const std::string& id) { EXPECT_EQ(Send("activate " + id), "ok"); }
  void Close(const std::string& id) { EXPECT_EQ(Send("close " + id), "ok"); }
  int Pid() const { return proc_ ? proc_->Pid() : 0; }

 private:
  std::unique_ptr<base::Process> proc_;
};

// Headless Chromium with a new empty profile and a debugging port on a free port, showing
// `urls`. hux finds it the way it finds a user's browser: from its command line and the
// profile's DevToolsActivePort file.
class Browser {
 public:
  static std::optional<std::string> Missing() {
    return testing_hux::Missing({{"chromium", "chromium"}});
  }

  // Headless unless `env` is given: then a window on that display (DISPLAY and the other
  // variables of `env`), with its accessibility tree exposed.
  bool Start(const std::vector<std::string>& urls, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + temp_.Join("profile"),
                                     "--remote-debugging-port=0"};
    if (env.empty()) {
      args.push_back("--headless");
    } else {
      args.push_back("--force-renderer-accessibility");
    }
    // Headless Chromium opens one page from its command line; the rest are opened as a person
    // would open new tabs, here through the DevTools endpoint.
    if (!urls.empty()) args.push_back(urls.front());
    base::ProcessOptions opts("chromium", args);
    opts.extra_env = env;
    if (!env.empty()) opts.extra_env.push_back("ACCESSIBILITY_ENABLED=1");
    auto p = base::Process::Start(base::Context::Background(), opts);
    if (!p.ok()) {
      error_ = "chromium: " + p.error().Text();
      return false;
    }
    proc_ = std::make_unique<base::Process>(std::move(*p));
    // The file can exist before the port is in it: wait for a first line of digits.
    std::string port;
    if (!testing_vesk::Eventually([&] {
          auto file = base::ReadFile(temp_.Join("profile/DevToolsActivePort"));
          port = file.ok() ? base::Split(*file, "\n").front() : "";
          return !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
        })) {
      error_ = "chromium wrote no port to DevToolsActivePort";
      return false;
    }
    for (size_t i = 1; i < urls.size(); ++i) {
      base::http::ClientRequest req;
      req.method = "PUT";
      req.url = "http://127.0.0.1:" + port + "/json/new?" + urls[i];
      req.timeout = 30s;
      auto opened = base::http::Fetch(base::Context::Background(), base::http::DefaultTransport(),
                                      req, 1 << 20);
      if (!opened.ok() || opened->status != 200) {
        error_ = "opening " + urls[i] + ": " +
                 (opened.ok() ? "HTTP " + std::to_string(opened->status) : opened.error().Text());
        return false;
      }
    }
    return true;
  }

  const std::string& Error() const { return error_; }
  std::string Page(const std::string& name, const std::string& html) const {
    const std::string path = temp_.Join(name);
    (void)base::WriteFileAtomic(path, html, 0644);
    return "file://" + path;
  }

 private:
  testing_vesk::TempDir temp_;
  std::unique_ptr<base::Process> proc_;
  std::string error_;
};

// A D-Bus session bus with the accessibility bus launched on it, as a desktop session has;
// `Env()` points programs at it.
class AccessibilityBus {
 public:
  static constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";

  static std::optional<std::string> Missing() {
    if (auto why = testing_hux::Missing({{"dbus-daemon", "dbus-daemon"}})) return why;
    if (!base::Exists(kLauncher))
      return std::string("needs at-spi-bus-launcher (apt-get install at-spi2-core)");
    return std::nullopt;
  }

  bool Start() {
    base::ProcessOptions bus("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    bus.stdout_mode = base::Stdio::kPipe;
    auto p = base::Process::Start(base::Context::Background(), bus);
    if (!p.ok()) return Fail("dbus-daemon: " + p.error().Text());
    bus_ = std::make_unique<base::Process>(std::move(*p));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto line = bus_->ReadLine(ctx);
    if (!line.ok() || !*line) return Fail("dbus-daemon printed no address");
    address_ = **line;
    base::ProcessOptions launcher(kLauncher, {"--launch-immediately"});
    launcher.extra_env = Env();
    auto l = base::Process::Start(base::Context::Background(), launcher);
    if (!l.ok()) return Fail("at-spi-bus-launcher: " + l.error().Text());
    launcher_ = std::make_unique<base::Process>(std::move(*l));
    return true;
  }

  const std::string& Error() const { return error_; }
  std::vector<std::string> Env() const { return {"DBUS_SESSION_BUS_ADDRESS=" + address_}; }

 private:
  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::unique_ptr<base::Process> bus_;
  std::unique_ptr<base::Process> launcher_;
  std::string address_;
  std::string error_;
};

// A PulseAudio server of its own with a null sink as the default output; `Env()` points pactl
// (and so hux) at it.
class SoundServer {
 public:
  static std::optional<std::string> Missing() {
    return testing_hux::Missing({{"pulseaudio", "pulseaudio"}, {"pactl", "pulseaudio-utils"}});
  }

  bool Start() {
    const std::string socket = temp_.Join("native");
    base::ProcessOptions opts(
        "pulseaudio", {"--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                       "--use-pid-file=no", "--disable-shm", "-n",
                       "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                       "--load=module-null-sink sink_name=hux_test", "--load=module-always-sink"});
    opts.extra_env = {"HOME=" + temp_.path(), "XDG_RUNTIME_DIR=" + temp_.path(),
                      "PULSE_RUNTIME_PATH=" + temp_.Join("runtime"),
                      "XDG_CONFIG_HOME=" + temp_.Join("config")};
    opts.stderr_mode = base::Stdio::kPipe;
    auto p = base::Process::Start(base::Context::Background(), opts);
    if (!p.ok()) {
      error_ = "pulseaudio: " + p.error().Text();
      return false;
    }
    proc_ = std::make_unique<base::Process>(std::move(*p));
    std::string last;
    if (!testing_vesk::Eventually([&] {
          base::ProcessOptions info("pactl", {"info"});
          info.extra_env = Env();
          info.stdout_mode = base::Stdio::kPipe;
          info.stderr_mode = base::Stdio::kPipe;
          info.time_limit = 10s;
          auto out = base::Process::Run(base::Context::Background(), info);
          last = out.stderr_text;
          return out.status.ok();
        })) {
      error_ = "pulseaudio did not come up: " + last;
      return false;
    }
    return true;
  }

  const std::string& Error() const { return error_; }
  std::vector<std::string> Env() const {
    return {"PULSE_SERVER=unix:" + temp_.Join("native"), "PULSE_SINK=hux_test"};
  }

 private:
  testing_vesk::TempDir temp_;
  std::unique_ptr<base::Process> proc_;
  std::string error_;
};

}  // namespace testing_hux
