// The ACP client: an external coding agent that speaks the Agent Client Protocol (JSON-RPC 2.0,
// one message per line on its standard input and output) driven as if it were a model. The
// client starts the agent program, initialises the protocol without offering any client
// capability (no file system, no terminal), opens one session and sends each prompt as a turn.
// The agent's streamed message text is the answer; its tool calls and their results are passed
// on as stream events; its permission requests are answered by the owner's callback. Requests
// for anything else (`fs/read_text_file` included) are answered "method not found".
//
// `GenerateStream` has the shape of the in-process provider's streaming function, so a client
// made with `CreateInProcessClient` can use an ACP agent as its model:
//
//   ASSIGN_OR_RETURN(auto acp, quorvex::LoadACP(ctx, {.command = "claude-code-acp"}));
//   ASSIGN_OR_RETURN(auto reply, acp->GenerateStream(ctx, emit, request));
//   (void)acp->Close();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quorvex/inprocess.h"
#include "quorvex/records.h"

namespace quorvex {

// Decides one `session/request_permission`: gets the request's params and returns the id of
// the option to select. `ctx` is the turn's: it ends when the turn ends.
using ACPPermissionFunc =
    std::function<base::Result<std::string>(const base::Context& ctx, const Json& params)>;
// Sees the params of every `session/update` notification, on the client's reading thread.
using ACPUpdateFunc = std::function<void(const Json& params)>;

struct ACPOptions {
  std::string command;  // the agent program; required
  std::vector<std::string> args;
  // "NAME=value" entries added after this process's environment for the agent.
  std::vector<std::string> env;
  // The working folder announced for the session (the agent itself starts in ours); empty
  // means our current folder; must be absolute.
  std::string cwd;
  int protocol_version = 0;  // 0 means 1
  std::string mode;          // session mode selected after the session is made; "" for none
  // How long one prompt turn may take in all, permission questions included; 0 means 30 s.
  base::Duration permission_timeout{0};
  // How long any other request may wait for its answer; 0 means 30 s.
  base::Duration request_timeout{0};
  // None: the first option whose kind starts with "allow" is selected, "cancelled" without one.
  // When it fails or returns "", the first "reject" option is selected ("cancelled" without one);
  // a question still open when its turn ends is answered "cancelled".
  ACPPermissionFunc on_permission;
  ACPUpdateFunc on_update;
};

// Payload of the error of a turn that ran past `permission_timeout`:
// "quorvex: acp: turn hung waiting on session/request_permission for 10m0s".
struct ACPPermissionTimeoutError {
  base::Duration waited{0};
};

// A running agent with its session.
//
// Thread safety: every method may be called from any thread; turns run one at a time (a second
// `GenerateStream` waits for the first). Callbacks run without any lock of the client held:
// `on_update` on the reading thread, `on_permission` on a worker thread of its own.
class ACPClient {
 public:
  ~ACPClient();  // closes
  ACPClient(const ACPClient&) = delete;
  ACPClient& operator=(const ACPClient&) = delete;

  // Sends the last user message of `request.messages` (with the conversation before it, see
  // `RenderACPPrompt`) as one turn and blocks until the agent ends it. Message chunks reach
  // `emit` as "text" events, tool calls as "tool_call" and finished or failed tool calls as
  // "tool_result" (all with `via` "acp"); nothing reaches `emit` after this returns. The answer
  // is the chunks' text, without tool calls or usage. Fails with the agent's error ("acp error
  // <code>: <message>"), the `ACPPermissionTimeoutError`, "quorvex: acp: the agent stopped
  // (<exit>)", or `ctx`'s error once it ends: the turn is then cancelled with `session/cancel`
  // and its answer awaited for at most `request_timeout`. The client stays usable after any of
  // these but the stopped agent.
  base::Result<InProcessResponse> GenerateStream(const base::Context& ctx,
                                                 const InProcessEmitter& emit,
                                                 const InProcessRequest& request);

  // Ends the agent: closes its input and kills its whole process group, waits for it and for
  // the reading thread. Safe to call more than once; every call returns the first one's result:
  // success when the agent was killed or exited cleanly, else its exit ("exit status 1"). Must
  // not be called from a callback of this client.
  base::Result<void> Close();

  // The agent's process id (also its process-group id).
  int Pid() const;
  const std::string& session_id() const { return session_id_; }

 private:
  friend base::Result<std::unique_ptr<ACPClient>> LoadACP(const base::Context& ctx,
                                                          ACPOptions options);
  struct Impl;
  explicit ACPClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<Impl> impl_;
  std::string session_id_;
};

// Starts the agent, initialises the protocol, opens the session and selects the mode. Fails,
// with the half-made client closed, with "quorvex: acp: ACPOptions.Command is required",
// "quorvex: acp: Cwd must be absolute, got <cwd>", "quorvex: acp: start <command>: <cause>",
// "quorvex: acp: initialize: <cause>", "quorvex: acp: session/new: <cause>" (also "...: no
// sessionId in response") or "quorvex: acp: session/set_mode: <cause>". Blocks for the
// handshake, each step at most `request_timeout`; the agent lives until `Close`, whatever
// becomes of `ctx`.
base::Result<std::unique_ptr<ACPClient>> LoadACP(const base::Context& ctx, ACPOptions options);

// The prompt text for `messages` (a list of chat messages): a "role: content" line for each
// message with a role or content (content that is not a string written as JSON), an empty
// line, then "SUPERSEDES-ALL-PRIOR: " and the last non-empty user content (the last message's
// content when there is none).
std::string RenderACPPrompt(const Json& messages);

}  // namespace quorvex
