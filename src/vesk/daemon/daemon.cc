#include "vesk/daemon/daemon.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "vesk/agents/agent.h"
#include "vesk/agents/clock.h"
#include "vesk/agents/registry.h"
#include "vesk/agents/runner.h"
#include "vesk/agents/scheduler.h"
#include "vesk/api/dir.h"
#include "vesk/api/handler.h"
#include "vesk/approvals/store.h"
#include "vesk/commands/quick.h"
#include "vesk/commands/router.h"
#include "vesk/computer/tools.h"
#include "vesk/config/config.h"
#include "vesk/ctxsnap/hux.h"
#include "vesk/ctxsnap/store.h"
#include "vesk/daemon/recaller.h"
#include "vesk/memory/recall_handler.h"
#include "vesk/memory/store.h"
#include "vesk/notes/index.h"
#include "vesk/programs/programs.h"
#include "vesk/runtime/live.h"
#include "vesk/runtime/runtime.h"
#include "vesk/runtime/select.h"
#include "vesk/serve/front.h"
#include "vesk/settings/settings.h"
#include "vesk/sources/feed.h"
#include "vesk/sources/zum.h"

namespace vesk::daemon {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Background tasks of one daemon run; each ends with the run's context and is joined on exit.
// Tasks may be started from request threads (a settings save warms its new backend) while the
// run ends, so the list is guarded and joined in batches until none is left.
class Tasks {
 public:
  ~Tasks() { JoinAll(); }
  void JoinAll() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) {
        if (t.joinable()) t.join();
      }
    }
  }
  template <typename F>
  void Go(F&& f) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::forward<F>(f));
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

// The agents' clock: the wall clock, or for tests the one VESK_TEST_CLOCK asks for: "<RFC 3339
// time>,<speed>" starts it at that time, running <speed> times as fast as the wall clock (the
// speed may be left out, with its comma, for 1). An unreadable value is logged and ignored.
std::unique_ptr<agents::Clock> TestClock() {
  const std::string value = Env("VESK_TEST_CLOCK");
  if (value.empty()) return nullptr;
  const size_t comma = value.find(',');
  auto start = base::ParseRFC3339(value.substr(0, comma));
  double speed = 1;
  if (comma != std::string::npos) {
    char* end = nullptr;
    const std::string text = value.substr(comma + 1);
    speed = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(speed > 0)) start = base::Error("bad speed");
  }
  if (!start.ok()) {
    base::Logf("VESK_TEST_CLOCK {}: {} (using the wall clock)", base::Quote(value),
               start.error().Text());
    return nullptr;
  }
  return agents::ScaledClock(*start, speed);
}

// The scheduler's event sink: answers, errors and approval questions of background runs go to
// the log. An approval line names the action and how to answer it.
void LogAgentEvent(const std::string& agent, const core::Event& ev) {
  if (ev.type == "answer" || ev.type == "error") {
    base::Logf("agent {}: {} {}{}", agent, ev.type, ev.text, ev.reason);
  } else if (ev.type == "approval") {
    base::Logf("agent {}: approval {} (POST /approvals/{} with one of {})", agent, ev.action, ev.id,
               base::FormatList(ev.options));
  }
}

// The services of a running daemon and the reaction to a saved settings page.
struct Services {
  std::string folder;
  std::unique_ptr<ctxsnap::Store> store;
  approvals::Store approvals;
  std::shared_ptr<runtime::Live> live;
  std::unique_ptr<memory::Store> memory;
  notes::Index notes;
  std::unique_ptr<Recaller> recaller;
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>();
  std::shared_ptr<commands::Quick> quick;
  computer::Options computer;                 // what the agent's computer tools reach
  std::unique_ptr<agents::Clock> test_clock;  // VESK_TEST_CLOCK; the wall clock when null
  std::unique_ptr<agents::Registry> agents;
  sources::ZUM zum;
  sources::Feed feed;
  agents::Runner runner;
  std::unique_ptr<agents::Scheduler> scheduler;
  std::mutex save_mu;  // one settings save applied at a time

