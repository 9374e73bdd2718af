// The rules that turn window and tab lists into what the user is looking at: the foreground
// window and its page address, the assistant's own windows, and the one-line summary of the
// desktop, such as
//   Foreground: Code → “notes.md” · Open: Code(2 windows), Terminal, Chrome(5 tabs: Inbox,
//   Docs, News, …)
// (one line). Pure functions of their arguments.
#pragma once

#include <string>
#include <vector>

#include "vesk/core/records.h"

namespace vesk::ctxsnap {

// True when `window` belongs to the assistant itself: its application name, without one
// trailing lower-case ".exe" and lower-cased, is "vesk", "vesk-ui", "veskmac" or "vesk.winui".
bool IsSelf(const core::Window& window);

// The tab showing the page of the browser window `window` among `tabs`: of the active tabs of
// the same application, the first whose title equals the window title or whose non-empty title
// starts it; else the first such active tab with an id. Null when there is none.
const core::Tab* MatchingTab(const std::vector<core::Tab>& tabs, const core::Window& window);

// The first focused window (whoever owns it) with, for a window of kind "browser", the address
// of its `MatchingTab`. All empty when no window is focused.
core::Foreground ForegroundOf(const std::vector<core::Window>& windows,
                              const std::vector<core::Tab>& tabs);

// The one-line summary of `snapshot` from its `foreground`, `windows` and `tabs`:
// "Foreground: <app> → “<title>”" (with " (<url>)" when there is an address) or
// "Foreground: unknown", then " · Open: " and one entry per application (its titled tabs, its
// number of other windows, or its bare name) when there is anything besides the focused
// window.
std::string Summarize(const core::Snapshot& snapshot);

}  // namespace vesk::ctxsnap
