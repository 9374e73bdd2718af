// The stand-ins for hux, zum, the ACP agent, the coding agents and the MCP server on Windows, where
// the shell scripts beside this file cannot run: one program that behaves as the script of its
// own name (hux.exe as tests/fakes/hux, zum.exe as tests/fakes/zum, and so acp.exe, agent.exe,
// claude.exe, codex.exe and mcp-server.exe), with the same driving files, modes and outputs; see
// the comments at the top of the scripts. Keep the two in step.
//
// The driving folder is FAKE_<NAME>_DIR (FAKE_HUX_DIR for any other name), or else the folder
// named in the file
// "<program>.dir" beside the program, which is how testing/fake_programs.h points a copy of it
// at a test's folder without touching the test's own environment.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Set once in wmain before any role runs. Has() reports every file as absent while this is empty,
// so each role falls back to its built-in answers; several writers also check it first.
std::string g_dir;    // the driving folder; empty: nothing is read or recorded
// Only RunWatch reads this, so ApplyMode has to run before the watch starts for "once" to take
// effect.
bool g_once = false;  // mode "once": a watch prints its start lines and exits

std::string ReadAll(const fs::path& path) {
  // Binary mode keeps CR LF pairs as they were written, and a file that cannot be opened reads as
  // an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Has(const std::string& file) {
  // Only regular files count, so a folder that happens to carry a driving name reads as absent.
  return !g_dir.empty() && fs::is_regular_file(g_dir + "/" + file);
}
std::string Text(const std::string& file) { return ReadAll(g_dir + "/" + file); }
void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void Cat(const std::string& file) { Print(Text(file)); }

void WriteFile(const std::string& file, const std::string& text, bool append = false) {
  // Replaces the file's contents unless `append` is set; binary mode stops line feeds from turning
  // into CR LF.
  std::ofstream out(g_dir + "/" + file,
                    append ? std::ios::binary | std::ios::app : std::ios::binary);
  out << text;
}

// One line of calls.jsonl: the arguments as a JSON array of strings.
void LogCall(const std::vector<std::string>& args) {
  if (g_dir.empty()) return;
  std::string line = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ',';
    line += '"';
    for (unsigned char c : args[i]) {
      if (c == '\\' || c == '"') {
        line += '\\';
        line += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        line += buf;
      } else {
        line += static_cast<char>(c);
      }
    }
    line += '"';
  }
  WriteFile("calls.jsonl", line + "]\n", true);
}

std::string Trimmed(std::string s) {
  // Drops every space, tab, CR and LF, inner ones too, so a mode file holding "fail\r\n" reads as
  // "fail".
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

// The key of a route: its words joined by '-', anything but letters, digits and '-' as '_'.
std::string Key(const std::string& route) {
  // Trailing spaces go first because a two-word route with no second word ends in one. For
  // example, `hux battery` builds the route "battery " and the key "battery", while "network vpn
  // status" gives "network-vpn-status".
  std::string key = route;
  while (!key.empty() && key.back() == ' ') key.pop_back();
  for (char& c : key) {
    if (c == ' ') c = '-';
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) c = '_';
  }
  return key;
}