  // The backend for `cfg`, with the computer tools when `machine.enabled` is on.
  std::shared_ptr<runtime::Agent> SelectAgent(const config::Config& cfg) const {
    runtime::SelectOptions options = runtime::SelectOptionsFrom(cfg);
    options.mcp_file = config::McpServersPath(cfg, folder);
    options.machine_tools = [tools = computer](const std::string& hux_bin) {
      computer::Options with_hux = tools;
      with_hux.hux = hux_bin;
      return computer::Tools(with_hux);
    };
    return runtime::Select(options);
  }

  // Warms the current backend in the background; a failure is logged.
  void Warm(const base::Context& ctx, Tasks& tasks) {
    std::shared_ptr<runtime::Live> l = live;
    tasks.Go([l, ctx] {
      auto warmed = l->Warm(ctx);
      if (!warmed.ok()) base::Logf("warm agent: {}", warmed.error().Text());
    });
  }

  // Applies a configuration that was just saved: a new backend (the old one is closed), the
  // notes folders, the approval setting and the privacy exclusions. Nothing else restarts.
  // Saves arrive on request threads; they are applied one at a time, in the order they came.
  void SettingsSaved(const base::Context& ctx, Tasks& tasks, const config::Config& cfg) {
    std::lock_guard lock(save_mu);
    live->Set(SelectAgent(cfg));
    Warm(ctx, tasks);
    recaller->Apply(cfg);
    runtime->ask_first = cfg.machine.AskFirst();
    store->SetExcluded(cfg.privacy.exclude_apps);
    base::Logf("settings saved: backend={} skills={} memory={} hotkey={}", live->Name(),
               cfg.skills.enabled, cfg.memory.enabled, cfg.hotkey);
  }
};

}  // namespace

