// Built-in coding tools at project scale: `grep` over a generated tree of 20,000 files and 200 MB
// with ripgrep (`rg -j1`, one thread like ours) run over the same tree in the same program for
// comparison, `glob "**/*.cc"` over that tree with a warm cache, and `apply_patch` of 1,000 hunks
// on a 100,000-line file, change record included.
//
// The tree is generated once under /tmp/vesk-builtins-bench (reused by later runs while its
// marker file is there; remove the folder to reclaim the space). ripgrep is `rg` on the search
// path, or the program VESK_BENCH_RG names; without either its benchmark is skipped.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "quorvex/builtins.h"

namespace {

using quorvex::Json;

constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;         // 20,000 files
constexpr size_t kFileBytes = 10 * 1000;  // 200 MB in all
constexpr int64_t kTreeBytes = int64_t{kDirs} * kFilesPerDir * int64_t{kFileBytes};
const std::string kTreeRoot = "/tmp/vesk-builtins-bench";
const std::string kTree = kTreeRoot + "/tree";
// Matches one line in roughly every 200 files, in a different spot of each.
constexpr std::string_view kPattern = "needle_[0-9]+\\(";

// Source-like text: lines of identifiers and punctuation, about 60 bytes each.
std::string FileText(std::mt19937& rng, bool with_needle) {
  static const char* kWords[] = {"int",    "return", "const",  "auto",  "value", "result",
                                 "buffer", "size_t", "std",    "if",    "for",   "while",
                                 "count",  "index",  "string", "error", "ok",    "status"};
  std::string out;
  out.reserve(kFileBytes + 100);
  size_t needle_at = with_needle ? rng() % (kFileBytes - 200) : std::string::npos;
  while (out.size() < kFileBytes) {
    size_t words = 4 + rng() % 8;
    out += "  ";
    for (size_t w = 0; w < words; ++w) {
      out += kWords[rng() % std::size(kWords)];
      out += (rng() % 5 == 0) ? "(); " : " ";
    }
    if (out.size() > needle_at) {
      out += "needle_" + std::to_string(rng() % 1000) + "(x);";
      needle_at = std::string::npos;
    }
    out += "\n";
  }
  return out;
}

// The tree, made on first use.
const std::string& Tree() {
  static const bool made = [] {
    const std::string marker = kTreeRoot + "/complete";
    if (base::Exists(marker)) return true;
    (void)base::RemoveAll(kTreeRoot);
    std::mt19937 rng(42);
    const char* kExts[] = {".cc", ".h", ".md", ".txt"};
    for (int d = 0; d < kDirs; ++d) {
      std::string dir = kTree + "/pkg" + std::to_string(d / 20) + "/mod" + std::to_string(d);
      if (!base::MakeDirs(dir).ok()) std::abort();
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string path =
            dir + "/file" + std::to_string(f) + kExts[static_cast<size_t>(f) % std::size(kExts)];
        if (!base::WriteFileAtomic(path, FileText(rng, rng() % 200 == 0), 0644).ok()) std::abort();
      }
    }
    return base::WriteFileAtomic(marker, "", 0644).ok();
  }();
  if (!made) std::abort();
  return kTree;
}

quorvex::Tool ToolNamed(const std::string& name, const std::string& base_dir) {
  for (quorvex::Tool& t : quorvex::CreateBuiltinToolsWith(
           quorvex::BuiltinsConfig{.base_dir = base_dir, .confine_to_base_dir = true})) {
    if (t.name == name) return t;
  }
  std::abort();
}

quorvex::ToolResult Run(const quorvex::Tool& tool, const Json& args) {
  quorvex::ToolContext tc;
  auto r = tool.execute(args, tc);
  if (!r.ok() || r->is_error) std::abort();
  return *r;
}

