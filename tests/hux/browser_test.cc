// hux's tabs against a real headless Chromium with a debugging port, and against endpoints that
// misbehave (garbage, silence, a browser that is gone).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>

#include "base/http_server.h"
#include "hux/browser.h"
#include "hux/desktop_session.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/tcp_peer.h"
#include "testing/temp_dir.h"
#include "vesk/programs/programs.h"

namespace {

using namespace std::chrono_literals;
using testing_hux::Hux;
using testing_vesk::ErrorContains;
using testing_vesk::Eventually;
using testing_vesk::IsOk;

TEST(BrowserTabs, ListsAndReadsThePagesOfADebuggableChromium) {
  // Missing gives a reason only when a debuggable Chromium can't be run here, and the test is then
  // skipped.
  if (auto why = testing_hux::Browser::Missing()) GTEST_SKIP() << *why;
  testing_hux::Browser browser;
  // Page returns the string that each listed tab's url is later compared with, so tabs are picked
  // out by it.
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
  // Eventually calls the check until it returns true. A page may be listed before its title is
  // known, so the check holds out until both titles show. last keeps the newest output for the
  // failure message.
  ASSERT_TRUE(Eventually([&] {
    auto out = Hux(vesk::programs::hux::TabList(), env);
    last = out.stdout_text + out.stderr_text;
    auto decoded = vesk::programs::hux::DecodeTabList(out.stdout_text);
    // A failed run or output that won't decode counts as not yet, not as a test failure.
    if (!out.status.ok() || !decoded.ok()) return false;
    // Browsers of other tests (or of the person at this machine) may be listed too: only the
    // two pages of this one count.
    tabs.clear();
    for (const auto& t : *decoded) {
      if (t.url == one || t.url == two) tabs.push_back(t);
    }
    int titled = 0;
    for (const auto& t : tabs) titled += t.title == "Alpha page" || t.title == "Beta page";
    return titled == 2;
  })) << last;
  ASSERT_EQ(tabs.size(), 2u) << last;
  int active = 0;
  for (const auto& t : tabs) {
    // Both tabs come from one browser, so they carry the same app name, and it must contain
    // Chromium.
    EXPECT_EQ(t.app, tabs.front().app);
    EXPECT_NE(t.app.find("Chromium"), std::string::npos) << t.app;
    EXPECT_TRUE(t.url == one || t.url == two) << t.url;
    active += t.active ? 1 : 0;
  }
  EXPECT_EQ(active, 1);  // a headless browser's most recently used page stands for its window

  for (const auto& t : tabs) {
    SCOPED_TRACE(t.title);
    // Each tab is read by the id the list gave it. The Markdown holds the title as a heading, the
    // URL in angle brackets, then each block of the page's text as its own paragraph.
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
  // A port with no listener is not an error: the list simply lacks that browser. Tab ids begin
  // with the port and a colon, so "id":"1: would mark a tab taken from the stale file.
  EXPECT_THAT(out.status, IsOk()) << out.stderr_text;
  // Browsers of other tests may show up too; none comes from the stale file.
  EXPECT_EQ(out.stdout_text.find(R"("id":"1:)"), std::string::npos) << out.stdout_text;
}

// The page list comes over hux's own small HTTP request: every way the DevTools server (or
// something else on its port) can frame an answer, and the ways it can go wrong.
TEST(BrowserTabs, ThePageListIsReadHoweverTheAnswerIsFramed) {
  // Two targets, but only the page kind is kept; the one-tab check below shows the service worker
  // is dropped.
  const std::string list =
      R"([{"type":"page","id":"AB12","title":"Alpha","url":"http://a.test/"},)"
      R"({"type":"service_worker","id":"CD34","title":"sw","url":"http://a.test/sw.js"}])";
  struct Case {
    std::string name;
    std::string answer;  // written after the request's head; then the connection closes
    std::string error;   // empty: the list holds the one page
  };
  // Chunk sizes are written first in lower-case hex (a) and then in upper case, so both must
  // parse. 9 << 20 is 9437184 bytes, over the 8388608-byte cap. The chunk size 400 announces 1024
  // bytes, which the closing connection cuts short.
  const std::vector<Case> kCases = {
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) +
           "\r\nContent-Type: application/json\r\n\r\n" + list,
       ""},
      {"length as the last header line, kept open past the body",
       "HTTP/1.1 200 OK\r\ncontent-length:" + std::to_string(list.size()) + "\r\n\r\n" + list +
           "trailing bytes that are not read",
       ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n{}\r\n", 10, list.substr(0, 10)) +
           fmt::format("{:X}\r\n{}\r\n", list.size() - 10, list.substr(10)) + "0\r\n\r\n",
       ""},
      {"to the end of the connection", "HTTP/1.0 200 OK\r\n\r\n" + list, ""},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "answered HTTP 404"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", "the answer is not HTTP: \"SSH-2.0-OpenSSH_9.2  \""},
      {"nothing", "", "the answer is not HTTP: \"\""},
      {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + list,
       "answered something that is not a target list"},
      {"too large", "HTTP/1.1 200 OK\r\n\r\n[" + std::string(9 << 20, ' '),
       "the answer is larger than 8388608 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string head;
    uint16_t port = 0;
    std::optional<base::Result<std::vector<hux::TabInfo>>> tabs;
    {
      // The peer records the head of the request it gets, then writes the case's bytes as the
      // whole answer.
      testing_vesk::TcpPeer peer([&](testing_vesk::SocketFd fd) {
        head = testing_vesk::ReadRequestHead(fd);
        testing_vesk::WriteAll(fd, c.answer);
      });
      port = peer.port();
      // The 30-second deadline bounds a reader that would keep waiting on an answer it can't
      // frame.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
      tabs = hux::ListTabs(ctx, {.app = "Chromium", .port = port});
    }
    // hux must send a minimal HTTP/1.1 request that asks the server to close the connection. That
    // is also why reading to the end of the connection is an accepted framing.
    EXPECT_EQ(head, fmt::format("GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                "Connection: close\r\n\r\n",
                                port));
    if (c.error.empty()) {
      ASSERT_THAT(*tabs, IsOk());
      ASSERT_EQ((*tabs)->size(), 1u);
      // A tab id joins the port it was listed from and the target's own id with a colon.
      EXPECT_EQ((*tabs)->front().id, std::to_string(port) + ":AB12");
      EXPECT_EQ((*tabs)->front().title, "Alpha");
      EXPECT_EQ((*tabs)->front().url, "http://a.test/");
    } else {
      EXPECT_THAT(*tabs, ErrorContains(c.error));
    }
  }
}

TEST(BrowserTabs, MisbehavingEndpointsFailWithinTheBudget) {
  // An endpoint that answers garbage.
  base::http::Router router;
  // The handler claims JSON with status 200 but sends HTML, so only the body can show that the
  // answer is wrong.
  router.Handle("GET /json/list", [](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("<html>not a list</html>");
  });
  base::http::Server server(router);
  // Port 0 lets the kernel choose. The bound address comes back as host:port, and the port is cut
  // after the last colon.
  auto bound = server.ListenTcp("127.0.0.1:0");
  ASSERT_THAT(bound, IsOk());
  ASSERT_THAT(server.Start(), IsOk());
  const std::string port = bound->substr(bound->rfind(':') + 1);
  testing_vesk::TempDir garbage;
  WritePortFile(garbage, std::stoi(port));
  auto out = Hux(vesk::programs::hux::TabList(), {"XDG_CONFIG_HOME=" + garbage.path(), "DISPLAY="});
  EXPECT_FALSE(out.status.ok());
  // The one-line error names the app and the address and quotes the body it could not read as a
  // target list.
  EXPECT_EQ(out.stderr_text.rfind("hux: tab list: the DevTools endpoint of Chromium", 0), 0u)
      << out.stderr_text;
  EXPECT_TRUE(out.stderr_text.ends_with(
      "at 127.0.0.1:" + port +
      " answered something that is not a target list: \"<html>not a list</html>\"\n"))
      << out.stderr_text;

  // An endpoint that takes the connection and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // Left zeroed, addr asks for port 0, so bind takes a free loopback port that getsockname then
  // reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket listens but is never accepted from: connections complete in the kernel's backlog,
  // yet nothing ever answers.
  ASSERT_EQ(::listen(silent, 8), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  testing_vesk::TempDir hung;
  WritePortFile(hung, ntohs(addr.sin_port));
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + hung.path(), "DISPLAY="};
  // A bare --timeout number counts as milliseconds, so both the list and the read give up on the
  // silent peer after half a second.
  auto list = Hux({"tab", "list", "--kind=browser", "--json", "--timeout=500"}, env);
  EXPECT_FALSE(list.status.ok());
  EXPECT_NE(list.stderr_text.find("hux: tab list: "), std::string::npos) << list.stderr_text;
  EXPECT_NE(list.stderr_text.find("context deadline exceeded"), std::string::npos)
      << list.stderr_text;
  // The id names a target on the silent port, so the read runs into the same deadline.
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
  // With an empty config folder no port file names 6379, so the read of a tab on that port is
  // refused with this message.
  auto out = Hux(vesk::programs::hux::TabRead("6379:AB12"), {"XDG_CONFIG_HOME=" + config.path()});
  EXPECT_FALSE(out.status.ok());
  EXPECT_EQ(out.stderr_text, "hux: tab read: no browser with a debugging port 6379 is running\n");
}

}  // namespace
