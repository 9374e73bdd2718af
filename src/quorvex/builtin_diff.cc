/*
 * Computes line diffs between two texts and writes them as unified diff text with per-file counts.
 * DiffLines trims the shared head and tail, numbers the remaining lines through LineIds so the
 * search compares integers, and runs myers on the middle. When the middle is large it runs
 * anchored instead, which splits the middle at lines unique to both sides and runs myers on each
 * stretch. DiffLines then moves removals ahead of additions within each change. writeOps turns the
 * ops into headers and hunks for WriteUnified and AddDiffMeta; each op's text is a view into the
 * caller's texts, which must outlive the ops.
 */
#include "quorvex/builtin_diff.h"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <utility>

namespace quorvex::builtins {

namespace {

// Above this many stored trace entries (64 MB) the middle of the diff is written as one removal
// and one addition rather than searched further; the result is still a correct diff.
constexpr int64_t kMaxTrace = int64_t{16} << 20;

// Appends a shortest edit script from a to b, taking texts from at and bt at offsets a0 and b0.
// The forward pass keeps in V(k) the furthest x reached on diagonal k = x - y and snapshots V
// before each step. The backward pass replays those snapshots from (n, m) to recover each move.
// Example: a = [1], b = [2] ends at d = 2, and backtracking pushes '+' then '-', emitted as '-' 1,
// '+' 2.
void myers(const std::vector<int>& a, const std::vector<int>& b, size_t a0, size_t b0,
           const std::vector<std::string_view>& at, const std::vector<std::string_view>& bt,
           std::vector<DiffOp>& out) {
  const int64_t n = static_cast<int64_t>(a.size());
  const int64_t m = static_cast<int64_t>(b.size());
  const int64_t max = n + m;
  auto whole = [&] {
    for (int64_t i = 0; i < n; ++i) out.push_back({'-', at[a0 + static_cast<size_t>(i)]});
    for (int64_t j = 0; j < m; ++j) out.push_back({'+', bt[b0 + static_cast<size_t>(j)]});
  };
  // An empty side needs no search, and capping n + m at 2^30 keeps every x small enough for the
  // int32 trace rows.
  if (n == 0 || m == 0 || max > (int64_t{1} << 30)) return whole();
  // The offset of max + 1 lets k run from -max - 1 to max + 1, the neighbours read at the widest
  // step.
  std::vector<int64_t> v(static_cast<size_t>(2 * max + 3), 0);
  const int64_t off = max + 1;
  auto V = [&](int64_t k) -> int64_t& { return v[static_cast<size_t>(k + off)]; };
  // trace[d] holds V[-d-1 .. d+1] as it was before step d.
  std::vector<std::vector<int32_t>> trace;
  int64_t stored = 0;
  int64_t found = -1;
  for (int64_t d = 0; d <= max && found < 0; ++d) {
    // Each step stores 2d + 3 values (3 at d = 0, 5 at d = 1), so the running total is checked
    // before the row is built.
    stored += 2 * d + 3;
    if (stored > kMaxTrace) return whole();
    trace.emplace_back();
    std::vector<int32_t>& row = trace.back();
    row.reserve(static_cast<size_t>(2 * d + 3));
    for (int64_t k = -d - 1; k <= d + 1; ++k) row.push_back(static_cast<int32_t>(V(k)));
    for (int64_t k = -d; k <= d; k += 2) {
      // At k = -d only the diagonal above (k + 1) can lead here, and at k = d only the one below;
      // otherwise the neighbour that got further wins. A move from k + 1 is down (an addition, x
      // unchanged); a move from k - 1 is right (a removal, x + 1).
      int64_t x = (k == -d || (k != d && V(k - 1) < V(k + 1))) ? V(k + 1) : V(k - 1) + 1;
      int64_t y = x - k;
      // Equal lines are free diagonal moves, followed as far as they go.
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) {
        ++x;
        ++y;
      }
      V(k) = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  std::vector<DiffOp> rev;
  int64_t x = n;
  int64_t y = m;
  // Walking d down from the final step, each snapshot is V as step d - 1 left it, so repeating the
  // forward choice on it names the diagonal this step came from.
  for (int64_t d = found; d >= 0; --d) {
    const std::vector<int32_t>& t = trace[static_cast<size_t>(d)];
    auto T = [&](int64_t k) -> int64_t { return t[static_cast<size_t>(k + d + 1)]; };
    int64_t k = x - y;
    int64_t prev_k = (k == -d || (k != d && T(k - 1) < T(k + 1))) ? k + 1 : k - 1;
    int64_t prev_x = T(prev_k);
    int64_t prev_y = prev_x - prev_k;
    // Diagonal moves back to the step's start point are kept lines, pushed back to front.
    while (x > prev_x && y > prev_y) {
      rev.push_back({' ', at[a0 + static_cast<size_t>(x - 1)]});
      --x;
      --y;
    }
    // Step 0 is only the opening run of equal lines, with no edit; its prev_y of -1 stops the loop
    // once x reaches 0.
    if (d > 0) {
      // An unchanged x means the move was down, adding b[y - 1]; otherwise it was right, removing
      // a[x - 1].
      if (x == prev_x) {
        rev.push_back({'+', bt[b0 + static_cast<size_t>(y - 1)]});
      } else {
        rev.push_back({'-', at[a0 + static_cast<size_t>(x - 1)]});
      }
    }
    x = prev_x;
    y = prev_y;
  }
  // rev was built from the end, so it is appended reversed.
  out.insert(out.end(), rev.rbegin(), rev.rend());
}

// Numbers for distinct lines, from 0 up, in an open-addressing table.
class LineIds {
 public:
  // Sized to a power of two at least twice the expected count and at least 16. The mask then works
  // as a modulus, and since there are no more distinct lines than expected, an empty slot always
  // remains for probing to stop at.
  explicit LineIds(size_t expected) : slots_(std::bit_ceil(std::max<size_t>(16, expected * 2))) {}
  int Id(std::string_view line) {
    uint64_t h = std::hash<std::string_view>{}(line);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      // An empty slot means a new line; it gets the next number, so numbers follow first
      // appearance.
      if (s.id < 0) {
        s = {h, static_cast<int>(lines_.size())};
        lines_.push_back(line);
        return s.id;
      }
      // The hash is compared first and the text confirms it, so colliding lines get different
      // numbers. Lines are kept as views, so the texts must outlive the table.
      if (s.hash == h && lines_[static_cast<size_t>(s.id)] == line) return s.id;
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    int id = -1;
  };
  std::vector<Slot> slots_;
  std::vector<std::string_view> lines_;
};

// Up to this many cells (old lines times new lines) between the common head and tail the
// script is a shortest one; beyond, the lines found exactly once on both sides anchor it and
// only the stretches between anchors are searched.
constexpr size_t kExactCells = 4000000;

// Lines occurring exactly once on each side are paired, and the longest run of pairs rising in
// both positions is kept as anchors. myers diffs only the stretches between consecutive anchors,
// and each anchor is written as a kept line.
void anchored(const std::vector<int>& a, const std::vector<int>& b, size_t a0, size_t b0,
              const std::vector<std::string_view>& at, const std::vector<std::string_view>& bt,
              std::vector<DiffOp>& out) {
  // Lines (by number) that occur once in `a` and once in `b`, as (position in a, in b).
  int ids = 0;
  // Numbers are dense from 0, so the largest plus one sizes the count tables.
  for (int id : a) ids = std::max(ids, id + 1);
  for (int id : b) ids = std::max(ids, id + 1);
  std::vector<int> in_a(static_cast<size_t>(ids));
  std::vector<int> in_b(static_cast<size_t>(ids));
  std::vector<size_t> in_b_at(static_cast<size_t>(ids));
  for (int id : a) ++in_a[static_cast<size_t>(id)];
  for (size_t j = 0; j < b.size(); ++j) {
    auto id = static_cast<size_t>(b[j]);
    ++in_b[id];
    // For a line counted once in b, this is its only position.
    in_b_at[id] = j;
  }
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t i = 0; i < a.size(); ++i) {
    auto id = static_cast<size_t>(a[i]);
    // Pairs come out in rising a order, so only their b positions still need to increase.
    if (in_a[id] == 1 && in_b[id] == 1) pairs.emplace_back(i, in_b_at[id]);
  }
  // The longest run of pairs increasing in both positions (patience sorting).
  std::vector<size_t> tails;  // index into pairs of the smallest tail of each length
  std::vector<size_t> prev(pairs.size(), SIZE_MAX);
  // tails[l] is the pair ending the best run of length l + 1 found so far, the one with the
  // smallest b position. lower_bound finds the run this pair extends or replaces, and prev links
  // it to the pair before. Example: pairs (0,2), (1,0), (2,1) give tails [0], then [1], then [1,
  // 2], so the anchors are (1,0) and (2,1).
  for (size_t p = 0; p < pairs.size(); ++p) {
    auto it = std::lower_bound(tails.begin(), tails.end(), pairs[p].second,
                               [&](size_t t, size_t j) { return pairs[t].second < j; });
    if (it != tails.begin()) prev[p] = *(it - 1);
    if (it == tails.end()) {
      tails.push_back(p);
    } else {
      *it = p;
    }
  }
  std::vector<std::pair<size_t, size_t>> anchors;
  // Following prev back from the end of the longest run lists that run last to first.
  for (size_t p = tails.empty() ? SIZE_MAX : tails.back(); p != SIZE_MAX; p = prev[p]) {
    anchors.push_back(pairs[p]);
  }
  std::reverse(anchors.begin(), anchors.end());
  // This sentinel makes the stretch after the last anchor get diffed too; the size check below
  // keeps it from being written as a line.
  anchors.emplace_back(a.size(), b.size());  // the end, not a line
  size_t i = 0;
  size_t j = 0;
  for (const auto& [ai, bj] : anchors) {
    std::vector<int> sa(a.begin() + static_cast<std::ptrdiff_t>(i),
                        a.begin() + static_cast<std::ptrdiff_t>(ai));
    std::vector<int> sb(b.begin() + static_cast<std::ptrdiff_t>(j),
                        b.begin() + static_cast<std::ptrdiff_t>(bj));
    // A stretch can still be big enough for myers to write it as one removal and one addition.
    myers(sa, sb, a0 + i, b0 + j, at, bt, out);
    if (ai < a.size()) out.push_back({' ', at[a0 + ai]});
    // Steps past the anchor line on both sides.
    i = ai + 1;
    j = bj + 1;
  }
}

void writeLine(std::string& out, char kind, std::string_view text) {
  out += kind;
  out.append(text);
  // Texts keep their own newline. A text without one gets a newline of its own and then the marker
  // line that patch tools expect.
  if (text.empty() || text.back() != '\n') out += "\n\\ No newline at end of file\n";
}

void writeOps(std::string& out, const FileChange& change, const std::vector<DiffOp>& ops);

}  // namespace

std::vector<std::string_view> DiffSplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::vector<DiffOp> DiffLines(const std::vector<std::string_view>& a,
                              const std::vector<std::string_view>& b) {
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  size_t suf = 0;
  // Bounding the tail by what the head left stops the two from overlapping: a = [x, y] and b = [x,
  // y, y] give pre = 2 and suf = 0, not 1.
  while (suf < a.size() - pre && suf < b.size() - pre &&
         a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) {
    ++suf;
  }
  // Lines become numbers so the search compares integers.
  LineIds ids(a.size() + b.size() - 2 * (pre + suf));
  auto number = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size() - pre - suf);
    for (size_t i = pre; i < lines.size() - suf; ++i) out.push_back(ids.Id(lines[i]));
    return out;
  };
  std::vector<int> an = number(a);
  std::vector<int> bn = number(b);
  std::vector<DiffOp> ops;
  ops.reserve(a.size() + b.size());
  for (size_t i = 0; i < pre; ++i) ops.push_back({' ', a[i]});
  // The product is the old-by-new grid of the middle. Both middles start at index pre, hence a0 =
  // b0 = pre.
  if (an.size() * bn.size() <= kExactCells) {
    myers(an, bn, pre, pre, a, b, ops);
  } else {
    anchored(an, bn, pre, pre, a, b, ops);
  }
  // The common tail is the same on both sides, so its kept lines are taken from a.
  for (size_t i = a.size() - suf; i < a.size(); ++i) ops.push_back({' ', a[i]});
  // Within each change, removals come before additions.
  for (size_t i = 0; i < ops.size();) {
    if (ops[i].kind == ' ') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < ops.size() && ops[j].kind != ' ') ++j;
    // A stable partition by hand: std::stable_partition's temporary buffer is deprecated
    // under clang with this standard library.
    std::vector<DiffOp> added;
    // w is where the next removal goes and never passes k. Moving removals forward therefore
    // overwrites only ops already read, and additions are copied in after them in their original
    // order.
    size_t w = i;
    for (size_t k = i; k < j; ++k) {
      if (ops[k].kind == '-') {
        ops[w++] = ops[k];
      } else {
        added.push_back(ops[k]);
      }
    }
    std::copy(added.begin(), added.end(), ops.begin() + static_cast<std::ptrdiff_t>(w));
    i = j;
  }
  return ops;
}