[[noreturn]] void Hang() {
  // Sleeps forever in one-hour steps, so the process ends only when something kills it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Starts a copy of this program that only sleeps (see FAKE_PROGRAM_SLEEP in wmain); its id.
DWORD StartSleeper() {
  wchar_t self[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  // The path is quoted so that a folder name with spaces stays one argument. CreateProcessW may
  // write into the command-line buffer, which is why a mutable string is passed.
  std::wstring line = L"\"" + std::wstring(self) + L"\"";
  // The variable is set only around CreateProcessW: the child inherits it and sleeps, and clearing
  // it afterwards leaves this process and its later children unaffected.
  SetEnvironmentVariableW(L"FAKE_PROGRAM_SLEEP", L"1");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL ok =
      CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"FAKE_PROGRAM_SLEEP", nullptr);
  if (!ok) return 0;
  // Both handles are closed at once, so callers keep only the process id, and 0 marks a failed
  // start.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// The misbehaving modes; returns when the command should answer normally.
void ApplyMode(const std::string& program, const std::string& route, const std::string& key,
               const std::string& mode_env) {
  // Precedence runs from weakest to strongest: "ok", then the environment variable when it is set
  // and non-empty, then the shared mode file, then "<key>.mode". With FAKE_HUX_MODE=hang and a
  // battery-status.mode holding "fail", `hux battery status` fails at once.
  const char* env = std::getenv(mode_env.c_str());
  std::string mode = env != nullptr && *env != '\0' ? env : "ok";
  if (Has(key + ".mode")) {
    mode = Trimmed(Text(key + ".mode"));
  } else if (Has("mode")) {
    mode = Trimmed(Text("mode"));
  }
  if (mode == "fail") {
    std::fprintf(stderr, "%s: %s: failing as told\n", program.c_str(), route.c_str());
    std::exit(1);
  }
  if (mode == "hang") Hang();
  // hang.pids receives this process's id and the sleeping child's, and then both wait to be
  // killed.
  if (mode == "hang-child") {
    const DWORD child = StartSleeper();
    WriteFile("hang.pids",
              std::to_string(GetCurrentProcessId()) + " " + std::to_string(child) + "\n");
    Hang();
  }
  // The garbage, null and huge modes each print their own output and exit 0 without the command's
  // answer.
  if (mode == "garbage") {
    Print("this is not JSON {\n");
    std::exit(0);
  }
  if (mode == "null") {
    Print("null\n");
    std::exit(0);
  }
  if (mode == "huge") {
    Print(std::string(10485760, 'x') + "\n");
    std::exit(0);
  }
  if (mode == "exit") std::exit(0);
  // Unlike the modes above, "once" and any unknown mode return, and the command then answers
  // normally.
  if (mode == "once") g_once = true;
}

size_t CountLines(const std::string& text) {
  // Counts line feeds only, so a last line that is still being written is not counted. RunWatch
  // therefore prints a line only once its feed is there.
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Lines [from, to) of `text`, each with its line feed.
std::string Lines(const std::string& text, size_t from, size_t to) {
  // Returns lines from index `from` up to but not including `to`: for "a\nb\nc\n", from 1 to 2
  // gives "b\n".
  std::istringstream in(text);
  std::string line, out;
  for (size_t i = 0; i < to && std::getline(in, line); ++i) {
    if (i >= from) out += line + "\n";
  }
  return out;
}

int RunWatch() {
  // Lines already present count as seen, so only lines appended after the start are streamed.
  size_t seen = Has("watch-lines") ? CountLines(Text("watch-lines")) : 0;
  if (!g_dir.empty()) WriteFile("watch.pid", std::to_string(GetCurrentProcessId()) + "\n");
  if (Has("watch-start")) Cat("watch-start");
  // Flushed before the first poll, so a reader sees watch-start as soon as the pid file exists.
  std::fflush(stdout);
  if (g_once) return 0;
  for (;;) {
    if (Has("watch-stop")) return 0;
    if (Has("watch-lines")) {
      const std::string text = Text("watch-lines");
      const size_t total = CountLines(text);
      // A file that shrinks prints nothing, since seen is never lowered, until it grows past the
      // old count.
      if (total > seen) {
        Print(Lines(text, seen, total));
        std::fflush(stdout);
        seen = total;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The value of `--name=value` among the arguments.
bool Flag(const std::vector<std::string>& args, const std::string& name, std::string& value) {
  // The first match wins, and only the joined form counts: --id=7 gives "7", while --id 7 given as
  // two arguments is not found.
  for (const std::string& a : args) {
    if (a.rfind(name + "=", 0) == 0) {
      value = a.substr(name.size() + 1);
      return true;
    }
  }
  return false;
}

int ReadFileOrFail(const std::string& what, const std::string& file) {
  if (Has(file)) {
    Cat(file);
    return 0;
  }
  // The message names `what`. Exit code 1 marks a missing item, as distinct from a usage error,
  // which gets 2.
  std::fprintf(stderr, "hux: no %s\n", what.c_str());
  return 1;
}

int Hux(const std::vector<std::string>& args) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  std::string route;
  // Three-word routes are tried first, then the one-word commands, whose further arguments are
  // operands; for example, `hux open x` has the route "open". Everything else is routed by its
  // first two words.
  const std::string three = arg(0) + " " + arg(1) + " " + arg(2);
  if (three == "network vpn status" || three == "power awake status") {
    route = three;
  } else if (arg(0) == "version" || arg(0) == "open" || arg(0) == "launch" || arg(0) == "notify" ||
             arg(0) == "media" || arg(0).empty()) {
    route = arg(0);
  } else {
    route = arg(0) + " " + arg(1);
  }
  const std::string key = Key(route);
  ApplyMode("hux", route, key, "FAKE_HUX_MODE");
  // A "<key>.out" file overrides every built-in answer below, including the computed ones.
  if (Has(key + ".out")) {
    Cat(key + ".out");
    return 0;
  }
  const size_t argc = args.size();
  // Canned answers for routes that need no arguments or state; an empty text means success with no
  // output.
  static const std::map<std::string, std::string> kFixed = {
      {"battery status", "87% charging, 0:45 until full\n"},
      {"power status", "ac\n"},
      {"system info",
       "os: Windows 11 Pro 23H2\nhost: desk-7\ncpu: AMD Ryzen 7 7840U (16 threads)\n"},
      {"system memory", "total 32.0 GB, used 14.2 GB, available 17.8 GB, swap 2.1 GB\n"},
      {"system load", "cpu 12% busy, load 0.84 0.91 1.02\n"},
      {"system uptime", "up 3 days, 4:12\n"},
      {"system thermal", "nominal, cpu 54 C\n"},
      {"disk list",
       "C:  476 GB total, 301 GB used, 175 GB free\nD:  931 GB total, 12 GB used, 919 GB free\n"},
      {"trash size", "42 items, 1.3 GB\n"},
      {"app list", "Code\nChrome\nTerminal\n"},
      {"file recent", "C:\\Users\\ana\\notes.md\nC:\\Users\\ana\\report.docx\n"},
      {"media now", "Mayanginen Solla Thayanginen - paused\n"},
      {"focus status", "off\n"},
      {"network ports", "7878 veskd\n5432 postgres\n"},
      {"network public-ip", "203.0.113.7\n"},
      {"network vpn status", "no VPN connections\n"},
      {"bluetooth list", "WH-1000XM4 connected\n"},
      {"power awake status", "off\n"},
      {"network status", "wifi 192.168.1.23 HomeNet\n"},
      {"network wifi", "HomeNet\n"},
      {"display list", "0: 2560x1440 at 0,0 (focused)\n"},
      {"display active", "0\n"},
      {"process list", "PID   CPU  NAME\n4120  7.5  chrome.exe\n2210  3.1  Code.exe\n"},
      {"clipboard paste", "copied text\n"},
      {"pkg list", "git 2.43.0\nnode 20.11.0\n"},
      {"service list", "no services\n"},
      {"permission check", "Accessibility granted\nScreen Recording denied\nAutomation n/a\n"},
      {"obs summary", "412 calls today, mostly window list\n"},
      {"font list", "Segoe UI\nConsolas\n"},
      {"version", "hux 0.9.3 (fake)\n"},
      {"process kill", ""},
      {"permission request", ""},
      {"media", ""},
      {"notify", ""},
      {"open", ""},
      {"launch", ""},
      {"draw text", ""},
  };
  if (route == "window list") {
    // Driving JSON is printed as it is; without it, the answer is an empty array.
    Print(Has("windows.json") ? Text("windows.json") : "[]\n");
  } else if (route == "tab list") {
    Print(Has("tabs.json") ? Text("tabs.json") : "[]\n");
  } else if (route == "tab read" || route == "window text") {
    std::string id;
    // A missing --id is a usage error with exit 2, while a missing tab or window file gives exit 1
    // through ReadFileOrFail.
    if (!Flag(args, "--id", id)) {
      std::fprintf(stderr, "hux: %s needs --id\n", route.c_str());
      return 2;
    }
    if (route == "tab read") return ReadFileOrFail("tab with id " + id, "tab-" + id + ".md");
    return ReadFileOrFail("window with id " + id, "window-" + id + ".txt");
  } else if (route == "watch window") {
    return RunWatch();
  } else if (route == "audio volume") {
    // With a value, the call records it in the volume file; without one, it prints the recorded
    // value or 50. A set followed by a get therefore round-trips.
    if (argc >= 3) {
      if (!g_dir.empty()) WriteFile("volume", args[2] + "\n");
    } else {
      Print(Has("volume") ? Text("volume") : "50\n");
    }
  } else if (route == "file search") {
    Print("C:\\Users\\ana\\Documents\\" + (argc >= 3 ? args[2] : std::string("file")) + ".txt\n");
  } else if (route == "process find") {
    Print("4120 " + arg(2) + "\n");
  } else if (route == "appearance dark" || route == "audio mute") {
    // With an operand, these act as setters and print nothing.
    if (argc < 3) Print(route == "audio mute" ? "off\n" : "on\n");
  } else if (route == "display brightness") {
    if (argc < 3) Print("70\n");
  } else if (auto it = kFixed.find(route); it != kFixed.end()) {
    Print(it->second);
  } else {
    // Unknown routes echo the whole command line to stderr and exit with 2.
    std::string all;
    for (size_t i = 0; i < argc; ++i) all += (i > 0 ? " " : "") + args[i];
    std::fprintf(stderr, "hux: unknown command: %s\n", all.c_str());
    return 2;
  }
  return 0;
}

int Zum(const std::vector<std::string>& args) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  // Routes here are the first word only.
  const std::string route = arg(0);
  const std::string key = Key(route);
  ApplyMode("zum", route, key, "FAKE_ZUM_MODE");
  if (route == "call") {
    // A body given as --body-file - is read from standard input and saved before the .out
    // override, so an overridden call still records it. Modes that exit in ApplyMode leave the
    // body unread.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i - 1] == "--body-file" && args[i] == "-") {
        std::string body((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
        if (!g_dir.empty()) WriteFile("body", body);
      }
    }
  }
  if (Has(key + ".out")) {
    Cat(key + ".out");
    return 0;
  }
  if (route == "find") {
    if (Has("find.json")) {
      Cat("find.json");
      return 0;
    }
    Print(
        R"({"hits":[{"source":"gmail","when":"2026-01-05T09:30:00Z","who":"Ana Ruiz <ana@example.com>","where":"Invoice 2026-001","text":"Please find the January invoice attached.","ref":"gmail:18c2f0a1b2"},{"source":"gmail","when":"2026-01-04T17:02:11Z","who":"GitHub <noreply@github.com>","where":"[tarnwick/vesk] CI failed on main","text":"The build job failed after 3m12s.","ref":"gmail:18c2e9d7c4"}]})"
        "\n");
  } else if (route == "call") {
    if (Has("call.json")) {
      Cat("call.json");
      return 0;
    }
    // The fourth argument is the request path: a calendar path gets an event list, and anything
    // else gets a generic success object.
    if (arg(3).find("calendar/v3/") != std::string::npos) {
      Print(
          R"({"kind":"calendar#events","items":[{"id":"evt1","summary":"Team sync","htmlLink":"https://www.google.com/calendar/event?eid=ZXZ0MQ","organizer":{"email":"lead@example.com"},"start":{"dateTime":"2026-01-05T10:00:00+01:00"}},{"id":"evt2","summary":"Public holiday","organizer":{"email":"me@example.com"},"start":{"date":"2026-01-06"}}]})"
          "\n");
    } else {
      Print("{\"id\":\"fake-1\",\"status\":\"ok\"}\n");
    }
  } else if (route == "accounts") {
    if (Has("accounts.txt")) {
      Cat("accounts.txt");
      return 0;
    }
    Print(
        "HANDLE            STATE\ngoogle:halvane    ok\nms:work           expired\n"
        "whatsapp:biz      wacli  ok\nwhatsapp:biz      ok\ngithub:tarnwick   ok\n");
  } else if (route == "with") {
    // Needs "--" as the third argument and a program after it; for example, `zum with work -- git
    // status` prints "git status (as work): done".
    if (arg(2) != "--" || args.size() < 4) {
      std::fprintf(stderr, "zum: usage: zum with <account> -- <program> [args...]\n");
      return 2;
    }
    std::string rest;
    for (size_t i = 3; i < args.size(); ++i) rest += (i > 3 ? " " : "") + args[i];
    Print(rest + " (as " + arg(1) + "): done\n");
  } else if (route == "contacts") {
    Print("Ana Ruiz <ana@example.com>\nBo Lind <bo@example.com>\n");
  } else if (route == "doctor") {
    Print("all checks passed\n");
  } else if (route == "version") {
    Print("zum 1.4.0 (fake)\n");
  } else {
    std::fprintf(stderr, "zum: unknown command: %s\n", route.c_str());
    return 2;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The coding agents: tests/fakes/agent (one run per turn), tests/fakes/claude (stream JSON on
// standard input and output) and tests/fakes/codex (the app server's JSON-RPC lines).

// Adds one to the number in the driving file `file`; the new number.
int Count(const std::string& file) {
  // A missing or non-numeric file reads as 0 through atoi, so the first call returns 1 and writes
  // "1\n". The count lives in the folder, so it carries across runs.
  const int n = std::atoi(Text(file).c_str()) + 1;
  WriteFile(file, std::to_string(n) + "\n");
  return n;
}

// The text of the driving file "<base>-<n>", else of "<base>"; nothing when neither exists.
std::optional<std::string> Pick(const std::string& base, int n) {
  // With n = 2, reply-2 wins over reply, so one run can behave differently from the rest.
  if (Has(base + "-" + std::to_string(n))) return Text(base + "-" + std::to_string(n));
  if (Has(base)) return Text(base);
  return std::nullopt;
}

// Strips CR and LF alike, so a driving file saved with either ending prints as exactly one line.
std::string WithoutTrailingLineFeeds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void PrintLine(const std::string& line) {
  // Flushed after each line, so every line leaves the process as soon as it is printed rather than
  // when a buffer fills.
  Print(line + "\n");
  std::fflush(stdout);
}

int Agent(const std::vector<std::string>& args) {
  // Counted before the mode is read, so every run, even an "exit" one, takes the next number and
  // the per-run files stay aligned with the count.
  const int n = Count("count");
  std::string mode = Trimmed(Pick("mode", n).value_or(""));
  if (mode.empty()) mode = "ok";
  if (mode == "exit") return 0;
  // The prompt file is copied as prompt-<n>, and all of standard input is saved as stdin-<n>,
  // before the remaining modes act. Failing and hanging runs therefore still leave their inputs
  // behind.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--prompt-file") WriteFile("prompt-" + std::to_string(n), ReadAll(args[i + 1]));
  }
  WriteFile("stdin-" + std::to_string(n), std::string(std::istreambuf_iterator<char>(std::cin),
                                                      std::istreambuf_iterator<char>()));
  if (mode == "fail") {
    std::fputs("fake agent: quota exceeded\n", stderr);
    return 3;
  }
  if (mode == "silent") return 0;
  if (mode == "hang") Hang();
  if (mode == "hang-child") {
    const DWORD child = StartSleeper();
    WriteFile("hang-" + std::to_string(n) + ".pids",
              std::to_string(GetCurrentProcessId()) + " " + std::to_string(child) + "\n");
    Hang();
  }
  if (mode == "huge") {
    PrintLine(std::string(52428800, 'x'));
    return 0;
  }
  const std::string reply = WithoutTrailingLineFeeds(
      Pick("reply", n)
          .value_or(
              R"(<openai_response>{"role":"assistant","content":"fake agent answer"}</openai_response>)"));
  // With an outfile, the reply goes to the path written in it, and standard output only points
  // there.
  if (Has("outfile")) {
    std::ofstream(WithoutTrailingLineFeeds(Text("outfile")), std::ios::binary) << reply << "\n";
    PrintLine("see the output file");
    return 0;
  }
  PrintLine(reply);
  return 0;
}

int Claude() {
  // Every start appends its pid, so a restart shows up as an extra line in starts.
  WriteFile("starts", std::to_string(GetCurrentProcessId()) + "\n", true);
  if (Trimmed(Text("start.mode")) == "fail") {
    std::fputs("claude: cannot start\n", stderr);
    return 1;
  }
  // Each input line is one turn. The turns counter lives in the folder, so numbering continues
  // across restarts.
  for (std::string line; std::getline(std::cin, line);) {
    WriteFile("input.jsonl", line + "\n", true);
    const int n = Count("turns");
    const std::string turn = "turn-" + std::to_string(n);
    const std::string mode = Has(turn + ".mode") ? Trimmed(Text(turn + ".mode")) : "ok";
    if (mode == "die") {
      std::fputs("claude: lost the connection to the model\n", stderr);
      return 5;
    }
    // The "hang" mode skips the answer but keeps reading, so the next line gets an answer while
    // this turn never does.
    if (mode == "hang") continue;
    PrintLine(R"({"type":"system","subtype":"init","session_id":"fake","tools":[]})");
    // The init line is printed even when turn-<n>.out replaces the rest of the answer.
    if (Has(turn + ".out")) {
      Cat(turn + ".out");
      std::fflush(stdout);
      continue;
    }
    // The inner quotes come already escaped because this text sits inside JSON string values. The
    // turn number and pid show which turn and which process answered.
    const std::string answer =
        R"(<openai_response>{\"role\":\"assistant\",\"content\":\"fake claude answer )" +
        std::to_string(n) + " from " + std::to_string(GetCurrentProcessId()) +
        R"(\"}</openai_response>)";
    PrintLine(
        R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
        answer + R"("}]}})");
    PrintLine(R"({"type":"result","subtype":"success","is_error":false,"result":")" + answer +
              R"("})");
  }
  return 0;
}

// The value of the last member `name` in the JSON line `line`: a number, or a string's text.
std::string Member(const std::string& line, const std::string& name) {
  // The last occurrence wins. The value starts right after the colon, skipping one opening quote,
  // and runs to the next quote, comma or brace. In {"id":3,"method":"initialize"} the id is "3"
  // and the method is "initialize"; a space after the colon would be kept.
  const size_t at = line.rfind("\"" + name + "\":");
  if (at == std::string::npos) return "";
  size_t i = at + name.size() + 3;
  if (i < line.size() && line[i] == '"') ++i;
  const size_t end = line.find_first_of("\",}", i);
  return line.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

int Codex() {
  WriteFile("starts", std::to_string(GetCurrentProcessId()) + "\n", true);
  if (Trimmed(Text("start.mode")) == "fail") {
    std::fputs("codex: cannot start\n", stderr);
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    WriteFile("received.jsonl", line + "\n", true);
    const std::string id = Member(line, "id");
    const std::string method = Member(line, "method");
    // Only initialize, thread/start and turn/start get answers; other methods are recorded and
    // otherwise ignored.
    if (method == "initialize") {
      PrintLine(R"({"id":)" + id + R"(,"result":{"userAgent":"fake-codex/0.0.1"}})");
    } else if (method == "thread/start") {
      // Threads are numbered by their own counter, and the started notification is printed before
      // the response.
      const std::string thread = "thread-" + std::to_string(Count("threads"));
      PrintLine(R"({"method":"thread/started","params":{"thread":{"id":")" + thread + R"("}}})");
      PrintLine(R"({"id":)" + id + R"(,"result":{"thread":{"id":")" + thread +
                R"("},"model":"fake"}})");
    } else if (method == "turn/start") {
      const int n = Count("turns");
      const std::string turn = "turn-" + std::to_string(n);
      const std::string thread = Member(line, "threadId");
      // The response is printed before the mode is checked, so even a dying or hanging turn has
      // been acknowledged.
      PrintLine(R"({"id":)" + id + R"(,"result":{"turn":{"id":")" + turn +
                R"(","status":"inProgress","items":[]}}})");
      const std::string mode = Has(turn + ".mode") ? Trimmed(Text(turn + ".mode")) : "ok";
      if (mode == "die") {
        std::fputs("codex: the model connection broke\n", stderr);
        return 3;
      }
      if (mode == "hang") continue;
      if (Has(turn + ".notes")) {
        std::string notes = Text(turn + ".notes");
        // Every THREAD in the notes becomes the requested threadId. The search resumes after the
        // inserted id, so its text is never replaced again.
        for (size_t at = 0; (at = notes.find("THREAD", at)) != std::string::npos;) {
          notes.replace(at, 6, thread);
          at += thread.size();
        }
        Print(notes);
        std::fflush(stdout);
        continue;
      }
      // The same item appears in item/completed and again inside turn/completed.
      const std::string item =
          R"({"type":"agentMessage","id":"msg-)" + std::to_string(n) +
          R"(","text":"<openai_response>{\"role\":\"assistant\",\"content\":\"fake codex answer )" +
          std::to_string(n) + R"(\"}</openai_response>"})";
      PrintLine(R"({"method":"item/completed","params":{"threadId":")" + thread +
                R"(","turnId":")" + turn + R"(","item":)" + item + "}}");
      PrintLine(R"({"method":"turn/completed","params":{"threadId":")" + thread +
                R"(","turn":{"id":")" + turn + R"(","status":"completed","error":null,"items":[)" +
                item + "]}}}");
    }
  }
  return 0;
}

