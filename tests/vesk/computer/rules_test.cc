/*
 * Exercises the rules behind the computer tools. actArgv turns an action and its value into a hux
 * argument vector or a refusal, and zumReadOnly, zumNeverAllowed and hasFlag decide which zum
 * invocations may run without asking. ZumTitle names a call for the person, clipShort and
 * clipOutput bound text by code points, and newestDownloads lists recent files. Most tests are
 * tables run under SCOPED_TRACE, so that a failure names its input; only the open_file and
 * downloads tests touch the file system, inside a TempDir.
 */
#include "vesk/computer/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/strings.h"
#include "testing/matchers.h"
#include "testing/regex.h"
#include "testing/temp_dir.h"

namespace vesk::computer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_vesk::ErrorIs;
using testing_vesk::FullyMatches;
using testing_vesk::HasValue;
using testing_vesk::IsOk;
using testing_vesk::TempDir;

// Sets the modification time of `path` to `seconds` after the epoch.
void SetMtime(const std::string& path, time_t seconds) {
  // The error_code overload reports a failure through the assertion below instead of throwing.
  std::error_code ec;
  // file_clock has its own epoch, so the time_t is first made a system_clock point and then
  // converted with from_sys.
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(seconds)), ec);
  // An ASSERT in a void helper returns only from the helper, so the calling test keeps running
  // after a failure here.
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

