// `vesk daemon` as a real child process for one test or benchmark: a temporary data folder, the
// fake hux with a small desktop, a model endpoint of the caller's choosing, and the HTTP front on
// a free loopback port. It waits for the daemon's "listening" and "serving" log lines, keeps
// reading its log, and stops it with SIGTERM.
//   testing_vesk::VeskDaemon daemon({.model_url = mock.url() + "/v1"});
//   ASSERT_THAT(daemon.Start(), IsOk());
//   ... daemon.serve_url() + "/v1", daemon.token(), daemon.Vesk({"serve", "--stdio"}, input) ...
// Needs VESK_BUILD_DIR and VESK_SOURCE_DIR (ctest sets them).
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/fake_programs.h"
#include "testing/temp_dir.h"

namespace testing_vesk {

// The build folder holding the vesk program: VESK_BUILD_DIR, else the current folder.
inline std::string BuildDir() {
  const char* dir = std::getenv("VESK_BUILD_DIR");
  return dir != nullptr && *dir != '\0' ? dir : ".";
}

class VeskDaemon {
 public:
  struct Options {
    std::string model_url = "http://127.0.0.1:9/v1";  // nothing listens on the discard port
    std::string serve_addr = "127.0.0.1:0";           // "off" for no HTTP front
    std::string hux;  // the hux program; "" for the fake hux with a small desktop
    std::vector<std::string> extra_env;
    // Whether the backend, endpoint, model and key variable come from the environment (which
    // wins over config.json); false leaves them to config.json, written with `WriteConfig`.
    bool agent_env = true;
  };

  explicit VeskDaemon(Options options) : options_(std::move(options)) {
    home_ = dir_.Join("home");
    if (!options_.hux.empty()) return;
    hux_.emplace("hux");
    hux_->Write("windows.json",
                R"([{"id":"w1","title":"Paris forecast","app":"firefox.exe","pid":41,"monitor":0,)"
                R"("focused":true,"kind":"browser"}])");
    hux_->Write("tabs.json",
                R"([{"id":"t1","app":"firefox.exe","window":"w1","title":"Paris forecast",)"
                R"("url":"https://weather.example/paris","active":true}])");
    hux_->Write("window-w1.txt", "Paris: sunny, 24 degrees.");
  }
  ~VeskDaemon() { (void)Stop(); }

  // The environment of the daemon and of the vesk commands run against it.
  std::vector<std::string> Env() const {
    std::vector<std::string> env = {
        "VESK_HOME=" + home_, "VESK_HUX=" + (hux_ ? hux_->path() : options_.hux),
        "VESK_SERVE_ADDR=" + options_.serve_addr, "VESK_TEST_KEY=test-key", "USER=tester"};
    if (options_.agent_env) {
      env.insert(env.end(), {"VESK_AGENT=llm", "VESK_LLM_BASE_URL=" + options_.model_url,
                             "VESK_LLM_MODEL=test-model", "VESK_LLM_KEY_ENV=VESK_TEST_KEY"});
    } else {
      // Set to empty, so that whatever the test's own environment holds does not win either.
      env.insert(env.end(), {"VESK_AGENT=", "VESK_LLM_BASE_URL=", "VESK_LLM_MODEL=",
                             "VESK_LLM_KEY_ENV=", "VESK_ACP_CMD="});
    }
    env.insert(env.end(), options_.extra_env.begin(), options_.extra_env.end());
    return env;
  }

  // Starts the daemon and waits (up to 30 s) until it listens on its socket and, unless the
  // front is off, serves HTTP. Fails when the daemon ends, or its front logs a failure (the
  // daemon then runs on without it).
  base::Result<void> Start() {
    base::ProcessOptions opts(BuildDir() + "/vesk", {"daemon"});
    opts.extra_env = Env();
    opts.stderr_mode = base::Stdio::kPipe;
    ASSIGN_OR_RETURN(base::Process p, base::Process::Start(base::Context::Background(), opts));
    process_ = std::make_unique<base::Process>(std::move(p));
    reader_ = std::thread([this] {
      for (;;) {
        auto line = process_->ReadLine(base::Context::Background(), base::Stream::kStderr);
        if (!line.ok() || !*line) {
          std::lock_guard lock(mu_);
          ended_ = true;
          return;
        }
        std::lock_guard lock(mu_);
        log_ += **line + "\n";
        constexpr std::string_view kServing = "veskd serving ";
        if (const size_t at = (*line)->find(kServing); at != std::string::npos) {
          const std::string rest = (*line)->substr(at + kServing.size());
          serve_url_ = rest.substr(0, rest.find(' '));
        }
      }
    });
    const bool front = options_.serve_addr != "off";
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu_);
        const bool listening = log_.find("veskd listening on ") != std::string::npos;
        if (listening && (!front || !serve_url_.empty())) return base::Ok();
        if (listening && log_.find(" serve: ") != std::string::npos) {
          return base::Error("the HTTP front did not start: " + log_);
        }
        if (ended_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return base::Error("the daemon did not start: " + log());
  }

  // Writes `text` as config.json in the data folder (before `Start`, or to change it on disk).
  base::Result<void> WriteConfig(std::string_view text) const {
    RETURN_IF_ERROR(base::MakeDirs(home_));
    return base::WriteFileAtomic(home_ + "/config.json", text, 0600);
  }

  // Stops the daemon with SIGTERM (on Windows, which has no signals, ends its process tree) and
  // returns its exit.
  base::Result<void> Stop() {
    if (!process_) return base::Ok();
#ifdef _WIN32
    (void)process_->Terminate();
#else
    ::kill(process_->Pid(), SIGTERM);
#endif
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto done = process_->Wait(ctx);
    if (reader_.joinable()) reader_.join();
    process_.reset();
    return done;
  }

  // Runs the vesk program against this daemon's data folder.
  base::ProcessOutput Vesk(std::vector<std::string> args, std::string_view input = {},
                           base::Duration limit = std::chrono::seconds(60)) const {
    base::ProcessOptions opts(BuildDir() + "/vesk", std::move(args));
    opts.extra_env = Env();
    opts.stdout_mode = base::Stdio::kPipe;
    opts.stderr_mode = base::Stdio::kPipe;
    opts.time_limit = limit;
    return base::Process::Run(base::Context::Background(), opts, input);
  }

  const std::string& home() const { return home_; }
  std::string token() const {
    return std::string(base::TrimSpace(base::ReadFile(home_ + "/token").value_or("")));
  }
  // "http://127.0.0.1:PORT" of the HTTP front.
  std::string serve_url() const {
    std::lock_guard lock(mu_);
    return serve_url_;
  }
  std::string log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  int pid() const { return process_ ? process_->Pid() : 0; }

 private:
  Options options_;
  TempDir dir_;
  std::optional<FakeProgram> hux_;
  std::string home_;
  std::unique_ptr<base::Process> process_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string log_;
  std::string serve_url_;
  bool ended_ = false;
};

}  // namespace testing_vesk