// An ACP agent (tests/fakes/acp): JSON-RPC lines on standard input, answered from the on-<method>
// scripts of the driving folder with their directives.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Prints the lines of `script`, obeying its directives; returns the lines after an @WAIT@.
std::string RunACPScript(const std::string& script) {
  // Plain lines are printed as they are. @SLEEP takes seconds, fractions allowed; @EXIT flushes
  // output and ends the process with the given code; @CHILD@ writes a sleeper's pid to child.
  // @FILE drops its six-character prefix and the last character, so "@FILE a.json@" prints a.json.
  std::istringstream in(script);
  std::string rest;
  bool waiting = false;
  for (std::string l; std::getline(in, l);) {
    if (waiting) {
      // Everything after @WAIT@ is kept verbatim, directives included, to run when the client's
      // next answer arrives.
      rest += l + "\n";
    } else if (l == "@WAIT@") {
      waiting = true;
    } else if (l.starts_with("@SLEEP ")) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(static_cast<long>(std::atof(l.c_str() + 7) * 1000)));
    } else if (l.starts_with("@EXIT ")) {
      std::fflush(stdout);
      std::exit(std::atoi(l.c_str() + 6));
    } else if (l.starts_with("@FILE ")) {
      Cat(l.substr(6, l.size() - 7));
      std::fflush(stdout);
    } else if (l == "@CHILD@") {
      WriteFile("child", std::to_string(StartSleeper()) + "\n");
    } else {
      PrintLine(l);
    }
  }
  return rest;
}

