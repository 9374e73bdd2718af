// Background agents at a thousand definitions: loading the agents folder at daemon start, and
// one scheduler tick over every trigger when no run is due (cron matches and heartbeat checks).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/timefmt.h"
#include "testing/temp_dir.h"
#include "vesk/agents/agent.h"
#include "vesk/agents/registry.h"
#include "vesk/agents/scheduler.h"

namespace {

using namespace vesk;
using namespace std::chrono_literals;

constexpr int kAgents = 1000;

// A definition as a user would write one: a weekday schedule, a heartbeat, a mail trigger,
// gathering and approvals, and a paragraph of instruction.
std::string Definition(int i) {
  return fmt::format(
      "---\nname: agent-{0:04}\nmodel: fast\ntriggers:\n  - schedule: {1} {2} * * 1-5\n"
      "  - heartbeat: {3}h\n  - event:\n      mail:\n        from: billing-{0}*\n"
      "gather:\n  mail: is:unread\n  calendar: today\napprovals:\n  before: [send_email]\n---\n"
      "Read what arrived since the last run, group it by sender and project, and write a short "
      "summary of what needs my attention today, with the references of the messages.\n",
      i, i % 60, 6 + i % 3, 1 + i % 4);
}

void BM_LoadDir(benchmark::State& state) {
  testing_vesk::TempDir dir;
  for (int i = 0; i < kAgents; ++i) {
    const std::string folder = dir.Join(fmt::format("agent-{:04}", i));
    if (!base::MakeDirs(folder).ok() ||
        !base::WriteFileAtomic(folder + "/AGENT.md", Definition(i)).ok()) {
      state.SkipWithError("cannot write the definitions");
      return;
    }
  }
  for (auto _ : state) {
    agents::Loaded loaded = agents::LoadDir(dir.path());
    if (loaded.agents.size() != kAgents || !loaded.errors.empty()) {
      state.SkipWithError("not every definition loaded");
      return;
    }
    agents::Registry registry(std::move(loaded.agents));
    benchmark::DoNotOptimize(registry.List().size());
  }
  state.counters["agents"] = kAgents;
}
BENCHMARK(BM_LoadDir)->Unit(benchmark::kMillisecond);

void BM_TickNothingDue(benchmark::State& state) {
  std::vector<agents::Agent> defined;
  for (int i = 0; i < kAgents; ++i) {
    auto agent = agents::Parse(Definition(i));
    if (!agent.ok()) {
      state.SkipWithError(agent.error().Text().c_str());
      return;
    }
    // Schedules and heartbeats only: a mail poll is a child process, not the tick's own cost.
    agent->triggers.pop_back();
    defined.push_back(std::move(agent).value());
  }
  const agents::Registry registry(std::move(defined));
  agents::Scheduler scheduler({.registry = &registry});
  // A Monday noon: every schedule is in the morning, and heartbeats (one hour or more) were
  // first seen at the first tick.
  core::Time now = base::FromCivil(2026, 1, 5, 12, 0, 0, 0, base::Zone::kLocal);
  (void)scheduler.Tick(base::Context::Background(), now);
  const core::Time end = now + 50min;
  for (auto _ : state) {
    now += 30s;
    if (now >= end) now -= 50min - 30s;  // stay inside the first heartbeat interval
    auto fires = scheduler.Tick(base::Context::Background(), now);
    if (!fires.empty()) {
      state.SkipWithError("a run was due");
      return;
    }
  }
  state.counters["triggers"] = 2 * kAgents;
}
BENCHMARK(BM_TickNothingDue)->Unit(benchmark::kMicrosecond);

}  // namespace
