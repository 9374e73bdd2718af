// The bridge to the OS-automation program `hux` for the desktop context: each list or read is
// one short-lived child process whose output is decoded; watching keeps one child running and
// turns every line it prints into a change notice.
//
// Errors, as the user reads them in the snapshot's error list:
//   list calls    "hux [window list --json]: exit status 1", or the start error in the same
//                 form (`hux [window list --json]: exec: "hux": executable file not found in
//                 $PATH`); output that is not the expected JSON gives the JSON decoder's error
//   tab reads     "hux tab read: exit status 2"
//   window reads  the bare process error ("exit status 1")
// The program's standard error is collected but never shown.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vesk/ctxsnap/source.h"

namespace vesk::ctxsnap {

// The bridge. A plain value: it keeps nothing but the program's path, and copies are
// interchangeable.
//
// Thread safety: every call is independent and may run at the same time as any other. Each
// `Watch` starts one background reader that owns its child and is the only writer and the
// closer of its stream.
class HUX final : public Source, public TextReader {
 public:
  // `bin` is the program's path; empty means the bare name "hux" looked up on the search path.
  explicit HUX(std::string bin = {}) : bin_(std::move(bin)) {}

  const std::string& Bin() const { return bin_; }

  // `window list --json`, decoded. The child is killed when `ctx` ends.
  base::Result<std::vector<core::Window>> Windows(const base::Context& ctx) override;

  // `tab list --kind=browser --json`, decoded.
  base::Result<std::vector<core::Tab>> Tabs(const base::Context& ctx) override;

  // `watch window --interval=300ms`. Returns at once with a stream that gets one notice per
  // printed line (a notice already pending swallows the next ones). When the output ends, a
  // line is longer than 64 KiB or the reading fails, the reader kills the child if it still
  // runs, collects its exit status and only then closes the stream; when `ctx` ends the child
  // is killed the same way. Fails when the program cannot be started.
  base::Result<ChangeStream> Watch(const base::Context& ctx) override;

  // `tab read --id=<id> --md`: the output unchanged, or "hux tab read: <process error>".
  base::Result<std::string> ReadTab(const base::Context& ctx, const std::string& id) override;

  // `window text --id=<id> --plain --max-chars=6000 --timeout=2000`: the output unchanged, or
  // the process error.
  base::Result<std::string> ReadWindow(const base::Context& ctx, const std::string& id) override;

 private:
  std::string bin_;
};

}  // namespace vesk::ctxsnap
