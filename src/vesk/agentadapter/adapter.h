// The prompt-and-reply adapter: makes an installed coding-agent program act as the model behind
// the model client's in-process provider. For every chat-completions request it writes the
// whole request, as JSON, into a prompt that asks the program to answer as the model with an
// OpenAI assistant message between <openai_response> tags; it reads the reply back into answer
// text or tool calls, and when the reply cannot be read it asks again with the reason (a
// repair). The tools themselves are run by the model client, never by the program.
//
//   Adapter adapter({.agent = std::make_shared<CommandAgent>(...), .timeout = 3min});
//   quorvex::Client client = quorvex::CreateInProcessClient(
//       {.model = "cli-default",
//        .generate = [&](const base::Context& ctx, const quorvex::InProcessRequest& r) {
//          return adapter.Generate(ctx, r); }});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quorvex/inprocess.h"
#include "vesk/agentadapter/agent.h"
#include "vesk/agentadapter/reply.h"

namespace vesk::agentadapter {

// "agentadapter: the backend call stalled": an attempt ran out of its own time limit.
const base::Error& ErrStalled();

// The model name the in-process client sends when the backend has none: it counts as none.
inline constexpr std::string_view kDefaultModelName = "cli-default";

// One attempt, as `Options::trace` sees it.
struct Exchange {
  int64_t turn = 0;
  int attempt = 0;
  std::string prompt_file;
  std::string prompt;
  std::string reply;
  std::optional<base::Error> parse_err;  // why this attempt is a repair; none on the first
  std::optional<base::Error> err;        // the program's failure
};

// An agent that can tell which calls of its own tools were refused during its last turn.
class RefusedCallsReporter {
 public:
  virtual ~RefusedCallsReporter() = default;
  virtual std::vector<NativeCall> RefusedCalls() = 0;
};

struct Options {
  // The program that answers; none means Devin (`DefaultAgent`).
  std::shared_ptr<Agent> agent;
  // The model to ask the program for; empty means the one the request names.
  std::string model;
  std::string workdir = ".";          // the program's folder, where prompt files are written
  base::Duration timeout{0};          // one whole request, all attempts; zero or less: 10 minutes
  base::Duration attempt_timeout{0};  // one attempt; zero or less: none
  int repairs = 0;                    // 0 means 2; negative means none
  bool keep_prompt_files = false;
  std::function<void(const Exchange&)> trace;
};

// The default program: Devin with a prompt file.
std::shared_ptr<Agent> DefaultAgent();

// Thread safety: `Generate` may be called from any number of threads at once; turn numbers come
// from an atomic counter. Whether the program runs turns in parallel is the agent's business.
class Adapter {
 public:
  explicit Adapter(Options options);

  // The in-process provider's function: the program's answer to one request as answer text or
  // tool calls. Fails with the program's error (failed starts, failed runs), with "agentadapter:
  // <name> gave no valid reply after <n> attempts: …" after the repairs are used up, with
  // "agentadapter: <name> did not answer within <timeout>: …" when the request's time ran out,
  // or with `ctx`'s error. Blocks while the program works.
  base::Result<quorvex::InProcessResponse> Generate(const base::Context& ctx,
                                                    const quorvex::InProcessRequest& request);

  const Options& options() const { return options_; }

 private:
  struct Request;
  base::Result<quorvex::InProcessResponse> Loop(const base::Context& ctx, const Request& req);
  base::Result<std::string> Attempt(const base::Context& ctx, const Request& req, int64_t turn,
                                    int attempt, const std::string& prompt,
                                    const std::optional<base::Error>& parse_err);
  base::Result<std::string> RunAttempt(const base::Context& ctx, const Request& req, int64_t turn,
                                       int attempt, const std::string& prompt,
                                       const std::optional<base::Error>& parse_err);

  Options options_;
  std::atomic<int64_t> turns_{0};
};

}  // namespace vesk::agentadapter
