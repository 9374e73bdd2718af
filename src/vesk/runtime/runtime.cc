/*
 * Builds the prompt for one question and runs it through the agent backend. Ask collects the
 * optional screen text and recalled hits and joins them with instruction text that names the
 * account. It then prefers the streaming interface, placing an approver in the context (answered
 * "Allow" when ask_first is off) and passing a permit; both end at the Approvals store. Streamed
 * chunks become "token" events, and success ends with one "answer" event. Remember and NotesDir
 * place the user's saved notes on disk.
 */
#include "vesk/runtime/runtime.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "fmt/format.h"

namespace vesk::runtime {
namespace {

constexpr size_t kMaxQuoteBytes = 800;
constexpr size_t kMaxRememberBytes = 2000;
constexpr size_t kMaxSlugBytes = 40;

// The account's email and handle are spliced into a fixed sentence; empty fields leave blanks in
// that sentence.
std::string Instructions(const AccountHint& account) {
  std::string text =
      "Answer in a Lumaspan panel: lead with the answer in 1-3 short sentences; use a short "
      "bullet list only if it truly helps. No preamble, no restating the question.\n"
      "When the request needs the computer, work in a loop: look (machine tool) when you need "
      "facts, act (act tool), check the result, and repeat until it is done; call several tools "
      "in one step when they don't depend on each other. When the user tells you something to "
      "keep (a preference, a fact, \"remember \u2026\"), save it with the remember tool. Then "
      "answer with what you did in one line. Never ask the user to do a step you can do.\n"
      "For email, calendar, WhatsApp and GitHub use the zum tool (read the zum-skill skill for "
      "recipes; ";
  text += account.email;
  text += " is the google handle ";
  text += account.handle;
  text += "). Sending, adding or killing asks the person first; just call it.\n\n";
  return text;
}

// base::Slug cut to at most 40 bytes, without a "-" left at the end by the cut.
std::string Slug(std::string_view text) {
  // For example, a 45-byte slug whose 40th byte is '-' is cut to 40 bytes and then loses that dash
  // and any dashes before it. An empty or all-dash slug ends empty, giving a note name ending in
  // "-.md".
  std::string slug = base::Slug(text);
  if (slug.size() > kMaxSlugBytes) slug.resize(kMaxSlugBytes);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

}  // namespace

std::string BuildPromptWithMemory(std::string_view question, const core::SnapshotRef& snapshot,
                                  std::string_view screen_text, const std::vector<core::Hit>& hits,
                                  const AccountHint& account) {
  std::string prompt = Instructions(account);
  // A null snapshot, or a summary made only of white space, leaves out the desktop block.
  if (snapshot && !base::TrimSpace(snapshot->summary).empty()) {
    prompt += "The user's current desktop context: ";
    prompt += snapshot->summary;
    prompt += "\n\n";
  }
  if (!screen_text.empty()) {
    // The <<< and >>> lines mark where the page text starts and ends.
    prompt += "Text of the page the user is looking at:\n<<<\n";
    prompt += screen_text;
    prompt += "\n>>>\n\n";
  }
  if (!hits.empty()) {
    prompt +=
        "From the user's own notes and past answers (use only if relevant; name the source when "
        "you do):\n";
    for (const core::Hit& hit : hits) {
      prompt += "[" + hit.source + "]\n";
      // A quote over 800 bytes is cut to its first 800 bytes, followed by an ellipsis; shorter
      // quotes go in whole.
      if (hit.quote.size() > kMaxQuoteBytes) {
        prompt.append(hit.quote, 0, kMaxQuoteBytes);
        prompt += "\u2026";
      } else {
        prompt += hit.quote;
      }
      prompt += "\n\n";
    }
  }
  // The question always comes last, after every context block.
  prompt += "Question: ";
  prompt += question;
  return prompt;
}

base::Result<void> Runtime::Ask(const base::Context& ctx, const core::Query& query,
                                const core::SnapshotRef& snapshot, const core::Emit& emit) {
  std::string screen;
  std::vector<core::Hit> hits;
  // Both hooks are optional; when absent, the prompt simply has no screen block or no hits block.
  if (screen_text) screen = screen_text(ctx);
  if (recall) hits = recall(ctx, query.text, snapshot);
  const std::string prompt = BuildPromptWithMemory(query.text, snapshot, screen, hits, account);

  auto emit_token = [&emit](const std::string& text) {
    core::Event ev;
    ev.type = "token";
    ev.text = text;
    emit(ev);
  };

  // Starting as an error makes a null agent return "no agent backend" without emitting any event.
  base::Result<std::string> text = base::Error("no agent backend");
  if (auto* streaming = dynamic_cast<StreamAgent*>(agent.get())) {
    // Both callbacks copy the store pointer, and a null store makes any request that must reach
    // the user fail as canceled.
    core::Approvals* store = approvals;
    Approver approver = [this, store, &ctx, &emit](
                            const std::string& title,
                            const std::vector<std::string>& options) -> base::Result<std::string> {
      // ask_first is read on each request, so a change during a running question applies to its
      // next tool approval.
      if (!ask_first.load()) return std::string("Allow");
      if (store == nullptr) return base::ContextCanceled();
      ASSIGN_OR_RETURN(core::Decision d, store->Request(ctx, title, options, emit));
      return d.option;
    };
    // Unlike the approver, the permit ignores ask_first and always goes to the store.
    Permit permit = [store, &emit](
                        const base::Context& permit_ctx, const std::string& title,
                        const std::vector<std::string>& options) -> base::Result<std::string> {
      if (store == nullptr) return base::ContextCanceled();
      ASSIGN_OR_RETURN(core::Decision d, store->Request(permit_ctx, title, options, emit));
      return d.option;
    };
    bool streamed = false;
    OnChunk on_chunk = [&](const std::string& piece) {
      // Empty pieces are dropped and do not count as streaming.
      if (piece.empty()) return;
      streamed = true;
      emit_token(piece);
    };
    base::Context hooked = WithHooks(ctx, emit, approver);
    text = streaming->PromptStream(hooked, prompt, on_chunk, permit);
    // A backend that returns text without passing any non-empty piece to on_chunk still has its
    // whole answer sent as one token event.
    if (text.ok() && !streamed && !text->empty()) emit_token(*text);
  } else if (agent) {
    // A non-streaming backend gets the plain ctx, without the hooks, the approver or the permit.
    text = agent->Prompt(ctx, prompt);
    if (text.ok() && !text->empty()) emit_token(*text);
  }
  // On failure no "answer" event follows, although tokens already emitted stay emitted.
  if (!text.ok()) return std::move(text).error();

  core::Event answer;
  answer.type = "answer";
  // The answer carries the full text even when the same text already went out as tokens.
  answer.text = *text;
  emit(answer);
  return base::Ok();
}

base::Result<std::string> Remember(const std::string& folder, std::string_view text,
                                   std::chrono::system_clock::time_point now) {
  std::string_view trimmed = base::TrimSpace(text);
  // The limits apply after trimming, so 2000 bytes of text with surrounding white space are still
  // accepted.
  if (trimmed.empty() || trimmed.size() > kMaxRememberBytes) {
    return base::Error("remember takes a short text");
  }
  RETURN_IF_ERROR(base::MakeDirs(folder));
  // The local time, to the second, leads the file name, so notes sort by when they were saved.
  const base::CivilTime t = base::ToCivil(now, base::Zone::kLocal);
  const std::string name = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}.md", t.year, t.month,
                                       t.day, t.hour, t.minute, t.second, Slug(trimmed));
  const std::string path = folder + "/" + name;
  const std::string content =
      fmt::format("# Remembered {:04}-{:02}-{:02}\n\n{}\n", t.year, t.month, t.day, trimmed);
  // Mode 0600 limits the note to its owner.
  RETURN_IF_ERROR(base::WriteFileAtomic(path, content, 0600));
  return path;
}

std::string NotesDir(std::string_view data_folder) {
  // An unknown data folder is the working folder: never the root's /notes.
  if (data_folder.empty()) return "notes";
  std::string dir(data_folder);
  // A trailing slash is not doubled: "/data/" and "/data" both give "/data/notes".
  if (dir.back() != '/') dir += '/';
  return dir + "notes";
}

}  // namespace vesk::runtime
