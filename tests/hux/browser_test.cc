// hux's tabs against a real headless Chromium with a debugging port, and against endpoints that
// misbehave (garbage, silence, a browser that is gone).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/http_server.h"
#include "hux/desktop_session.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "vesk/programs/programs.h"

namespace {

using namespace std::chrono_literals;
using testing_hux::Hux;
using testing_vesk::Eventually;
using testing_vesk::IsOk;

TEST(BrowserTabs, ListsAndReadsThePagesOfADebuggableChromium) {
  if (auto why = testing_hux::Browser::Missing()) GTEST_SKIP() << *why;
  testing_hux::Browser browser;
  const std::string one =
      browser.Page("one.html",
                   "<html><head><title>Alpha page</title></head><body><h1>Alpha</h1>"
                   "<p>The alpha text is here.</p></body></html>");
  const std::string two =
      browser.Page("two.html",
                   "<html><head><title>Beta page</title></head><body><p>Beta words.</p></body>"
                   "</html>");
  ASSERT_TRUE(browser.Start({one, two})) << browser.Error();
  testing_vesk::TempDir config;  // no profile folders of the person's own browsers
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.path(), "DISPLAY="};

  std::vector<vesk::core::Tab> tabs;
  std::string last;
  ASSERT_TRUE(Eventually([&] {
    auto out = Hux(vesk::programs::hux::TabList(), env);
    last = out.stdout_text + out.stderr_text;
    auto decoded = vesk::programs::hux::DecodeTabList(out.stdout_text);
    if (!out.status.ok() || !decoded.ok()) return false;
    tabs = *decoded;
    int titled = 0;
    for (const auto& t : tabs) titled += t.title == "Alpha page" || t.title == "Beta page";
    return titled == 2;
  })) << last;
  ASSERT_EQ(tabs.size(), 2u) << last;
  int active = 0;
  for (const auto& t : tabs) {
    EXPECT_EQ(t.app, tabs.front().app);
    EXPECT_NE(t.app.find("Chromium"), std::string::npos) << t.app;
    EXPECT_TRUE(t.url == one || t.url == two) << t.url;
    active += t.active ? 1 : 0;
  }
  EXPECT_EQ(active, 1);  // a headless browser's most recently used page stands for its window

  for (const auto& t : tabs) {
    SCOPED_TRACE(t.title);
    auto read = Hux(vesk::programs::hux::TabRead(t.id), env);
    ASSERT_THAT(read.status, IsOk()) << read.stderr_text;
    if (t.title == "Alpha page") {
      EXPECT_EQ(read.stdout_text,
                "# Alpha page\n\n<" + one + ">\n\nAlpha\n\nThe alpha text is here.\n");
    } else {
      EXPECT_EQ(read.stdout_text, "# Beta page\n\n<" + two + ">\n\nBeta words.\n");
    }
  }
}

// A DevToolsActivePort file in the chromium profile folder of `config`, naming `port`.
void WritePortFile(const testing_vesk::TempDir& config, int port) {
  ASSERT_THAT(base::MakeDirs(config.Join("chromium")), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(config.Join("chromium/DevToolsActivePort"),
                                    std::to_string(port) + "\n/devtools/browser/x\n"),
              IsOk());
}

TEST(BrowserTabs, NoBrowserGivesAnEmptyList) {
  testing_vesk::TempDir config;
  // A port file left by a browser that has exited: nothing listens there.
  WritePortFile(config, 1);
  auto out = Hux(vesk::programs::hux::TabList(), {"XDG_CONFIG_HOME=" + config.path(), "DISPLAY="});
  EXPECT_THAT(out.status, IsOk()) << out.stderr_text;
  // Browsers of other tests may show up too; none comes from the stale file.
  EXPECT_EQ(out.stdout_text.find(R"("id":"1:)"), std::string::npos) << out.stdout_text;
}

TEST(BrowserTabs, MisbehavingEndpointsFailWithinTheBudget) {
  // An endpoint that answers garbage.
  base::http::Router router;
  router.Handle("GET /json/list", [](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("<html>not a list</html>");
  });
  base::http::Server server(router);
  auto bound = server.ListenTcp("127.0.0.1:0");
  ASSERT_THAT(bound, IsOk());
  ASSERT_THAT(server.Start(), IsOk());
  const std::string port = bound->substr(bound->rfind(':') + 1);
  testing_vesk::TempDir garbage;
  WritePortFile(garbage, std::stoi(port));
  auto out = Hux(vesk::programs::hux::TabList(), {"XDG_CONFIG_HOME=" + garbage.path(), "DISPLAY="});
  EXPECT_FALSE(out.status.ok());
  EXPECT_EQ(out.stderr_text.rfind("hux: tab list: the DevTools endpoint of Chromium", 0), 0u)
      << out.stderr_text;
  EXPECT_TRUE(out.stderr_text.ends_with(
      "at 127.0.0.1:" + port +
      " answered something that is not a target list: \"<html>not a list</html>\"\n"))
      << out.stderr_text;

  // An endpoint that takes the connection and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  testing_vesk::TempDir hung;
  WritePortFile(hung, ntohs(addr.sin_port));
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + hung.path(), "DISPLAY="};
  auto list = Hux({"tab", "list", "--kind=browser", "--json", "--timeout=500"}, env);
  EXPECT_FALSE(list.status.ok());
  EXPECT_NE(list.stderr_text.find("hux: tab list: "), std::string::npos) << list.stderr_text;
  EXPECT_NE(list.stderr_text.find("context deadline exceeded"), std::string::npos)
      << list.stderr_text;
  auto read = Hux({"tab", "read", "--id=" + std::to_string(ntohs(addr.sin_port)) + ":AB12", "--md",
                   "--timeout=500"},
                  env);
  EXPECT_FALSE(read.status.ok());
  EXPECT_NE(read.stderr_text.find("context deadline exceeded"), std::string::npos)
      << read.stderr_text;
  ::close(silent);
}

TEST(BrowserTabs, ReadsOnlyThePortsOfBrowsersFoundHere) {
  testing_vesk::TempDir config;
  auto out = Hux(vesk::programs::hux::TabRead("6379:AB12"), {"XDG_CONFIG_HOME=" + config.path()});
  EXPECT_FALSE(out.status.ok());
  EXPECT_EQ(out.stderr_text, "hux: tab read: no browser with a debugging port 6379 is running\n");
}

}  // namespace