void WriteUnified(std::string& out, const FileChange& change) {
  if (change.before == change.after) return;
  writeOps(out, change, DiffLines(DiffSplitLines(change.before), DiffSplitLines(change.after)));
}

namespace {

void writeOps(std::string& out, const FileChange& change, const std::vector<DiffOp>& ops) {
  // Equal texts write nothing, not even headers, on this path as well as on WriteUnified's.
  if (change.before == change.after) return;
  out += change.status == "added" ? std::string("--- /dev/null\n") : "--- a/" + change.path + "\n";
  out +=
      change.status == "deleted" ? std::string("+++ /dev/null\n") : "+++ b/" + change.path + "\n";
  constexpr size_t kContext = 3;
  // Old and new line numbers (0-based) before each op.
  std::vector<size_t> old_at(ops.size() + 1);
  std::vector<size_t> new_at(ops.size() + 1);
  // These are prefix sums: old_at counts ops that are not additions and new_at ops that are not
  // removals, so any range's line counts are differences.
  for (size_t i = 0; i < ops.size(); ++i) {
    old_at[i + 1] = old_at[i] + (ops[i].kind != '+' ? 1 : 0);
    new_at[i + 1] = new_at[i] + (ops[i].kind != '-' ? 1 : 0);
  }
  size_t i = 0;
  while (i < ops.size()) {
    while (i < ops.size() && ops[i].kind == ' ') ++i;
    if (i == ops.size()) break;
    // A hunk opens up to kContext kept lines before its first change.
    size_t start = i > kContext ? i - kContext : 0;
    size_t end = i;  // one past the last change of the hunk
    size_t j = i;
    // The hunk keeps taking in changes while the run of kept lines between them is at most 2 *
    // kContext, where the two contexts would meet or overlap. A run that reaches the end of ops
    // closes the hunk.
    while (j < ops.size()) {
      if (ops[j].kind != ' ') {
        end = j + 1;
        ++j;
        continue;
      }
      size_t k = j;
      while (k < ops.size() && ops[k].kind == ' ') ++k;
      if (k == ops.size() || k - j > 2 * kContext) break;
      j = k;
    }
    size_t stop = std::min(ops.size(), end + kContext);
    size_t old_count = old_at[stop] - old_at[start];
    size_t new_count = new_at[stop] - new_at[start];
    // Unified diff starts are 1-based, but an empty side names the line before it, so an added
    // file gets "-0,0".
    size_t old_start = old_count == 0 ? old_at[start] : old_at[start] + 1;
    size_t new_start = new_count == 0 ? new_at[start] : new_at[start] + 1;
    out += fmt::format("@@ -{},{} +{},{} @@\n", old_start, old_count, new_start, new_count);
    for (size_t k = start; k < stop; ++k) writeLine(out, ops[k].kind, ops[k].text);
    // The next change lies more than 2 * kContext kept lines after end, so its hunk starts past
    // stop and hunks never overlap.
    i = stop;
  }
}

}  // namespace

void AddDiffMeta(Json& metadata, const std::vector<FileChange>& changes) {
  if (!metadata.is_object()) metadata = Json::object();
  Json files = Json::array();
  std::string diff;
  for (const FileChange& c : changes) {
    int64_t additions = 0;
    int64_t deletions = 0;
    // Each change is diffed once, and the same ops give both the counts and the diff text. A
    // change with equal texts still gets a files entry with zero counts but adds nothing to diff.
    std::vector<DiffOp> ops = DiffLines(DiffSplitLines(c.before), DiffSplitLines(c.after));
    for (const DiffOp& op : ops) {
      if (op.kind == '+') ++additions;
      if (op.kind == '-') ++deletions;
    }
    files.push_back(Json{{"path", c.path},
                         {"status", c.status},
                         {"additions", additions},
                         {"deletions", deletions}});
    writeOps(diff, c, ops);
  }
  metadata["files"] = std::move(files);
  metadata["diff"] = std::move(diff);
}

}  // namespace quorvex::builtins