int Acp() {
  WriteFile("pid", std::to_string(GetCurrentProcessId()) + "\n");
  // The id must directly follow the jsonrpc member. The method may come later, but no '{' may
  // precede it, so a method member nested in params is not taken.
  const std::regex id_re(R"(^\{"jsonrpc":"2\.0","id":([0-9]+),)");
  const std::regex method_re(R"re(^\{"jsonrpc":"2\.0",[^{]*"method":"([^"]*)")re");
  std::string prompt_id = "0";
  std::string pending;
  for (std::string line; std::getline(std::cin, line);) {
    WriteFile("received", line + "\n", true);
    std::smatch m;
    const std::string id = std::regex_search(line, m, id_re) ? m[1].str() : "";
    const std::string method = std::regex_search(line, m, method_re) ? m[1].str() : "";
    // A line with no method is the client's answer to a request, and it releases whatever an
    // earlier script left after @WAIT@. Swapping first clears pending, so a released script
    // without its own @WAIT@ leaves nothing waiting.
    if (method.empty()) {
      std::string next;
      next.swap(pending);
      if (!next.empty()) pending = RunACPScript(next);
      continue;
    }
    if (method == "session/prompt") prompt_id = id;
    // For example, session/prompt gives on-session-prompt. In the script, @ID@ becomes this
    // request's id and @PROMPT_ID@ the last prompt's id. The script's leftover lines replace any
    // pending ones.
    std::string script = "on-" + method;
    for (char& c : script) c = c == '/' ? '-' : c;
    if (Has(script)) {
      pending =
          RunACPScript(Replaced(Replaced(Text(script), "@ID@", id), "@PROMPT_ID@", prompt_id));
      continue;
    }
    // Without a script, only these four methods are answered, and any other request gets no reply.
    const std::string head = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)";
    if (method == "initialize") PrintLine(head + R"({"protocolVersion":1}})");
    if (method == "session/new") PrintLine(head + R"({"sessionId":"s-1"}})");
    if (method == "session/set_mode") PrintLine(head + "{}}");
    if (method == "session/prompt") PrintLine(head + R"({"stopReason":"end_turn"}})");
  }
  return 0;
}

// An MCP server (tests/fakes/mcp-server): JSON-RPC lines on standard input, answered as the
// mode in the first argument says.
std::string McpToolsList(const std::string& mode) {
  // Lists four tools by default, while "many" lists 2000 tools named t0 to t1999.
  if (mode != "many") {
    return R"({"tools":[{"name":"echo","description":"Echoes.","inputSchema":{"type":"object","properties":{"message":{"type":"string"}},"required":["message"]}},{"name":"read.file","inputSchema":{"type":"object"}},{"name":"a","inputSchema":{"type":"object"}},{"name":"b","inputSchema":{"type":"object"}}]})";
  }
  std::string list = R"({"tools":[)";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) list += ',';
    list += R"({"name":"t)" + std::to_string(i) + R"(","inputSchema":{"type":"object"}})";
  }
  return list + "]}";
}

