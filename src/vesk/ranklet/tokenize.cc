/*
 * Turns text into search tokens. FoldRunes applies NFKC case folding: it takes stable characters
 * straight from precomputed tables and sends only the stretches around unstable ones through the
 * library. RunBuilder then groups the folded word characters into runs of one script. A run is
 * emitted whole, or, for a script marked continuous in the embedded scripts JSON, as overlapping
 * two-character tokens. The Basic Multilingual Plane table and the continuous flags are built
 * once, on first use; characters beyond that plane are looked up on each call.
 */
#include "vesk/ranklet/tokenize.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/json.h"
#include "base/log.h"
#include "base/unicode.h"

namespace vesk::ranklet {
namespace {

// ---------------------------------------------------------------------------------------------
// Scripts

enum class Script : uint8_t {
  // kUnknown is given to code points in no range of the table, and runs of it are dropped; kCommon
  // characters may join a run of any script.
  kUnknown,
  kCommon,
  kLatin,
  kGreek,
  kCyrillic,
  kArmenian,
  kHebrew,
  kArabic,
  kDevanagari,
  kBengali,
  kGurmukhi,
  kGujarati,
  kOriya,
  kTamil,
  kTelugu,
  kKannada,
  kMalayalam,
  kSinhala,
  kThai,
  kLao,
  kMyanmar,
  kGeorgian,
  kHangul,
  kKhmer,
  kHan,
  kHiragana,
  kKatakana,
};

// Index reads this array by the enum's numeric value, so the names must follow the enum's order.
// The continuous script names from the JSON are matched against these strings.
constexpr std::array<std::string_view, 27> kScriptNames = {
    "unknown",  "common",     "latin",     "greek",    "cyrillic", "armenian", "hebrew",
    "arabic",   "devanagari", "bengali",   "gurmukhi", "gujarati", "oriya",    "tamil",
    "telugu",   "kannada",    "malayalam", "sinhala",  "thai",     "lao",      "myanmar",
    "georgian", "hangul",     "khmer",     "han",      "hiragana", "katakana",
};

size_t Index(Script s) { return static_cast<size_t>(s); }

struct ScriptRange {
  char32_t first;
  char32_t last;
  Script script;
};

// Inclusive ranges sorted by start, without overlaps.
constexpr ScriptRange kScriptTable[] = {
    {0x0041, 0x005A, Script::kLatin},      {0x0061, 0x007A, Script::kLatin},
    {0x00AA, 0x00AA, Script::kLatin},      {0x00BA, 0x00BA, Script::kLatin},
    {0x00C0, 0x02AF, Script::kLatin},      {0x0300, 0x036F, Script::kCommon},
    {0x0370, 0x03FF, Script::kGreek},      {0x0400, 0x052F, Script::kCyrillic},
    {0x0531, 0x058F, Script::kArmenian},   {0x0591, 0x05F4, Script::kHebrew},
    {0x0600, 0x06FF, Script::kArabic},     {0x0750, 0x077F, Script::kArabic},
    {0x0870, 0x08FF, Script::kArabic},     {0x0900, 0x097F, Script::kDevanagari},
    {0x0980, 0x09FF, Script::kBengali},    {0x0A00, 0x0A7F, Script::kGurmukhi},
    {0x0A80, 0x0AFF, Script::kGujarati},   {0x0B00, 0x0B7F, Script::kOriya},
    {0x0B80, 0x0BFF, Script::kTamil},      {0x0C00, 0x0C7F, Script::kTelugu},
    {0x0C80, 0x0CFF, Script::kKannada},    {0x0D00, 0x0D7F, Script::kMalayalam},
    {0x0D80, 0x0DFF, Script::kSinhala},    {0x0E00, 0x0E7F, Script::kThai},
    {0x0E80, 0x0EFF, Script::kLao},        {0x1000, 0x109F, Script::kMyanmar},
    {0x10A0, 0x10FF, Script::kGeorgian},   {0x1100, 0x11FF, Script::kHangul},
    {0x1780, 0x17FF, Script::kKhmer},      {0x1AB0, 0x1AFF, Script::kCommon},
    {0x1C80, 0x1C8F, Script::kCyrillic},   {0x1C90, 0x1CBF, Script::kGeorgian},
    {0x1D00, 0x1D25, Script::kLatin},      {0x1D26, 0x1D2A, Script::kGreek},
    {0x1D2B, 0x1D2B, Script::kCyrillic},   {0x1D6B, 0x1D77, Script::kLatin},
    {0x1D78, 0x1D78, Script::kCyrillic},   {0x1D79, 0x1D9A, Script::kLatin},
    {0x1DC0, 0x1DFF, Script::kCommon},     {0x1E00, 0x1EFF, Script::kLatin},
    {0x1F00, 0x1FFF, Script::kGreek},      {0x20D0, 0x20F0, Script::kCommon},
    {0x2184, 0x2184, Script::kLatin},      {0x2C60, 0x2C7F, Script::kLatin},
    {0x2D00, 0x2D2F, Script::kGeorgian},   {0x2DE0, 0x2DFF, Script::kCyrillic},
    {0x2E80, 0x2EFF, Script::kHan},        {0x3005, 0x3007, Script::kHan},
    {0x302E, 0x302F, Script::kHangul},     {0x3040, 0x309F, Script::kHiragana},
    {0x30A0, 0x30FF, Script::kKatakana},   {0x3130, 0x318F, Script::kHangul},
    {0x31F0, 0x31FF, Script::kKatakana},   {0x3400, 0x4DBF, Script::kHan},
    {0x4E00, 0x9FFF, Script::kHan},        {0xA640, 0xA69F, Script::kCyrillic},
    {0xA720, 0xA7FF, Script::kLatin},      {0xA8E0, 0xA8FF, Script::kDevanagari},
    {0xA960, 0xA97F, Script::kHangul},     {0xA9E0, 0xA9FF, Script::kMyanmar},
    {0xAA60, 0xAA7F, Script::kMyanmar},    {0xAB30, 0xAB64, Script::kLatin},
    {0xAB65, 0xAB65, Script::kGreek},      {0xAB66, 0xAB68, Script::kLatin},
    {0xAC00, 0xD7A3, Script::kHangul},     {0xD7B0, 0xD7FF, Script::kHangul},
    {0xF900, 0xFAFF, Script::kHan},        {0xFB1D, 0xFB4F, Script::kHebrew},
    {0xFB50, 0xFDFF, Script::kArabic},     {0xFE00, 0xFE0F, Script::kCommon},
    {0xFE20, 0xFE2F, Script::kCommon},     {0xFE70, 0xFEFF, Script::kArabic},
    {0xFF21, 0xFF3A, Script::kLatin},      {0xFF41, 0xFF5A, Script::kLatin},
    {0x10140, 0x1018B, Script::kGreek},    {0x10EFD, 0x10EFF, Script::kArabic},
    {0x11FC0, 0x11FF1, Script::kTamil},    {0x1AFF0, 0x1B000, Script::kKatakana},
    {0x1B001, 0x1B11F, Script::kHiragana}, {0x1B120, 0x1B122, Script::kKatakana},
    {0x1B132, 0x1B132, Script::kHiragana}, {0x1B150, 0x1B152, Script::kHiragana},
    {0x1B155, 0x1B155, Script::kKatakana}, {0x1B164, 0x1B167, Script::kKatakana},
    {0x1DF00, 0x1DF2A, Script::kLatin},    {0x20000, 0x2A6DF, Script::kHan},
    {0x2A700, 0x2EBEF, Script::kHan},      {0x30000, 0x323AF, Script::kHan},
};
// The array's length comes from its initializer, so this count must change whenever a range is
// added or removed.
static_assert(std::size(kScriptTable) == 88);

// Digits are given Common before the search. The loop finds the first range whose last code point
// is not below c. c belongs to that range only if the range also starts at or before c; otherwise
// c lies in a gap and is Unknown.
Script LookupScript(char32_t c) {
  if (c >= '0' && c <= '9') return Script::kCommon;
  size_t lo = 0;
  size_t hi = std::size(kScriptTable);
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (kScriptTable[mid].last < c) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < std::size(kScriptTable) && kScriptTable[lo].first <= c) return kScriptTable[lo].script;
  return Script::kUnknown;
}

// ---------------------------------------------------------------------------------------------
// Per-character facts

// Normalisation can change text only around characters that decompose, combine with a
// neighbour or take part in reordering. A "stable" character is none of these: a starter
// (combining class 0) that NFKC gives back unchanged, that never combines with the character
// before it, and whose decomposition (if any) starts with such a starter. Text can be cut just
// before a stable character and each piece normalised on its own with the same result.
//
// A character is "simple" when it and its case folding (a single code point) are both stable.
// Where a simple character is followed by two more (or by the end of the text), it forms a
// piece of its own in every step, so its folding is known without running the library on the
// surrounding text.
struct CharInfo {
  // Meaningful only when simple is true; other characters are folded by the library.
  char32_t fold = 0;  // the case folding of a simple character
  Script script = Script::kUnknown;
  bool word = false;  // a letter, mark or number
  bool simple = false;
};

utf8proc_int32_t Cp(char32_t c) { return static_cast<utf8proc_int32_t>(c); }

bool CombinesBackward(const utf8proc_property_t* p) {
  return p->comb_index != UINT16_MAX && p->comb_index >= 0x8000;
}

// Conjoining jamo compose algorithmically, outside the property tables.
bool IsConjoiningJamo(char32_t c) { return c >= 0x1100 && c <= 0x11FF; }

// Checks the definition above step by step. Code points past the range, surrogates and conjoining
// jamo fail at once, as does a non-zero combining class or backward combining. A character with no
// decomposition passes. One with a compatibility decomposition, or one that NFKC alters on its
// own, fails. Otherwise the first character of its canonical decomposition must itself be a
// non-combining starter outside the jamo.
bool IsStable(char32_t c) {
  if (c > base::kMaxRune || (c >= 0xD800 && c <= 0xDFFF) || IsConjoiningJamo(c)) return false;
  const utf8proc_property_t* p = utf8proc_get_property(Cp(c));
  if (p->combining_class != 0 || CombinesBackward(p)) return false;
  if (p->decomp_seqindex == UINT16_MAX) return true;
  if (p->decomp_type != 0) return false;  // a compatibility mapping: NFKC replaces it
  std::string self;
  base::EncodeRune(c, &self);
  if (base::NFKC(self) != self) return false;  // a singleton or excluded composition
  std::array<utf8proc_int32_t, 8> parts{};
  int boundclass = 0;
  const utf8proc_ssize_t n =
      utf8proc_decompose_char(Cp(c), parts.data(), parts.size(), UTF8PROC_DECOMPOSE, &boundclass);
  // A failed decomposition counts as unstable.
  if (n < 1) return false;
  const auto first = static_cast<char32_t>(parts[0]);
  const utf8proc_property_t* fp = utf8proc_get_property(parts[0]);
  return fp->combining_class == 0 && !CombinesBackward(fp) && !IsConjoiningJamo(first);
}

// The letter, mark and number categories: the characters that can be part of a word.
bool IsWordCategory(char32_t c) {
  switch (utf8proc_category(Cp(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Out-of-range code points keep the defaults: not a word, Unknown, not simple. Every other
// character gets its script and word class; fold and simple are set only when the character and
// its single-code-point folding are both stable.
CharInfo ComputeInfo(char32_t c) {
  CharInfo info;
  if (c > base::kMaxRune) return info;
  info.script = LookupScript(c);
  info.word = IsWordCategory(c);
  if (!IsStable(c)) return info;
  std::array<utf8proc_int32_t, 8> folded{};
  int boundclass = 0;
  const utf8proc_ssize_t n =
      utf8proc_decompose_char(Cp(c), folded.data(), folded.size(), UTF8PROC_CASEFOLD, &boundclass);
  // A folding to more than one code point, or to an unstable one, leaves the character to the
  // library.
  if (n != 1 || !IsStable(static_cast<char32_t>(folded[0]))) return info;
  info.fold = static_cast<char32_t>(folded[0]);
  info.simple = true;
  return info;
}

// ---------------------------------------------------------------------------------------------
// Tables, built once

constexpr char32_t kTableSize = 0x10000;  // the Basic Multilingual Plane; the rest on demand

// `continuous` is indexed like kScriptNames; `chars` holds one CharInfo per code point below
// kTableSize.
struct Tables {
  std::array<bool, kScriptNames.size()> continuous{};
  std::unique_ptr<CharInfo[]> chars;
};

Tables* BuildTables() {
  auto* t = new Tables;
  const std::string_view text = EmbeddedScriptsJson();
  std::vector<std::string> continuous;
  base::Result<void> read = [&]() -> base::Result<void> {
    ASSIGN_OR_RETURN(base::Json doc, base::Parse(text));
    std::vector<std::string> supported;
    RETURN_IF_ERROR(base::ReadField(doc, "supported_scripts", &supported));
    RETURN_IF_ERROR(base::ReadField(doc, "continuous_scripts", &continuous));
    return base::Ok();
  }();
  // A malformed embedded JSON, or one that lacks either field, is logged and the process is
  // aborted rather than tokenizing with incomplete tables.
  if (!read.ok()) {
    base::Log("tokenize: unmarshal scripts.json: " + read.error().Text());
    std::abort();
  }
  // A name that is not in kScriptNames sets nothing.
  for (const std::string& name : continuous) {
    for (size_t i = 0; i < kScriptNames.size(); ++i) {
      if (kScriptNames[i] == name) t->continuous[i] = true;
    }
  }
  t->chars = std::make_unique<CharInfo[]>(kTableSize);
  // Precomputing the plane costs 65536 ComputeInfo calls, paid once on the first tokenize or fold.
  for (char32_t c = 0; c < kTableSize; ++c) t->chars[c] = ComputeInfo(c);
  return t;
}

const Tables& GetTables() {
  // C++ initializes a function-local static only once, even when the first calls come from several
  // threads at the same time.
  static const Tables* const tables = BuildTables();  // never freed: used until exit
  return *tables;
}

// Code points above the plane are computed on every call, not cached.
CharInfo InfoOf(const Tables& t, char32_t c) {
  if (c < kTableSize) return t.chars[c];
  return ComputeInfo(c);
}

// ---------------------------------------------------------------------------------------------
// Folding

// One decoded character of the input and what folding needs of it.
struct Decoded {
  // Byte offsets into the text; end is exclusive.
  size_t start = 0;
  size_t end = 0;
  char32_t fold = 0;
  bool simple = true;  // the end of the text counts as simple
  // False for the sentinel past the end of the text that `next` returns. Together with simple =
  // true, this lets the last characters take the fast path.
  bool present = false;
};

Decoded DecodeAt(const Tables& t, std::string_view text, size_t pos) {
  Decoded d;
  d.start = pos;
  d.present = true;
  const auto b = static_cast<unsigned char>(text[pos]);
  // ASCII is always simple, and its folding is lower-casing: adding 32 turns 'A' (65) into 'a'
  // (97). Other bytes are decoded, and their facts are read from the tables.
  if (b < 0x80) {
    d.end = pos + 1;
    d.fold = (b >= 'A' && b <= 'Z') ? char32_t{b} + 32 : char32_t{b};
    return d;
  }
  const base::DecodedRune r = base::DecodeRune(text.substr(pos));
  d.end = pos + r.width;
  const CharInfo info = InfoOf(t, r.rune);
  d.simple = info.simple;
  d.fold = info.fold;
  return d;
}

// Calls `out` with each code point of base::NFKCCaseFold(text), in order.
template <typename Out>
void FoldRunes(const Tables& t, std::string_view text, Out&& out) {
  // Keeps a window of three characters: cur and the two after it. cur is emitted from the table
  // only when all three are simple. Otherwise it starts or joins a slow piece, which the library
  // folds as a whole once a fast character is reached, cut just before that character.
  if (text.empty()) return;
  auto next = [&](const Decoded& d) {
    return d.present && d.end < text.size() ? DecodeAt(t, text, d.end) : Decoded{};
  };
  auto flush = [&](std::string_view piece) {
    const std::string folded = base::NFKCCaseFold(piece);
    for (const base::RuneAt& r : base::Runes(folded)) out(r.rune);
  };
  // Example: for "e" followed by a combining acute and "x", the e and the accent go into the slow
  // piece. x is fast because only the end of the text follows it, so "e" plus the accent is
  // flushed and composes to é before x is emitted.
  Decoded cur = DecodeAt(t, text, 0);
  Decoded a = next(cur);
  Decoded b = next(a);
  // npos means no slow piece is open.
  size_t slow_start = std::string_view::npos;
  while (true) {
    if (cur.simple && a.simple && b.simple) {
      if (slow_start != std::string_view::npos) {
        // The flush must come before out(cur.fold) so that the output keeps the text's order.
        flush(text.substr(slow_start, cur.start - slow_start));
        slow_start = std::string_view::npos;
      }
      out(cur.fold);
    } else if (slow_start == std::string_view::npos) {
      slow_start = cur.start;
    }
    // a is absent only once the last character has been handled as cur.
    if (!a.present) break;
    cur = a;
    a = b;
    b = next(b);
  }
  // A slow piece that reaches the end of the text is flushed here.
  if (slow_start != std::string_view::npos) flush(text.substr(slow_start));
}

// ---------------------------------------------------------------------------------------------
// Runs

// Gathers word characters into runs and emits each run's tokens.
class RunBuilder {
 public:
  RunBuilder(const Tables& t, TokenSink& sink) : t_(t), sink_(sink) {}

  // Receives characters that are already folded. ASCII is classified inline, with letters as Latin
  // and digits as Common, matching the tables; any non-word character ends the current run.
  void Feed(char32_t c) {
    bool word = false;
    Script script = Script::kUnknown;
    if (c < 0x80) {
      const bool lower = c >= 'a' && c <= 'z';
      const bool upper = c >= 'A' && c <= 'Z';
      const bool digit = c >= '0' && c <= '9';
      word = lower || upper || digit;
      script = digit ? Script::kCommon : Script::kLatin;
    } else {
      const CharInfo info = InfoOf(t_, c);
      word = info.word;
      script = info.script;
    }
    if (!word) {
      Emit();
      return;
    }
    // A run breaks only between two different non-Common scripts. Common characters such as digits
    // join whatever run they meet, so "abc123" and "123abc" each stay one Latin run.
    if (!offsets_.empty() && script != Script::kCommon && script_ != Script::kCommon &&
        script != script_) {
      Emit();
    }
    offsets_.push_back(static_cast<uint32_t>(run_.size()));
    base::EncodeRune(c, &run_);
    // The run takes the script of its first non-Common character and stays Common until then.
    if (script_ == Script::kCommon) script_ = script;
  }

  void Finish() { Emit(); }

 private:
  void Emit() {
    if (offsets_.empty()) return;
    const size_t n = offsets_.size();
    // A run whose script is Unknown is discarded whole.
    if (script_ == Script::kUnknown) {
      // Characters of scripts outside the table are never indexed.
    } else if (n >= 2 && t_.continuous[Index(script_)]) {
      offsets_.push_back(static_cast<uint32_t>(run_.size()));
      const std::string_view run(run_);
      for (size_t i = 0; i + 1 < n; ++i) {
        sink_.Token(run.substr(offsets_[i], offsets_[i + 2] - offsets_[i]));
      }
    } else {
      // Reached for runs of non-continuous scripts, runs left Common, and single characters of a
      // continuous script.
      sink_.Token(run_);
    }
    run_.clear();
    offsets_.clear();
    // Resets for the next run, which again starts as Common.
    script_ = Script::kCommon;
  }

  const Tables& t_;
  TokenSink& sink_;
  std::string run_;
  // Byte offsets into run_.
  std::vector<uint32_t> offsets_;  // where each character of the run starts
  Script script_ = Script::kCommon;
};

// Collects tokens for TokenizeV2, copying each view into a string because Emit clears the run
// buffer afterwards.
class ListSink : public TokenSink {
 public:
  void Token(std::string_view token) override { tokens.emplace_back(token); }
  std::vector<std::string> tokens;
};

}  // namespace

// Finish is needed to emit the last run, which no following non-word character ended.
void Tokenize(std::string_view text, TokenSink& sink) {
  const Tables& t = GetTables();
  RunBuilder run(t, sink);
  FoldRunes(t, text, [&](char32_t c) { run.Feed(c); });
  run.Finish();
}

std::vector<std::string> TokenizeV2(std::string_view text) {
  ListSink sink;
  Tokenize(text, sink);
  return std::move(sink.tokens);
}

// Reads the script table directly, so it works for any code point; gaps and code points past the
// table give "unknown".
std::string_view ScriptOf(char32_t c) { return kScriptNames[Index(LookupScript(c))]; }

// The same folding as tokenizing, without splitting into runs. The reserve uses the input size
// only as an estimate, since folding can lengthen or shorten the text.
std::string FoldForSearch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  FoldRunes(GetTables(), text, [&](char32_t c) { base::EncodeRune(c, &out); });
  return out;
}

}  // namespace vesk::ranklet