void BM_GrepTree(benchmark::State& state) {
  quorvex::Tool grep = ToolNamed("grep", Tree());
  Json args{{"pattern", kPattern}, {"limit", 1000}};
  int64_t hits = 0;
  Run(grep, args);  // warms the page cache, which other programs may have emptied
  for (auto _ : state) {
    quorvex::ToolResult r = Run(grep, args);
    hits = r.metadata.at("count").get<int64_t>();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}
BENCHMARK(BM_GrepTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

std::string Ripgrep() {
  if (const char* rg = std::getenv("VESK_BENCH_RG"); rg != nullptr && *rg != '\0') return rg;
  auto found = base::LookPath("rg");
  return found.ok() ? *found : "";
}

void BM_RipgrepTree(benchmark::State& state) {
  std::string rg = Ripgrep();
  if (rg.empty()) {
    state.SkipWithError("ripgrep not found: install it (scripts/bootstrap) or set VESK_BENCH_RG");
    return;
  }
  base::ProcessOptions opts(rg, {"-j1", "-n", "--no-heading", "-e", std::string(kPattern), "."});
  opts.dir = Tree();
  opts.stdout_mode = base::Stdio::kPipe;
  int64_t lines = 0;
  // The child's processor time, which the benchmark's own CPU column does not include.
  auto child_cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  (void)base::Process::Run(base::Context::Background(), opts);  // warm, as for grep
  double cpu_before = child_cpu();
  for (auto _ : state) {
    base::ProcessOutput out = base::Process::Run(base::Context::Background(), opts);
    if (!out.status.ok()) std::abort();
    lines = static_cast<int64_t>(std::count(out.stdout_text.begin(), out.stdout_text.end(), '\n'));
  }
  state.counters["hits"] = static_cast<double>(lines);
  state.counters["rg_cpu_ms"] =
      (child_cpu() - cpu_before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}
BENCHMARK(BM_RipgrepTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_GlobTree(benchmark::State& state) {
  quorvex::Tool glob = ToolNamed("glob", Tree());
  Json args{{"pattern", "**/*.cc"}, {"limit", 100000}};
  int64_t count = 0;
  for (auto _ : state) count = Run(glob, args).metadata.at("count").get<int64_t>();
  state.counters["files"] = static_cast<double>(count);
}
BENCHMARK(BM_GlobTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 100,000-line file and a patch changing one line in every hundred, with three lines of
// context around each change, as a model writes them.
struct PatchCase {
  std::string dir = kTreeRoot + "/patch";
  std::string original;
  std::string patch;
  PatchCase() {
    if (!base::MakeDirs(dir).ok()) std::abort();
    std::vector<std::string> lines;
    for (int i = 0; i < 100000; ++i) {
      lines.push_back("  line " + std::to_string(i) + ": value = compute(" +
                      std::to_string(i * 7 % 1000) + ");");
    }
    for (const std::string& l : lines) original += l + "\n";
    patch = "*** Begin Patch\n*** Update File: big.txt\n";
    for (int h = 0; h < 1000; ++h) {
      int at = h * 100 + 50;
      patch += "@@\n";
      for (int i = at - 3; i < at; ++i) patch += " " + lines[static_cast<size_t>(i)] + "\n";
      patch += "-" + lines[static_cast<size_t>(at)] + "\n";
      patch += "+  line " + std::to_string(at) + ": value = changed();\n";
      for (int i = at + 1; i <= at + 3; ++i) patch += " " + lines[static_cast<size_t>(i)] + "\n";
    }
    patch += "*** End Patch\n";
  }
};

void BM_ApplyPatch1000Hunks(benchmark::State& state) {
  static PatchCase c;
  quorvex::Tool apply = ToolNamed("apply_patch", c.dir);
  Json args{{"patchText", c.patch}};
  const std::string path = c.dir + "/big.txt";
  int64_t changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!base::WriteFileAtomic(path, c.original, 0644).ok()) std::abort();
    state.ResumeTiming();
    quorvex::ToolResult r = Run(apply, args);
    changed = r.metadata.at("files")[0].at("additions").get<int64_t>();
  }
  state.counters["additions"] = static_cast<double>(changed);
}
BENCHMARK(BM_ApplyPatch1000Hunks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
