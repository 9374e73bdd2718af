// Browser tabs through the DevTools protocol of Chromium-family browsers that the user started
// with a remote-debugging port: the page list over HTTP (/json/list) and a page's text over
// the page's WebSocket (Runtime.evaluate).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hux/desktop.h"

namespace hux {

// One browser's DevTools endpoint on this machine.
struct DevToolsEndpoint {
  std::string app;  // the browser's display name, as the window list names it
  int64_t pid = 0;  // the browser's main process; 0 when only its profile folder told us
  uint16_t port = 0;
};

// One page of a browser.
struct TabInfo {
  std::string id;  // "<port>:<target id>", what `tab read --id=` takes
  std::string app;
  std::string window;  // the browser window showing the tab, when it is the selected one
  std::string title;
  std::string url;
  bool active = false;
  int64_t pid = 0;  // of the endpoint, for matching windows
};

// The endpoints of the running browsers of this user that have a debugging port: found from
// their command lines and their profile folders' DevToolsActivePort files. Never fails; an
// empty list when there are none.
std::vector<DevToolsEndpoint> FindDevToolsEndpoints();

// The pages of one endpoint in its own order (most recently used first). Fails with a clear
// line when the endpoint answers something other than a target list; a refused connection
// (a browser that has exited) fails with `base::Error` carrying "connection refused".
base::Result<std::vector<TabInfo>> ListTabs(const base::Context& ctx,
                                            const DevToolsEndpoint& endpoint);

// Marks the selected tab of each browser: the one whose title starts a window title of the
// same browser (that window's id becomes the tab's `window`); where no window shows one (a
// headless browser, or no X11 access), the browser's most recently used page.
void MarkActiveTabs(std::vector<TabInfo>& tabs, const std::vector<WindowInfo>& windows);

// The port and target id of a tab id; fails with "bad tab id ...".
struct TabRef {
  uint16_t port = 0;
  std::string target;
};
base::Result<TabRef> ParseTabId(std::string_view id);

// The page of tab `ref` as Markdown: its title as a heading, its address, then the document's
// text. Fails when the page cannot be reached or the evaluation fails.
base::Result<std::string> ReadTabMarkdown(const base::Context& ctx, const TabRef& ref);

}  // namespace hux