int McpServer(const std::vector<std::string>& args) {
  // The mode comes from the first argument and is "ok" when that is absent or empty. The exit,
  // slow, pid and helper modes act once before any input is read, with the second argument giving
  // a number of seconds or a file path.
  const std::string mode = !args.empty() && !args[0].empty() ? args[0] : "ok";
  if (mode == "exit") {
    std::fputs("mcp-server: cannot start\n", stderr);
    return 3;
  }
  if (mode == "slow") {
    const double seconds = args.size() > 1 && !args[1].empty() ? std::atof(args[1].c_str()) : 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  }
  if (mode == "pid") {
    std::ofstream(args.size() > 1 ? args[1] : std::string(), std::ios::binary)
        << GetCurrentProcessId() << "\n";
  }
  if (mode == "helper") {
    const DWORD helper = StartSleeper();
    std::ofstream(args.size() > 1 ? args[1] : std::string(), std::ios::binary) << helper << "\n";
  }
  // The last "id" number, the method when it comes first, and the last tool name and message.
  const std::regex id_re(R"re(^.*"id":([0-9]+))re");
  // A method counts only when it comes right after the jsonrpc member, or after an id member that
  // follows it. The greedy ".*" in the other patterns makes the last id, name and message on the
  // line win.
  const std::regex method_re(R"re(^[^"]*"jsonrpc":"2\.0",("id":[0-9]*,)?"method":"([^"]*)")re");
  const std::regex name_re(R"re(^.*"name":"([^"]*)")re");
  const std::regex message_re(R"re(^.*"message":"([^"]*)")re");
  auto match = [](const std::string& line, const std::regex& re, size_t group) {
    std::smatch m;
    return std::regex_search(line, m, re) ? m[group].str() : std::string();
  };
  for (std::string line; std::getline(std::cin, line);) {
    const std::string id = match(line, id_re, 1);
    const std::string method = match(line, method_re, 2);
    // Lines lacking an id or a method, such as notifications, are skipped, and the silent mode
    // skips everything.
    if (id.empty() || method.empty() || mode == "silent") continue;
    if (mode == "garbage") {
      PrintLine("this is not JSON");
      continue;
    }
    const std::string head = R"({"jsonrpc":"2.0","id":)" + id;
    if (method == "initialize" && mode == "huge") {
      // The padding is written without a line feed and then closed by PrintLine, so the answer is
      // one long line that is flushed once it is complete.
      Print(head + R"(,"result":{"padding":")" + std::string(20000000, 'x'));
      PrintLine(R"("}})");
    } else if (method == "initialize") {
      PrintLine(
          head +
          R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"fake","version":"1"}}})");
    } else if (method == "tools/list") {
      PrintLine(head + R"(,"result":)" + McpToolsList(mode) + "}");
    } else if (method == "tools/call") {
      const std::string name = match(line, name_re, 1);
      // The echo tool returns its message, and any other tool reports its own name.
      const std::string text =
          name == "echo" ? "echo: " + match(line, message_re, 1) : "called " + name;
      PrintLine(head + R"(,"result":{"content":[{"type":"text","text":")" + text + R"("}]}})");
    } else {
      // Every other method gets the JSON-RPC method-not-found error.
      PrintLine(head + R"(,"error":{"code":-32601,"message":"Method not found"}})");
    }
  }
  return 0;
}

