#include "vesk/ctxsnap/hux.h"

#include <cstddef>
#include <optional>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/process.h"
#include "vesk/programs/programs.h"

namespace vesk::ctxsnap {

namespace {

namespace hux = programs::hux;
using programs::Argv;

// The longest watch line read; a longer one ends the watching.
constexpr size_t kMaxWatchLine = size_t{64} << 10;

// The most output kept from a list or read call, so a runaway program cannot fill memory.
constexpr size_t kMaxOutput = size_t{32} << 20;

// Runs `program` with `argv` to its end: standard output captured whole, standard error
// collected (and only dropped), the child killed when `ctx` ends.
base::ProcessOutput RunOnce(const base::Context& ctx, const std::string& program,
                            const Argv& argv) {
  base::ProcessOptions options(program, argv);
  options.stdout_mode = base::Stdio::kPipe;
  options.stderr_mode = base::Stdio::kPipe;
  options.max_output = kMaxOutput;
  return base::Process::Run(ctx, options);
}

// Runs a list call and decodes its output with `decode`.
template <typename Decode>
auto RunList(const base::Context& ctx, const std::string& program, const Argv& argv, Decode decode)
    -> decltype(decode(std::string_view())) {
  base::ProcessOutput out = RunOnce(ctx, program, argv);
  if (!out.status.ok()) {
    return base::Wrap(out.status.error(), fmt::format("hux {}", base::FormatList(argv)));
  }
  return decode(out.stdout_text);
}

// The watch reader: one notice per line until the output ends or breaks, then the child is
// reaped and the stream closed.
void ReadChanges(const base::Context& ctx, base::Process process, const ChangeStream& stream) {
  for (;;) {
    base::Result<std::optional<std::string>> line = process.ReadLine(ctx);
    if (!line.ok()) {
      // An over-long line or a read error: the child may still be writing into a pipe nobody
      // reads, so stop it rather than wait for it forever.
      (void)process.Kill();
      break;
    }
    if (!line->has_value()) break;
    stream->TrySend(Change{});
  }
  // The child's own binding kills it when `ctx` ends, so this wait ends too.
  (void)process.Wait(base::Context::Background());
  stream->Close();
}

}  // namespace

base::Result<std::vector<core::Window>> HUX::Windows(const base::Context& ctx) {
  return RunList(ctx, hux::Program(bin_), hux::WindowList(), hux::DecodeWindowList);
}

base::Result<std::vector<core::Tab>> HUX::Tabs(const base::Context& ctx) {
  return RunList(ctx, hux::Program(bin_), hux::TabList(), hux::DecodeTabList);
}

base::Result<ChangeStream> HUX::Watch(const base::Context& ctx) {
  base::ProcessOptions options(hux::Program(bin_), hux::WatchWindow());
  options.stdout_mode = base::Stdio::kPipe;
  options.max_line = kMaxWatchLine;
  ASSIGN_OR_RETURN(base::Process process, base::Process::Start(ctx, options));
  auto stream = std::make_shared<base::Chan<Change>>(1);
  std::thread(ReadChanges, ctx, std::move(process), stream).detach();
  return stream;
}

base::Result<std::string> HUX::ReadTab(const base::Context& ctx, const std::string& id) {
  base::ProcessOutput out = RunOnce(ctx, hux::Program(bin_), hux::TabRead(id));
  if (!out.status.ok()) return base::Wrap(out.status.error(), "hux tab read");
  return std::move(out.stdout_text);
}

base::Result<std::string> HUX::ReadWindow(const base::Context& ctx, const std::string& id) {
  base::ProcessOutput out = RunOnce(ctx, hux::Program(bin_), hux::WindowText(id));
  if (!out.status.ok()) return out.status.error();
  return std::move(out.stdout_text);
}

}  // namespace vesk::ctxsnap
