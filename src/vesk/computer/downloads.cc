// The newest files of the Downloads folder, answered without hux.
#include <algorithm>

#include "base/fs.h"
#include "base/sort.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "fmt/format.h"
#include "vesk/computer/rules.h"

namespace vesk::computer {
namespace {

// The listing is cut to this many entries only after sorting, so it is always the newest ones that
// are kept.
constexpr size_t kMaxDownloads = 20;

}  // namespace

std::string newestDownloads(const std::string& home, std::string_view extension) {
  const std::string dir = home + "/Downloads";
  auto entries = base::ReadDir(dir);
  if (!entries.ok()) return entries.error().Text();

  // The extension is normalised once before the loop: " .PDF " becomes "pdf". Only one leading dot
  // is dropped, so "..pdf" stays ".pdf" and then matches only names ending in "..pdf".
  std::string ext = base::ToLower(base::TrimSpace(extension));
  if (ext.starts_with('.')) ext.erase(0, 1);
  std::vector<base::FileInfo> files;
  for (base::FileInfo& e : *entries) {
    if (e.is_dir || e.name.starts_with('.')) continue;
    if (!ext.empty() && !base::ToLower(e.name).ends_with("." + ext)) continue;
    files.push_back(std::move(e));
  }
  // Listed in name order, so files of the same time stay in name order.
  base::StableSort(
      files, [](const base::FileInfo& a, const base::FileInfo& b) { return a.mtime > b.mtime; });
  if (files.size() > kMaxDownloads) files.resize(kMaxDownloads);
  // This is checked after filtering, so a folder holding only hidden files or folders also gives
  // this message.
  if (files.empty()) return "no matching files in " + dir;

  std::string out;
  for (const base::FileInfo& f : files) {
    const base::CivilTime t = base::ToCivil(f.mtime, base::Zone::kLocal);
    // Sizes are whole kibibytes rounded down, so a 1023-byte file shows as 0KB. The times are
    // local wall-clock times to the minute.
    out += fmt::format("{:04}-{:02}-{:02} {:02}:{:02}  {:8}KB  {}/{}\n", t.year, t.month, t.day,
                       t.hour, t.minute, f.size / 1024, dir, f.name);
  }
  return out;
}

}  // namespace vesk::computer