std::string Narrow(const std::wstring& w) {
  // Empty input returns before the size query. The first call measures the UTF-8 length, and the
  // second fills the string.
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Bytes as they are: no carriage returns added to line feeds.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  wchar_t self[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  const fs::path exe(self);
  // The role is the file's lower-case stem, so "Hux.EXE" becomes "hux".
  std::string name = exe.stem().string();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Checked before any driving folder is read, so the sleeper child neither logs a call nor
  // touches any files.
  if (const char* sleep = std::getenv("FAKE_PROGRAM_SLEEP"); sleep != nullptr && *sleep != '\0') {
    Hang();  // the child of a hang-child mode
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
  // The MCP server has no driving folder and records no calls.
  if (name == "mcp-server") return McpServer(args);
  const bool known =
      name == "zum" || name == "agent" || name == "claude" || name == "codex" || name == "acp";
  // For example, agent reads FAKE_AGENT_DIR, while hux and any unknown name read FAKE_HUX_DIR.
  std::string env_name = "FAKE_" + (known ? name : std::string("hux")) + "_DIR";
  for (char& c : env_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (const char* dir = std::getenv(env_name.c_str()); dir != nullptr && *dir != '\0') {
    g_dir = dir;
  } else {
    // Without the variable, hux.exe looks for hux.dir beside it and uses that file's contents,
    // with trailing line ends removed, as the folder.
    fs::path beside = exe;
    beside.replace_extension(".dir");
    if (fs::is_regular_file(beside)) {
      g_dir = ReadAll(beside);
      while (!g_dir.empty() && (g_dir.back() == '\n' || g_dir.back() == '\r')) g_dir.pop_back();
    }
  }
  // Logged once the folder is known, so calls from every role except mcp-server and the sleeper
  // land in calls.jsonl.
  LogCall(args);
  int rc = 0;
  if (name == "zum") {
    rc = Zum(args);
  } else if (name == "agent") {
    rc = Agent(args);
  } else if (name == "claude") {
    rc = Claude();
  } else if (name == "codex") {
    rc = Codex();
  } else if (name == "acp") {
    rc = Acp();
  } else {
    rc = Hux(args);
  }
  std::fflush(stdout);
  return rc;
}
