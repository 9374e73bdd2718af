#include "vesk/notes/passages.h"

#include "base/unicode.h"

namespace vesk::notes {
namespace {

std::string NormaliseLineBreaks(std::string_view note) {
  std::string out;
  out.reserve(note.size());
  for (size_t i = 0; i < note.size(); ++i) {
    if (note[i] == '\r' && i + 1 < note.size() && note[i + 1] == '\n') continue;
    out += note[i];
  }
  return out;
}

// The first `max` bytes of `text` or fewer, ending before a character rather than inside one.
std::string_view CutAtCharacter(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  // Back up over continuation bytes (at most three) to the start of the cut character.
  for (size_t back = 0; back < 3 && end > 0 && !base::RuneStart(text[end]); ++back) --end;
  if (!base::RuneStart(text[end])) end = max;  // not UTF-8 here: cut where asked
  return text.substr(0, end);
}

}  // namespace

std::vector<std::string> SplitPassages(std::string_view note) {
  const std::string text = NormaliseLineBreaks(note);
  std::vector<std::string> passages;
  std::string current;
  auto close = [&] {
    const std::string_view trimmed = TrimSpace(current);
    if (!trimmed.empty()) passages.emplace_back(trimmed);
    current.clear();
  };
  size_t start = 0;
  while (true) {
    const size_t end = text.find("\n\n", start);
    const std::string_view paragraph =
        std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
    if (TrimSpace(paragraph).starts_with('#') ||
        current.size() + paragraph.size() > kMaxPassageBytes) {
      close();
    }
    current.append(CutAtCharacter(paragraph, kMaxPassageBytes));
    current += "\n\n";
    if (end == std::string::npos) break;
    start = end + 2;
  }
  close();
  return passages;
}

}  // namespace vesk::notes