base::Result<void> Run(const base::Context& parent) {
  // Everything started below ends with this context, also when start-up fails half-way. On
  // the way out the socket server closes first (it is declared later), then the background
  // tasks end and are joined, and the backend is closed last.
  auto [ctx, stop] = base::WithCancel(parent);
  Services s;
  Tasks tasks;
  struct Shutdown {
    base::CancelFunc stop;
    Tasks& tasks;
    Services& s;
    ~Shutdown() {
      stop();
      tasks.JoinAll();
      if (s.live) (void)s.live->Close();
    }
  } shutdown{stop, tasks, s};

  // Data folder, token and the socket with the single-instance check.
  ASSIGN_OR_RETURN(s.folder, api::Dir());
  ASSIGN_OR_RETURN(std::string token, api::EnsureToken(s.folder));
  ASSIGN_OR_RETURN(std::unique_ptr<api::Listener> listener, api::Listen(s.folder));

  // The desktop context over hux, refreshed for the daemon's life.
  s.store = ctxsnap::NewStore(std::make_shared<ctxsnap::HUX>(Env("VESK_HUX")));
  tasks.Go([store = s.store.get(), run_ctx = ctx] { store->Run(run_ctx); });

  // Configuration; a broken file leaves the defaults.
  config::Loaded loaded = config::Load(s.folder);
  if (loaded.error) base::Logf("config: {} (using defaults)", loaded.error->Text());
  const config::Config& cfg = loaded.config;

  // How the quick commands and the agent's `act play` reach the desktop and the video site.
  // VESK_VIDEO_SITE replaces the public video site (for tests).
  commands::Actions actions;
  actions.hux = programs::hux::Program(programs::hux::BinFromEnv());
  if (std::string site = Env("VESK_VIDEO_SITE"); !site.empty()) actions.video_site = site;
  s.computer.notes_dir = runtime::NotesDir(s.folder);
  s.computer.play = actions;

  // The backend, replaceable by a settings save; closed whenever this function returns.
  s.live = std::make_shared<runtime::Live>(s.SelectAgent(cfg));
  s.Warm(ctx, tasks);

  ASSIGN_OR_RETURN(s.memory, memory::Store::New(s.folder));
  s.recaller = std::make_unique<Recaller>(s.memory.get(), &s.notes, s.folder);
  s.recaller->Apply(cfg);
  s.store->SetExcluded(cfg.privacy.exclude_apps);

  // The ask pipeline.
  s.runtime->agent = s.live;
  s.runtime->approvals = &s.approvals;
  s.runtime->ask_first = cfg.machine.AskFirst();
  s.runtime->account = runtime::AccountHintFrom(cfg);
  s.runtime->screen_text = [store = s.store.get()](const base::Context& c) {
    return store->ForegroundText(c);
  };
  s.runtime->recall = [recaller = s.recaller.get()](const base::Context& c, const std::string& q,
                                                    const core::SnapshotRef& snap) {
    return recaller->Recall(c, q, snap);
  };

  // Background agents from agents/*/AGENT.md (a broken file is logged and skipped), their mail
  // and calendar feed through zum, the runner over the ask pipeline, and the scheduler.
  agents::Loaded defined = agents::LoadDir(s.folder + "/agents");
  for (const base::Error& err : defined.errors) base::Logf("agent: {}", err.Text());
  s.agents = std::make_unique<agents::Registry>(std::move(defined.agents));
  s.zum.bin = std::string(programs::zum::kName);
  s.zum.calendar_handle = Env("VESK_CALENDAR_HANDLE");
  s.feed.search = &s.zum;
  s.feed.cal = &s.zum;
  s.test_clock = TestClock();
  s.runner.asker = s.runtime.get();
  s.runner.approvals = &s.approvals;
  s.runner.feed = &s.feed;
  s.runner.clock = s.test_clock.get();
  s.scheduler =
      std::make_unique<agents::Scheduler>(agents::Scheduler::Options{.registry = s.agents.get(),
                                                                     .runner = &s.runner,
                                                                     .feed = &s.feed,
                                                                     .clock = s.test_clock.get(),
                                                                     .emit = LogAgentEvent});
  tasks.Go([scheduler = s.scheduler.get(), run_ctx = ctx] { scheduler->Run(run_ctx); });

  // The quick-command router (lexical when its model is missing or broken, silently): the
  // local API asks the quick asker, which runs simple commands at once and hands everything
  // else to the runtime.
  s.quick = std::make_shared<commands::Quick>(commands::Quick::Options{
      .router = commands::Load(s.folder).router, .next = s.runtime, .actions = actions});
  core::Asker* asker = s.quick.get();

  api::Deps deps{s.store.get(), token, asker, &s.approvals, s.memory.get(), {}};
  deps.extra.emplace("GET /memory/recall", memory::RecallHandler(*s.memory));
  deps.extra.emplace("GET /agents", agents::ListHandler(*s.agents));
  deps.extra.emplace("POST /agents/{name}/run",
                     agents::RunHandler(
                         *s.agents, [store = s.store.get()] { return store->Get(); }, s.runner));

  // The HTTP front for other programs on the loopback address (VESK_SERVE_ADDR; "off" leaves
  // it out). It asks the runtime itself, not the quick asker. A front that fails is logged and
  // the daemon goes on without it; when the run ends it gets its grace period to finish open
  // requests. The settings page is served beside it and applies every save at once.
  if (std::string addr = Env("VESK_SERVE_ADDR"); addr != "off") {
    serve::FrontOptions front{.addr = addr, .token = token, .allow_remote = false};
    front.on_listening = [](const std::string& bound) {
      base::Logf("veskd serving http://{} (/mcp, /v1, /settings)", bound);
    };
    settings::Deps page{.dir = s.folder, .token = token};
    page.history = [memory = s.memory.get()](const std::string& q, int n) {
      return base::OrderedJson(memory->History(q, static_cast<size_t>(n)));
    };
    page.on_save = [&s, &tasks, run_ctx = ctx](const config::Config& saved) {
      s.SettingsSaved(run_ctx, tasks, saved);
    };
    page.backend = [live = s.live] { return live->Name(); };
    front.settings = settings::Handler(std::move(page));
    serve::Deps front_deps{.asker = s.runtime.get(),
                           .memory = s.memory.get(),
                           .snap = [store = s.store.get()] { return store->Get(); },
                           .agents = {}};
    tasks.Go([front = std::move(front), front_deps = std::move(front_deps), run_ctx = ctx] {
      auto served = serve::ListenAndServe(run_ctx, front, front_deps);
      if (!served.ok()) base::Logf("serve: {}", served.error().Text());
    });
  }

  base::Logf("veskd listening on {}", listener->path());
  RETURN_IF_ERROR(listener->Serve(ctx, api::NewHandler(std::move(deps))));
  return base::Ok();
}

}  // namespace vesk::daemon
