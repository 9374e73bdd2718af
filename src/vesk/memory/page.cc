/*
 * Renders a per-application memory page as markdown. RenderPage writes the front matter from the
 * first and last entries, then walks the list backwards. AppendSection formats each record's
 * question, id, time, window, address, answer and citations.
 */
#include "vesk/memory/page.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/timefmt.h"
#include "vesk/memory/text.h"

namespace vesk::memory {
namespace {

std::string PageTime(core::Time t) {
  // A zero time is written as the year-one timestamp instead of going through the formatter.
  if (t == core::kZeroTime) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339(t, base::Zone::kUTC);
}

void AppendSection(const Entry& e, std::string* out) {
  const core::QARecord& rec = e.rec;
  *out +=
      fmt::format("## Q: {}\n<a id={}></a>\n\n", CollapseLine(rec.question), base::Quote(rec.id));
  *out += fmt::format("- id: `{}`\n", rec.id);
  *out += fmt::format("- asked: {}\n", PageTime(rec.ts));
  // A record without a snapshot gets no window or url line.
  if (rec.context != nullptr) {
    const core::Foreground& fg = rec.context->foreground;
    if (!fg.title.empty()) *out += fmt::format("- window: {}\n", CollapseLine(fg.title));
    if (!fg.url.empty()) *out += fmt::format("- url: {}\n", fg.url);
  }
  *out += fmt::format("\n{}\n", TrimSpace(rec.answer));
  if (!rec.citations.empty()) {
    *out += "\nCitations:\n";
    for (const core::Citation& c : rec.citations) {
      *out += fmt::format("- {} \u2014 {}\n", c.source, base::Quote(CollapseLine(c.quote)));
    }
  }
  *out += "\n";
}

}  // namespace

std::string PagePath(std::string_view slug) { return fmt::format("wiki/apps/{}.md", slug); }

std::string RenderPage(std::string_view slug, const std::vector<const Entry*>& entries) {
  if (entries.empty()) return "";
  const Entry& oldest = *entries.front();
  const Entry& newest = *entries.back();
  std::string out = fmt::format("---\napp: {}\nslug: {}\nentries: {}\nupdated: {}\n---\n\n# {}\n\n",
                                base::Quote(oldest.app), slug, entries.size(),
                                PageTime(newest.rec.ts), oldest.app);
  // With entries a, b, c (oldest first), the header takes its name from a and its time from c; the
  // sections come out c, b, a.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) AppendSection(**it, &out);
  return out;
}

}  // namespace vesk::memory
