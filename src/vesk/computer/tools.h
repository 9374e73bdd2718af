// The computer tools the model-client agent gets when `machine.enabled` is on, in the order it
// offers them: `machine` reads the state of the computer through `hux`, `act` changes it
// through `hux` (volume, apps, addresses, notifications and so on), `zum` reaches mail,
// calendar, WhatsApp and GitHub through the `zum` program, and `remember` writes a note that
// later answers find through the notes index.
//
// Every tool reports its failures as results with `is_error` set, never as error values, so the
// model reads them and the run goes on. Both programs run as child processes with an argument
// vector (never a shell), bound to the question's context and to a time limit (10 s for `hux`,
// 60 s for `zum`) after which their whole process group is killed. Actions that change
// something ask the user first through the ask pipeline's approver (`runtime::Approve`):
// `act kill_process` always, `zum` for every command that is not read-only.
//
// `Stepped` wraps a tool so that each call is announced as "tool" events on the answer's stream
// and passes the step gate of its context (`runtime::AwaitStep`) before it acts.
//
// Thread safety: the tools keep no state; any number of calls may run at once, each with its
// own child process.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "quorvex/tool.h"
#include "vesk/commands/quick.h"
#include "vesk/core/records.h"

namespace vesk::computer {

// The longest a `hux` and a `zum` call may run.
inline constexpr base::Duration kHUXLimit = std::chrono::seconds(10);
inline constexpr base::Duration kZumLimit = std::chrono::seconds(60);

// Where the tools reach the computer, and their limits.
struct Options {
  std::string hux;  // the hux program (VESK_HUX); the name `hux` on PATH when empty
  // The zum program. The daemon always runs the name `zum` on PATH; tests point it elsewhere.
  std::string zum = "zum";
  // Where `remember` writes: the notes folder of the data folder (`runtime::NotesDir`); "notes"
  // in the working folder when empty.
  std::string notes_dir;
  std::string home;        // the user's home folder (for Downloads); found when empty
  commands::Actions play;  // how `act play` reaches the video site and the browser
  base::Duration hux_limit = kHUXLimit;
  base::Duration zum_limit = kZumLimit;
  std::function<core::Time()> now;  // for `remember`'s file name; the wall clock when empty
};

// The `machine` tool: one read-only `hux` command of the command table, or the newest files
// of the Downloads folder. Marked read-only.
quorvex::Tool HUXTool(const Options& options);

// The `act` tool: one action (play, open_url, launch_app, set_volume, mute, dark_mode,
// brightness, media, notify, bubble, open_file, kill_process) through `hux`, or the video
// site for play. kill_process asks the user first.
quorvex::Tool ActTool(const Options& options);

// The `zum` tool: the model's argument vector for `zum`, minus the subcommands that are never
// allowed; commands that are not read-only ask the user first. A body goes to standard input.
quorvex::Tool ZumTool(const Options& options);

// The `remember` tool: writes the value as a note into `options.notes_dir`.
quorvex::Tool RememberTool(const Options& options);

// `tool` with the same name, description, schema and hints, whose calls are reported as "tool"
// events (name, title = the call's label, status) through the step emitter of their context:
// "running" before the call, then "done", or "error" after an error value or a result with
// `is_error`. "running" goes through `runtime::AwaitStep`, so a step gate in the context may
// hold the call; a call the gate does not let through never runs the tool and ends as the error
// result "this step was not approved, so it did not run: " followed by the gate's error text.
quorvex::Tool Stepped(quorvex::Tool tool);

// The label of a call in "tool" events: the tool's name (for `zum` its `ZumTitle`), then a blank
// and the value of each of the arguments `action`, `command` and `value` that is a non-empty
// string; more than 300 characters are cut to 300 followed by "…".
std::string StepLabel(const std::string& tool, const base::Json& args);

// The four tools in the order they are offered, each wrapped by `Stepped`.
std::vector<quorvex::Tool> Tools(const Options& options);

}  // namespace vesk::computer