TEST(ActArgv, AcceptsOnlyTheValuesOfEachAction) {
  // A null error means the value must be accepted with exactly argv; otherwise argv is ignored and
  // the refusal text is compared.
  struct Case {
    const char* action;
    std::string value;
    Argv argv;          // when accepted
    const char* error;  // when refused
  };
  // 200 bytes is the longest notify text accepted; the case with one more byte is refused.
  const std::string text200(200, 'a');
  // Refusals cover words where a level is wanted, levels with too many digits, values starting
  // with a dash, schemes other than http(s), empty hosts, line breaks, paths or shell syntax in
  // app names, names of 65 characters and an embedded NUL; the accepted rows show trimming, a
  // lower-cased scheme and spaces percent-encoded in URLs.
  const Case kCases[] = {
      {"set_volume", "150", {"audio", "volume", "150"}, nullptr},  // hux bounds the level
      {"set_volume", " +5 ", {"audio", "volume", "+5"}, nullptr},
      {"set_volume", "-10", {"audio", "volume", "-10"}, nullptr},
      {"set_volume", "loud", {}, "set_volume takes 0-100, +n or -n"},
      {"set_volume", "1000", {}, "set_volume takes 0-100, +n or -n"},
      {"brightness", "70", {"display", "brightness", "70"}, nullptr},
      {"brightness", "--all", {}, "brightness takes 0-100, +n or -n"},
      {"mute", "toggle", {"audio", "mute", "toggle"}, nullptr},
      {"mute", "On", {}, "mute takes on, off or toggle"},
      {"dark_mode", "off", {"appearance", "dark", "off"}, nullptr},
      {"dark_mode", "-rf", {}, "dark_mode takes on, off or toggle"},
      {"media", "next", {"media", "next"}, nullptr},
      {"media", "stop", {}, "media takes play, pause, toggle, next or prev"},
      {"notify", "hello", {"notify", "Vesk", "hello"}, nullptr},
      {"notify", text200, {"notify", "Vesk", text200}, nullptr},
      {"notify", text200 + "a", {}, "notify takes a short text"},
      {"notify", "  ", {}, "notify takes a short text"},
      {"notify", "--all", {}, "notify takes a short text"},
      {"notify", std::string("a\0b", 3), {}, "notify takes a short text"},
      {"bubble",
       "Tea time",
       {"draw", "text", "Tea time", "--position=center", "--size=XL", "--weight=bold",
        "--duration=5", "--detach"},
       nullptr},
      {"bubble", "-x", {}, "bubble takes a short text"},
      {"open_url", "https://example.com/a?b=c", {"open", "https://example.com/a?b=c"}, nullptr},
      {"open_url", "HTTPS://Example.com/a b", {"open", "https://Example.com/a%20b"}, nullptr},
      {"open_url", "mailto:ana@example.com", {}, "open_url takes an http(s) URL"},
      {"open_url", "https:///path", {}, "open_url takes an http(s) URL"},
      {"open_url", "file:///etc/passwd", {}, "open_url takes an http(s) URL"},
      {"open_url", "-https://x.com", {}, "open_url takes an http(s) URL"},
      {"open_url", "https://x.com/\n--all", {}, "open_url takes an http(s) URL"},
      {"launch_app", "Calculator", {"launch", "Calculator"}, nullptr},
      {"launch_app", "Visual Studio Code", {"launch", "Visual Studio Code"}, nullptr},
      {"launch_app", "-rf", {}, "launch_app takes an application name"},
      {"launch_app", "/bin/sh", {}, "launch_app takes an application name"},
      {"launch_app", "..\\cmd", {}, "launch_app takes an application name"},
      {"launch_app", "sh; rm -rf ~", {}, "launch_app takes an application name"},
      {"launch_app", std::string(65, 'a'), {}, "launch_app takes an application name"},
      {"kill_process", "firefox", {"process", "kill", "firefox"}, nullptr},
      {"kill_process", "4120", {"process", "kill", "4120"}, nullptr},
      {"kill_process", "-9", {}, "kill_process takes a pid or a process name"},
      {"kill_process", "--all", {}, "kill_process takes a pid or a process name"},
      {"kill_process", "", {}, "kill_process takes a pid or a process name"},
      {"format_disk", "C:", {}, "unknown action \"format_disk\""},
      {"", "x", {}, "unknown action \"\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.value);
    auto argv = actArgv(c.action, c.value);
    if (c.error != nullptr) {
      EXPECT_THAT(argv, ErrorIs(c.error));
    } else {
      // ElementsAreArray compares the whole vector, so an extra or a missing argument fails the
      // case.
      EXPECT_THAT(argv, HasValue(ElementsAreArray(c.argv)));
    }
  }
}

TEST(ActArgv, OpenFileOpensDocumentsAndFoldersButNoPrograms) {
  TempDir dir;
  // The upper-case extensions check that the document and program tests ignore case.
  const std::string doc = dir.Join("report.PDF");
  const std::string script = dir.Join("run.txt");
  const std::string exe = dir.Join("setup.EXE");
  ASSERT_THAT(base::WriteFileAtomic(doc, "%PDF"), IsOk());
  // Mode 0700 sets the execute bit, which alone marks this .txt file as a program.
  ASSERT_THAT(base::WriteFileAtomic(script, "#!/bin/sh\n", 0700), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(exe, "MZ"), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(dir.Join(".sh"), "x"), IsOk());
  // Missing files, programs and non-regular files share one message, so the result does not tell
  // them apart.
  const char* kNoDocument = "open_file: no such document (programs are not opened)";
  // Relative paths, paths with a .. component, the empty path and a path with a NUL byte all get
  // this message.
  const char* kNotAbsolute = "open_file takes an absolute path";
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {doc, nullptr},
      {dir.path(), nullptr},
      {"  " + doc + "\n", nullptr},
      {exe, kNoDocument},  // a program's extension, whatever its case
#ifndef _WIN32
      {script, kNoDocument},  // an execute bit; Windows files have none
#endif
      {dir.Join(".sh"), kNoDocument},  // the name is all extension
      {dir.Join("missing.txt"), kNoDocument},
#ifndef _WIN32
      {"/dev/null", kNoDocument},  // not a regular file
#endif
      {dir.Join("x/../report.PDF"), kNotAbsolute},
      {"report.PDF", kNotAbsolute},
      {"", kNotAbsolute},
      {doc + std::string("\0.exe", 5), kNotAbsolute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto argv = actArgv("open_file", c.path);
    if (c.error != nullptr) {
      EXPECT_THAT(argv, ErrorIs(c.error));
    } else {
      // Accepted paths reach open trimmed, so the padded row expects the bare document path.
      EXPECT_THAT(argv, HasValue(ElementsAre("open", std::string(base::TrimSpace(c.path)))));
    }
  }
}

TEST(Zum, ReadOnlyCommands) {
  // Each row gives the arguments after zum and whether they may run without asking the person.
  struct Case {
    Argv args;
    bool read_only;
  } cases[] = {
      {{"call", "google:halvane", "GET", "https://gmail.googleapis.com/x"}, true},
      {{"call", "google:halvane", "get", "https://gmail.googleapis.com/x"}, true},
      {{"call", "google:halvane", "POST", "https://gmail.googleapis.com/x"}, false},
      {{"call", "google:halvane"}, false},
      // A flag after the method could change the request.
      {{"call", "google:halvane", "GET", "https://x", "-X", "POST"}, false},
      {{"call", "google:halvane", "GET", "https://x", "--method=POST"}, false},
      {{"find", "invoice"}, true},
      {{"doctor"}, true},
      {{"version"}, true},
      {{"accounts", "--check"}, true},
      {{"contacts"}, true},
      {{"contacts", "refresh"}, false},
      {{"with", "whatsapp:biz", "--", "wacli", "chats", "list"}, true},
      {{"with", "whatsapp:biz", "--", "wacli", "send", "text"}, false},
      {{"with", "github:tarnwick", "--", "gh", "pr", "list"}, true},
      {{"with", "github:tarnwick", "--", "gh", "pr", "merge", "7"}, false},
      {{"with", "github:tarnwick", "--", "gh", "api", "-X", "DELETE", "/x"}, false},
      {{"with", "github:tarnwick", "--", "gh", "api", "-XDELETE", "/x"}, false},
      {{"with", "github:tarnwick", "--", "gh", "api", "--method=PUT", "/x"}, false},
      {{"with", "github:tarnwick", "--", "gh", "api", "graphql", "-fquery=mutation"}, false},
      {{"with", "github:tarnwick", "--", "gh", "api", "--field=a=b", "/x"}, false},
      {{"with", "github:tarnwick", "--", "gh", "auth", "token"}, false},
      // Only gh and wacli are known to read; any other program asks first.
      {{"with", "github:tarnwick", "--", "sh", "-c", "rm -rf ~"}, false},
      {{"with", "github:tarnwick", "gh", "pr", "list"}, false},
      {{"with", "github:tarnwick", "--"}, false},
      {{"send", "x"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(zumReadOnly(c.args), c.read_only);
  }
  // These subcommands are refused outright rather than asked about.
  for (const char* word : {"login", "logout", "forget", "export", "import", "push", "pull",
                           "repair", "setup", "features", "identity", "serve"}) {
    EXPECT_TRUE(zumNeverAllowed(word)) << word;
  }
  // call is asked about or allowed by zumReadOnly, never refused outright.
  EXPECT_FALSE(zumNeverAllowed("call"));
  // hasFlag accepts both --name=value and a separate --name argument, but not a longer flag that
  // merely shares the prefix.
  EXPECT_TRUE(hasFlag({"call", "--body=x"}, "--body"));
  EXPECT_TRUE(hasFlag({"call", "--body-file", "-"}, "--body-file"));
  EXPECT_FALSE(hasFlag({"call", "--body-file", "-"}, "--body"));
}

TEST(Zum, TitlesNameTheServiceAccountAndChange) {
  struct Case {
    // args is JSON as a model would send it, so the rows include a non-array, a non-string
    // element, an empty object and a null.
    base::Json args;
    const char* title;
  } cases[] = {
      {{{"args", {"with", "whatsapp:biz", "--", "wacli", "send", "hi"}}},
       "WhatsApp \u00b7 biz \u00b7 send"},
      {{{"args", {"with", "whatsapp:biz", "--", "wacli", "chats", "list"}}}, "WhatsApp \u00b7 biz"},
      {{{"args", {"find", "invoice"}}}, "Search mail, WhatsApp and GitHub"},
      {{{"args", {"call", "google:halvane", "GET", "https://gmail.googleapis.com/gmail/v1/x"}}},
       "Gmail \u00b7 halvane"},
      {{{"args", {"call", "google:halvane", "POST", "https://gmail.googleapis.com/gmail/v1/x"}}},
       "Gmail \u00b7 halvane \u00b7 change"},
      {{{"args", {"call", "google:halvane", "POST", "https://www.googleapis.com/calendar/v3/x"}}},
       "Calendar \u00b7 halvane \u00b7 add"},
      {{{"args", {"with", "github:tarnwick", "--", "gh", "pr", "merge"}}}, "GitHub \u00b7 change"},
      {{{"args", {"call", "ms:work", "GET", "https://graph.microsoft.com/v1.0/me/messages"}}},
       "Outlook \u00b7 work"},
      {{{"args", {"doctor"}}}, "zum doctor"},
      {{{"args", {1, "doctor"}}}, "zum doctor"},  // only the strings count
      {{{"args", "find"}}, "zum"},
      {base::Json::object(), "zum"},
      {base::Json(), "zum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Titles join the service, the account and a change marker with a middle dot; a call it cannot
    // name falls back to zum and its string arguments, or to zum alone.
    EXPECT_EQ(ZumTitle(c.args), c.title);
  }
}

TEST(Zum, ClipShortKeepsThreeHundredCharacters) {
  // Empty input stays empty; any other text is placed after a line feed.
  EXPECT_EQ(clipShort(""), "");
  EXPECT_EQ(clipShort("{\"a\":1}"), "\n{\"a\":1}");
  std::string accents;
  // 301 two-byte characters, so a 300-character limit must cut at byte 600, not at byte 300.
  for (int i = 0; i < 301; ++i) accents += "\u00e9";
  // Over the limit, the first 300 characters are kept and an ellipsis is appended.
  EXPECT_EQ(clipShort(accents), "\n" + accents.substr(0, 600) + "\u2026");
  // Exactly 300 characters pass whole, with no ellipsis.
  EXPECT_EQ(clipShort(accents.substr(0, 600)), "\n" + accents.substr(0, 600));
}

TEST(ClipOutput, CutsAtEightThousandCodePointsWithoutSplittingOne) {
  const std::string kTruncated = "\n\u2026(truncated)";
  // 8000 characters is the limit itself and passes unchanged.
  EXPECT_EQ(clipOutput(std::string(8000, 'x')), std::string(8000, 'x'));
  EXPECT_EQ(clipOutput(std::string(8001, 'x')), std::string(8000, 'x') + kTruncated);
  std::string wide;  // three- and four-byte characters
  // Each pair is 3 + 4 = 7 bytes and 2 code points, so 4001 pairs are 8002 code points; keeping
  // 8000 leaves 4000 whole pairs, or 28000 bytes, with no character split.
  for (int i = 0; i < 4001; ++i) wide += "\u20ac\U0001F600";
  const std::string clipped = clipOutput(wide);
  ASSERT_TRUE(clipped.ends_with(kTruncated));
  EXPECT_EQ(clipped.substr(0, clipped.size() - kTruncated.size()), wide.substr(0, 4000 * 7));
  // Invalid bytes count as one character each and reach the model as U+FFFD.
  EXPECT_EQ(clipOutput("ok \xff\xfe end"), "ok \uFFFD end");
  // The invalid byte would be the 8001st character, so the cut drops it instead of replacing it.
  EXPECT_EQ(clipOutput(std::string(8000, 'x') + "\xff"), std::string(8000, 'x') + kTruncated);
}

TEST(NewestDownloads, ListsTheNewestMatchingFilesFirst) {
  TempDir home;
  const std::string dl = home.Join("Downloads");
  // A directory whose name ends in .pdf; every listed line is checked to be a scan file, so it
  // must not appear.
  ASSERT_THAT(base::MakeDirs(dl + "/folder.pdf"), IsOk());
  const time_t base_time = 1767366000;  // 2026-01-02 15:00 UTC
  // 22 files one minute apart, with sizes from 0 to 21000 bytes; odd ones use an upper-case
  // extension, so the filter must ignore case.
  for (int i = 0; i < 22; ++i) {
    const std::string path = dl + "/scan-" + std::to_string(100 + i) + (i % 2 ? ".PDF" : ".pdf");
    ASSERT_THAT(base::WriteFileAtomic(path, std::string(static_cast<size_t>(i) * 1000, 'x')),
                IsOk());
    // A higher i means a newer file, so scan-121 is the newest.
    SetMtime(path, base_time + i * 60);
  }
  // The hidden file and the text file get later times than every scan, so listing either would put
  // it on the first line.
  ASSERT_THAT(base::WriteFileAtomic(dl + "/.hidden.pdf", "x"), IsOk());
  SetMtime(dl + "/.hidden.pdf", base_time + 99999);
  ASSERT_THAT(base::WriteFileAtomic(dl + "/notes.txt", "x"), IsOk());
  SetMtime(dl + "/notes.txt", base_time + 99999);

  // The filter is padded and upper-case; it must be trimmed and matched without regard to case.
  const std::string listing = newestDownloads(home.path(), " .PDF ");
  const std::vector<std::string> lines = base::Split(listing, "\n");
  ASSERT_EQ(lines.size(), 21u) << listing;  // 20 lines and the final line feed
  EXPECT_EQ(lines.back(), "");
  for (int i = 0; i < 20; ++i) {
    // Line i names file 21 - i, newest first; only 20 of the 22 scans fit, so scan-100 and
    // scan-101 are left out.
    const int n = 21 - i;
    SCOPED_TRACE(lines[static_cast<size_t>(i)]);
    const std::string name = "scan-" + std::to_string(100 + n) + (n % 2 ? ".PDF" : ".pdf");
    const std::string& line = lines[static_cast<size_t>(i)];
    // Each line holds the date and time, two spaces, the size in KB right-aligned in eight
    // columns, two spaces and the full path.
    EXPECT_THAT(line, FullyMatches("20[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  .{8}KB  .*"));
    EXPECT_TRUE(line.ends_with("KB  " + dl + "/" + name));
  }
  // 21000 bytes are 20 KiB, right-aligned in eight columns.
  EXPECT_NE(lines[0].find("        20KB  "), std::string::npos) << lines[0];

  // With no filter the listing is still capped at 20 lines.
  EXPECT_EQ(base::Split(newestDownloads(home.path(), ""), "\n").size(), 21u);
  // When nothing matches, a message naming the folder replaces the empty listing.
  EXPECT_EQ(newestDownloads(home.path(), "docx"), "no matching files in " + dl);
  // A missing Downloads folder yields exactly the text of ReadDir's error.
  EXPECT_EQ(newestDownloads(home.Join("nobody"), ""),
            base::ReadDir(home.Join("nobody/Downloads")).error().Text());
}

}  // namespace
}  // namespace vesk::computer
