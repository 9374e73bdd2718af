// The per-application pages of the memory: wiki/apps/<slug>.md, a readable record of what was
// asked while using one application, rewritten after every new record of that application.
//
// A page opens with a front-matter block (app, slug, number of entries, time of the newest
// entry) and a level-one heading with the application's name, followed by one section per
// question, newest first. Each section carries an HTML anchor named after the record's id, so
// that "<page>#<id>" (the source of a recalled hit) lands on it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/records.h"

namespace vesk::memory {

// One remembered question and answer with the application it was asked in.
struct Entry {
  core::QARecord rec;
  std::string app;   // the snapshot's trimmed foreground application, or "unknown"
  std::string slug;  // Slug(app)
};

// The page of `slug` for `entries` (at least one, oldest first, all with that slug). The
// header names the oldest entry's application; times are written in UTC to the second.
std::string RenderPage(std::string_view slug, const std::vector<const Entry*>& entries);

// The page's path below the data folder: "wiki/apps/<slug>.md".
std::string PagePath(std::string_view slug);

}  // namespace vesk::memory
