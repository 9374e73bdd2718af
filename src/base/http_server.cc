#include "base/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace base::http {
namespace {

namespace beast_http = boost::beast::http;
using SteadyTime = std::chrono::steady_clock::time_point;

// Body bytes gathered before they are sent without a flush.
constexpr size_t kWriteBuffer = 4096;
// Body bytes looked at to guess a missing Content-Type.
constexpr size_t kSniffBytes = 512;

// The C library's text for `err` in the lower case Go uses ("address already in use").
std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);  // GNU variant: returns the text
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (and '+' as a blank when asked); nothing for a malformed escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_blank) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigit(s[i + 1]);
    int lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The parts of a request target.
struct Target {
  std::string raw_path;  // as sent, starting with '/'
  std::string path;      // decoded
  std::string raw_query;
};

// Splits an origin-form ("/a?b") or absolute-form ("http://host/a?b") target; nothing when it
// is neither or its path has a bad escape.
std::optional<Target> ParseTarget(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      size_t path_at = rest.find_first_of("/?");
      if (path_at == std::string_view::npos) return Target{"/", "/", ""};
      target = rest.substr(path_at);
      if (target.front() == '?') return Target{"/", "/", std::string(target.substr(1))};
      break;
    }
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  if (size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  Target t;
  size_t q = target.find('?');
  t.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.raw_query = std::string(target.substr(q + 1));
  auto path = Unescape(t.raw_path, false);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
           utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
           utc.tm_sec);
  return buf;
}

// A Content-Type for a body whose handler named none: HTML, plain text or bytes.
std::string_view SniffContentType(std::string_view data) {
  size_t start = data.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos) {
    std::string_view head = data.substr(start, 16);
    for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"}) {
      if (head.size() >= tag.size() && EqualFold(head.substr(0, tag.size()), tag)) {
        return "text/html; charset=utf-8";
      }
    }
  }
  for (char c : data.substr(0, kSniffBytes)) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// A header value with line breaks turned into blanks, so a handler cannot split the response.
std::string SafeValue(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::optional<uint64_t> ParseLength(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

using RequestParser = beast_http::request_parser<beast_http::string_body>;

// What one pass of the parser made of the pending input.
struct Parsed {
  int refuse = 0;          // the status that refuses the request, or 0 while it reads well
  bool need_more = false;  // the parser waits for more bytes
  size_t used = 0;         // bytes taken from the input
};

// Hands `inbuf` to `parser` and drops the bytes it took.
//
// Beast reports malformed input as error codes, but throws std::length_error for a field name
// or value of 64 KiB or more (its own storage limit, well below our header limit) and
// std::bad_alloc when memory runs out. Neither may leave the connection's thread: a field too
// long refuses the request with 431, anything else with 400.
Parsed PutInput(RequestParser& parser, std::string& inbuf) noexcept {
  Parsed out;
  boost::beast::error_code ec;
  try {
    out.used = parser.put(boost::asio::const_buffer(inbuf.data(), inbuf.size()), ec);
  } catch (const std::length_error&) {
    out.refuse = 431;
    return out;
  } catch (...) {
    out.refuse = 400;
    return out;
  }
  inbuf.erase(0, out.used);
  if (ec == beast_http::error::need_more) {
    out.need_more = true;
  } else if (ec == beast_http::error::body_limit) {
    out.refuse = 413;
  } else if (ec == beast_http::error::header_limit) {
    out.refuse = 431;
  } else if (ec) {
    out.refuse = 400;
  }
  return out;
}

std::string StatusLine(int status) {
  std::string_view text = StatusText(status);
  if (status == 431) text = "Request Header Fields Too Large";
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  if (text.empty()) {
    line += "status code " + std::to_string(status);
  } else {
    line += text;
  }
  return line + "\r\n";
}

// ---- Socket input and output -------------------------------------------------------------

// Waits until `fd` is ready for `events`: 1 when ready (or hung up), 0 past `deadline`, -1 on
// a poll failure.
int WaitFd(int fd, short events, SteadyTime deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    int timeout =
        static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
    int r = poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) return r < 0 ? -1 : 1;
  }
}

enum class ReadResult { kData, kEof, kTimeout, kError };

// Appends what the socket has to `buf`, waiting for data until `deadline`.
ReadResult ReadSome(int fd, std::string& buf, SteadyTime deadline) {
  char chunk[16384];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return ReadResult::kData;
    }
    if (n == 0) return ReadResult::kEof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadResult::kError;
    int w = WaitFd(fd, POLLIN, deadline);
    if (w == 0) return ReadResult::kTimeout;
    if (w < 0) return ReadResult::kError;
  }
}

// Sends every byte of `iov`; each wait for room in the socket may last `stall_limit`.
Result<void> SendAll(int fd, std::vector<iovec> iov, std::chrono::milliseconds stall_limit) {
  size_t at = 0;
  while (at < iov.size()) {
    if (iov[at].iov_len == 0) {
      ++at;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = &iov[at];
    msg.msg_iovlen = iov.size() - at;
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Error("http: write response: " + ErrnoText(errno));
      }
      int w = WaitFd(fd, POLLOUT, std::chrono::steady_clock::now() + stall_limit);
      if (w == 0) return Error("http: write response: i/o timeout");
      if (w < 0) return Error("http: write response: " + ErrnoText(errno));
      continue;
    }
    auto sent = static_cast<size_t>(n);
    while (sent > 0 && at < iov.size()) {
      size_t take = std::min(sent, iov[at].iov_len);
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + take;
      iov[at].iov_len -= take;
      sent -= take;
      if (iov[at].iov_len == 0) ++at;
    }
  }
  return Ok();
}

iovec View(std::string_view s) { return iovec{const_cast<char*>(s.data()), s.size()}; }

std::string FormatAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "@";
}

// A complete response for a request that never reached a handler; the connection closes.
std::string PlainResponse(int status, std::string_view body) {
  std::string out = StatusLine(status);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// ---- Hang-up watching ----------------------------------------------------------------------

// Cancels request contexts when their clients hang up: one epoll thread watches the socket of
// every request whose handler is running.
//
// Thread safety: every method may be called from any thread; `mu_` guards the table of watches
// and the epoll registrations, so an event for a watch already removed is ignored.
class HangupWatcher {
 public:
  ~HangupWatcher() { Stop(); }

  // Starts the watching thread unless it runs. Without it, nothing is watched.
  void Start() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    evfd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epfd_ < 0 || evfd_ < 0 || epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev) != 0) {
      CloseFdsLocked();
      return;
    }
    stop_ = false;
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      CloseFdsLocked();  // no thread to be had: requests are served without hang-up watching
    }
  }

  // Ends the watching thread and drops every watch.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) return;
      stop_ = true;
      uint64_t one = 1;
      (void)!write(evfd_, &one, sizeof one);
      thread = std::move(thread_);
    }
    thread.join();
    std::lock_guard lock(mu_);
    watches_.clear();
    CloseFdsLocked();
  }

  // Calls `cancel` once when the peer of `fd` hangs up, until `Unwatch(fd, id)`.
  void Watch(int fd, uint64_t id, CancelFunc cancel) {
    std::lock_guard lock(mu_);
    if (epfd_ < 0) return;
    auto it = watches_.emplace(id, std::move(cancel)).first;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;  // hang-ups and errors only, not arriving data
    ev.data.u64 = id;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) watches_.erase(it);
  }

  void Unwatch(int fd, uint64_t id) {
    std::lock_guard lock(mu_);
    if (watches_.erase(id) == 0) return;
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  void Loop() {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epfd_, events, 64, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        CancelFunc cancel;
        {
          std::lock_guard lock(mu_);
          if (events[i].data.u64 == 0) {
            if (stop_) return;
            continue;
          }
          auto it = watches_.find(events[i].data.u64);
          if (it == watches_.end()) continue;
          cancel = it->second;  // the entry stays until Unwatch removes the registration
        }
        cancel();
      }
    }
  }

  void CloseFdsLocked() {
    if (epfd_ >= 0) close(epfd_);
    if (evfd_ >= 0) close(evfd_);
    epfd_ = -1;
    evfd_ = -1;
  }

  std::mutex mu_;
  int epfd_ = -1;
  int evfd_ = -1;
  bool stop_ = false;
  std::thread thread_;
  std::map<uint64_t, CancelFunc> watches_;
};

// ---- Response writing ----------------------------------------------------------------------

// The writer of one response on a connection: buffers the body, chooses the framing when the
// header goes out (Content-Length, chunked, or until close), and records whether the connection
// can serve another request.
//
// Thread safety: every public method takes `mu_`.
class ConnWriter final : public ResponseWriter {
 public:
  struct Setup {
    int fd = -1;
    std::chrono::milliseconds write_timeout{};
    bool head = false;       // a HEAD request: no body goes out
    unsigned version = 11;   // 10 or 11
    bool keep_alive = true;  // what the request allows
    const std::atomic<bool>* shutting_down = nullptr;
  };

  explicit ConnWriter(Setup setup) : s_(setup) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    WriteHeaderLocked(status);
  }

  Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (failed_) return *failed_;
    if (status_ == 0) WriteHeaderLocked(200);
    if (!BodyAllowed(status_)) {
      return Error("http: request method or response status code does not allow body");
    }
    if (data.empty()) return Ok();
    if (declared_ && written_ + data.size() > *declared_) {
      return Error("http: wrote more than the declared Content-Length");
    }
    written_ += data.size();
    if (s_.head) {
      // Nothing is sent, but the Content-Type is guessed as it would be for GET.
      sniff_.append(data.substr(0, kSniffBytes - std::min(sniff_.size(), kSniffBytes)));
      return Ok();
    }
    if (buf_.size() + data.size() <= kWriteBuffer) {
      buf_.append(data);
      return Ok();
    }
    return Push(data, false);
  }

  Result<void> Flush() override {
    std::lock_guard lock(mu_);
    if (failed_) return *failed_;
    if (status_ == 0) WriteHeaderLocked(200);
    return Push({}, false);
  }

  // Completes the response once the handler has returned; true when the connection may serve
  // another request.
  bool Finish() {
    std::lock_guard lock(mu_);
    if (status_ == 0) WriteHeaderLocked(200);
    if (!failed_) (void)Push({}, true);
    if (declared_ && written_ < *declared_ && BodyAllowed(status_) && !s_.head) close_ = true;
    return !close_ && !failed_;
  }

  // After a handler failed: a 500 answer when nothing was sent yet; the connection closes.
  void Abort() {
    std::lock_guard lock(mu_);
    close_ = true;
    if (committed_ || failed_) return;
    std::string out = PlainResponse(500, "500 Internal Server Error");
    (void)SendAll(s_.fd, {View(out)}, s_.write_timeout);
    committed_ = true;
  }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  void WriteHeaderLocked(int status) {
    if (status_ != 0) return;
    status_ = (status < 100 || status > 999) ? 500 : status;
    sent_header_ = header_;
    if (auto cl = sent_header_.Get("Content-Length")) {
      declared_ = ParseLength(*cl);
      if (!declared_) sent_header_.Remove("Content-Length");
    }
  }

  // Sends the header (once), the buffered bytes and `extra`; with `final`, ends the body.
  Result<void> Push(std::string_view extra, bool final) {
    std::string head;
    if (!committed_) {
      head = BuildHead(extra, final);
      committed_ = true;
    }
    bool chunked = framing_ == Framing::kChunked;
    size_t payload = buf_.size() + extra.size();
    std::string chunk_size;
    std::vector<iovec> iov;
    iov.push_back(View(head));
    if (chunked && payload > 0) {
      char hex[32];
      snprintf(hex, sizeof hex, "%zx\r\n", payload);
      chunk_size = hex;
      iov.push_back(View(chunk_size));
    }
    iov.push_back(View(buf_));
    iov.push_back(View(extra));
    if (chunked && payload > 0) iov.push_back(View("\r\n"));
    if (chunked && final) iov.push_back(View("0\r\n\r\n"));
    auto sent = SendAll(s_.fd, std::move(iov), s_.write_timeout);
    buf_.clear();
    if (!sent.ok()) {
      failed_ = sent.error();
      close_ = true;
    }
    return sent;
  }

  std::string BuildHead(std::string_view extra, bool final) {
    Headers h = sent_header_;
    h.Remove("Transfer-Encoding");
    size_t body_len = buf_.size() + extra.size();
    if (!BodyAllowed(status_)) {
      h.Remove("Content-Length");
      framing_ = Framing::kNone;
    } else if (s_.head) {
      framing_ = Framing::kNone;
      if (!declared_ && final && written_ > 0) h.Set("Content-Length", std::to_string(written_));
    } else if (declared_) {
      framing_ = Framing::kLength;
    } else if (final) {
      h.Set("Content-Length", std::to_string(body_len));
      framing_ = Framing::kLength;
    } else if (s_.version >= 11) {
      h.Set("Transfer-Encoding", "chunked");
      framing_ = Framing::kChunked;
    } else {
      framing_ = Framing::kUntilClose;
      close_ = true;
    }
    if (!s_.keep_alive || s_.shutting_down->load() || EqualFold(h.GetOr("Connection"), "close")) {
      close_ = true;
    }
    if (close_) {
      h.Set("Connection", "close");
    } else if (s_.version == 10) {
      h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Set("Date", HttpDate());
    std::string_view sample = s_.head ? std::string_view(sniff_) : buf_.empty() ? extra : buf_;
    if (BodyAllowed(status_) && !sample.empty() && !h.Has("Content-Type")) {
      h.Set("Content-Type", SniffContentType(sample));
    }
    std::string out = StatusLine(status_);
    for (const auto& [name, value] : h.Fields()) {
      if (!IsToken(name)) continue;
      out += name;
      out += ": ";
      out += SafeValue(value);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  const Setup s_;
  std::mutex mu_;
  Headers header_;
  Headers sent_header_;
  int status_ = 0;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string buf_;
  std::string sniff_;  // the first bytes of a HEAD answer's body, never sent
  bool committed_ = false;
  Framing framing_ = Framing::kNone;
  bool close_ = false;
  std::optional<Error> failed_;
};

// ---- Routing -------------------------------------------------------------------------------

struct Segment {
  bool param = false;
  std::string text;  // the literal (decoded), or the parameter's name
};

struct Route {
  std::string pattern;
  std::string method;  // "" for every method
  std::vector<Segment> segments;
  bool subtree = false;   // matches any rest after the segments
  std::string rest_name;  // "{name...}" captures the rest
  Handler handler;
};

[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  fprintf(stderr, "http: router: pattern \"%.*s\": %.*s\n", static_cast<int>(pattern.size()),
          pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

// The parameter name of "{name}" / "{name...}", or nothing for a literal segment.
std::optional<std::string_view> ParamName(std::string_view piece, std::string_view pattern) {
  if (piece.find_first_of("{}") == std::string_view::npos) return std::nullopt;
  if (piece.size() < 3 || piece.front() != '{' || piece.back() != '}') {
    BadPattern(pattern, "a wildcard must be a whole segment");
  }
  std::string_view name = piece.substr(1, piece.size() - 2);
  if (name.find_first_of("{}/") != std::string_view::npos) BadPattern(pattern, "bad wildcard");
  return name;
}

Route ParseRoute(std::string_view pattern) {
  Route r;
  r.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (size_t sp = pattern.find_first_of(" \t"); sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp);
    path.remove_prefix(std::min(path.find_first_not_of(" \t"), path.size()));
    if (!IsToken(r.method)) BadPattern(pattern, "bad method");
  }
  if (path.empty() || path.front() != '/') BadPattern(pattern, "the path must start with '/'");
  std::vector<std::string_view> pieces = Split(path.substr(1), '/');
  if (pieces.back().empty()) {
    r.subtree = true;  // "/" or a trailing slash
    pieces.pop_back();
  }
  std::set<std::string_view> names;
  for (size_t i = 0; i < pieces.size(); ++i) {
    bool last = i + 1 == pieces.size();
    std::string_view piece = pieces[i];
    if (piece == "{$}") {
      if (!last || r.subtree) BadPattern(pattern, "{$} must end the pattern");
      r.segments.push_back(Segment{false, ""});
      continue;
    }
    if (piece.empty()) BadPattern(pattern, "empty segment");
    auto name = ParamName(piece, pattern);
    if (!name) {
      auto literal = Unescape(piece, false);
      if (!literal) BadPattern(pattern, "bad escape");
      r.segments.push_back(Segment{false, std::move(*literal)});
      continue;
    }
    bool rest = name->size() > 3 && name->ends_with("...");
    if (rest) name = name->substr(0, name->size() - 3);
    if (name->empty() || !names.insert(*name).second) BadPattern(pattern, "bad wildcard name");
    if (rest) {
      if (!last || r.subtree) BadPattern(pattern, "{name...} must end the pattern");
      r.subtree = true;
      r.rest_name = std::string(*name);
      continue;
    }
    r.segments.push_back(Segment{true, std::string(*name)});
  }
  return r;
}

// The %XX-decoded segments of a raw path ("/a/b/" gives "a", "b", ""), or nothing for a bad
// escape.
std::optional<std::vector<std::string>> PathSegments(std::string_view raw_path) {
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view piece : Split(raw_path.substr(1), '/')) {
    auto seg = Unescape(piece, false);
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
  }
  return out;
}

bool MatchPath(const Route& r, const std::vector<std::string>& segs,
               std::vector<std::pair<std::string, std::string>>* values) {
  size_t n = r.segments.size();
  if (r.subtree ? segs.size() < n + 1 : segs.size() != n) return false;
  values->clear();
  for (size_t i = 0; i < n; ++i) {
    const Segment& s = r.segments[i];
    if (s.param) {
      if (segs[i].empty()) return false;
      values->emplace_back(s.text, segs[i]);
    } else if (s.text != segs[i]) {
      return false;
    }
  }
  if (!r.rest_name.empty()) {
    std::string rest;
    for (size_t i = n; i < segs.size(); ++i) {
      if (i > n) rest += '/';
      rest += segs[i];
    }
    values->emplace_back(r.rest_name, std::move(rest));
  }
  return true;
}

bool MethodMatches(const std::string& route_method, const std::string& method) {
  return route_method.empty() || route_method == method ||
         (route_method == "GET" && method == "HEAD");
}

// True when `a` should win over `b` for a request with `method` that both match.
bool MoreSpecific(const Route& a, const Route& b, const std::string& method) {
  size_t common = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < common; ++i) {
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  if (a.subtree != b.subtree) return !a.subtree;
  if (a.method.empty() != b.method.empty()) return !a.method.empty();
  return a.method == method && b.method != method;
}

bool SameShape(const Route& a, const Route& b) {
  if (a.method != b.method || a.subtree != b.subtree || a.segments.size() != b.segments.size()) {
    return false;
  }
  for (size_t i = 0; i < a.segments.size(); ++i) {
    const Segment& x = a.segments[i];
    const Segment& y = b.segments[i];
    if (x.param != y.param || (!x.param && x.text != y.text)) return false;
  }
  return true;
}

}  // namespace

// ---- Queries and requests ------------------------------------------------------------------

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return "";
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::vector<std::string> QueryValues::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

void QueryValues::Add(std::string_view key, std::string_view value) {
  pairs_.emplace_back(std::string(key), std::string(value));
}

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues out;
  for (std::string_view pair : Split(raw_query, '&')) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (key && value) out.Add(*key, *value);
  }
  return out;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return "";
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Remove("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

// ---- Router --------------------------------------------------------------------------------

struct Router::Impl {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<const Route>> routes;
};

Router::Router() : impl_(std::make_shared<Impl>()) {}

void Router::Handle(std::string_view pattern, Handler handler) {
  auto route = std::make_shared<Route>(ParseRoute(pattern));
  route->handler = std::move(handler);
  if (!route->handler) BadPattern(pattern, "no handler");
  std::unique_lock lock(impl_->mu);
  for (const auto& r : impl_->routes) {
    if (SameShape(*r, *route))
      BadPattern(pattern, "registered twice (also as \"" + r->pattern + "\")");
  }
  impl_->routes.push_back(std::move(route));
}

void Router::operator()(ResponseWriter& w, Request& r) const {
  std::optional<Target> target = r.target.empty() ? std::nullopt : ParseTarget(r.target);
  auto segs = PathSegments(target ? target->raw_path : r.path);
  if (!segs) {
    WriteError(w, 404, "404 page not found");
    return;
  }
  std::shared_ptr<const Route> best;
  std::vector<std::pair<std::string, std::string>> best_values;
  std::vector<std::pair<std::string, std::string>> values;
  std::set<std::string> allowed;
  {
    std::shared_lock lock(impl_->mu);
    for (const auto& route : impl_->routes) {
      if (!MatchPath(*route, *segs, &values)) continue;
      if (!MethodMatches(route->method, r.method)) {
        allowed.insert(route->method);
        if (route->method == "GET") allowed.insert("HEAD");
        continue;
      }
      if (!best || MoreSpecific(*route, *best, r.method)) {
        best = route;
        best_values = values;
      }
    }
  }
  if (best) {
    r.pattern = best->pattern;
    r.path_values = std::move(best_values);
    best->handler(w, r);
    return;
  }
  if (allowed.empty()) {
    WriteError(w, 404, "404 page not found");
    return;
  }
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  w.Header().Set("Allow", allow);
  WriteError(w, 405, "Method Not Allowed");
}

// ---- Recorder ------------------------------------------------------------------------------

void ResponseRecorder::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  if (status_ != 0) return;
  status_ = status;
  sent_header_ = header_;
}

Result<void> ResponseRecorder::Write(std::string_view data) {
  WriteHeader(200);
  std::lock_guard lock(mu_);
  body_.append(data);
  return Ok();
}

Result<void> ResponseRecorder::Flush() {
  WriteHeader(200);
  std::lock_guard lock(mu_);
  ++flushes_;
  return Ok();
}

// ---- Server --------------------------------------------------------------------------------

namespace {

struct Listener {
  int fd = -1;
  std::string name;       // "listen unix /x.sock", for errors
  std::string unix_path;  // removed on close when it is still our socket
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Conn {
  uint64_t id = 0;
  int fd = -1;
  std::string remote;
  bool idle = true;     // waiting for a request; shut at once by Shutdown
  bool closed = false;  // fd closed by the connection's thread
  std::thread thread;
};

}  // namespace

// Thread safety: `mu` guards the listeners, the connection table, the finished threads and the
// state flags; `cv` signals changes to them. `close_mu` serialises Close and Start. Handlers run
// without any lock held.
struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    base_ctx = ctx;
    base_cancel = cancel;
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~Impl() {
    if (wake_fd >= 0) close(wake_fd);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  Result<void> BeginServing();
  std::optional<Error> AcceptLoop();
  Result<void> RunServing(const Context& ctx);
  void Accept(Listener& l, std::optional<Error>* failure, bool* back_off);
  void StartConn(int fd, std::string remote);
  void ServeConn(const std::shared_ptr<Conn>& c);
  void ServeRequests(Conn& c);
  bool ServeOne(Conn& c, std::string& inbuf);
  void Refuse(Conn& c, int status, std::string_view why);
  bool RunHandler(Conn& c, Request& r, unsigned version, bool keep_alive);
  void CloseListenersLocked();
  void Close();
  Result<void> Shutdown(const Context& ctx);

  const Handler handler;
  const ServerOptions opts;
  Context base_ctx = Context::Background();  // ends on Close; parent of request contexts
  CancelFunc base_cancel;
  HangupWatcher watcher;
  int wake_fd = -1;
  std::atomic<uint64_t> next_request{1};
  std::atomic<bool> shutting_down{false};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Listener> listeners;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::vector<std::thread> finished;
  uint64_t next_conn = 1;
  bool serving = false;
  bool closing = false;
  bool ctx_ended = false;

  std::mutex close_mu;
  std::thread serve_thread;
};

Result<void> Server::Impl::BeginServing() {
  std::lock_guard lock(mu);
  if (wake_fd < 0) return Error("http: serve: " + ErrnoText(EMFILE));
  if (closing) return Error("http: Server closed");
  if (serving) return Error("http: server is already serving");
  if (listeners.empty()) return Error("http: no listener to serve on");
  serving = true;
  ctx_ended = false;
  return Ok();
}

Result<void> Server::Impl::RunServing(const Context& ctx) {
  watcher.Start();
  auto reg = ctx.OnCancel([this] {
    {
      std::lock_guard lock(mu);
      ctx_ended = true;
    }
    Wake();
  });
  std::optional<Error> failure = AcceptLoop();
  reg.Reset();
  bool close_now = false;
  {
    std::lock_guard lock(mu);
    serving = false;
    close_now = ctx_ended;
    cv.notify_all();
  }
  if (close_now) Close();
  if (failure) return *failure;
  return Ok();
}

std::optional<Error> Server::Impl::AcceptLoop() {
  std::optional<Error> last_failure;
  for (;;) {
    std::vector<std::thread> reaped;
    std::vector<pollfd> fds;
    bool stop = false;
    {
      std::lock_guard lock(mu);
      reaped.swap(finished);
      stop = closing || ctx_ended;
      fds.push_back(pollfd{wake_fd, POLLIN, 0});
      for (const Listener& l : listeners) {
        if (l.fd >= 0) fds.push_back(pollfd{l.fd, POLLIN, 0});
      }
    }
    for (auto& t : reaped) t.join();
    if (stop) break;
    if (fds.size() == 1)
      return last_failure ? *last_failure : Error("http: no listener to serve on");
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      return Error("http: serve: " + ErrnoText(errno));
    }
    uint64_t drained = 0;
    if (fds[0].revents != 0) (void)!read(wake_fd, &drained, sizeof drained);
    bool back_off = false;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::lock_guard lock(mu);
      for (Listener& l : listeners) {
        if (l.fd == fds[i].fd) Accept(l, &last_failure, &back_off);
      }
    }
    if (back_off) {
      // Out of descriptors or memory: wait a little (or until woken) before trying again.
      pollfd wake{wake_fd, POLLIN, 0};
      poll(&wake, 1, 100);
    }
  }
  return std::nullopt;
}

// Accepts every pending connection of `l`. Called with `mu` held.
void Server::Impl::Accept(Listener& l, std::optional<Error>* failure, bool* back_off) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      StartConn(fd, FormatAddress(peer));
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      *back_off = true;
      return;
    }
    *failure = Error("http: accept on " + l.name.substr(7) + ": " + ErrnoText(err));
    close(l.fd);
    l.fd = -1;
    return;
  }
}

// Starts the thread of a new connection. Called with `mu` held, so the thread cannot finish
// before its handle is stored.
void Server::Impl::StartConn(int fd, std::string remote) {
  if (closing) {
    close(fd);
    return;
  }
  auto c = std::make_shared<Conn>();
  c->id = next_conn++;
  c->fd = fd;
  c->remote = std::move(remote);
  try {
    c->thread = std::thread([this, c] { ServeConn(c); });
  } catch (const std::system_error&) {
    close(fd);  // no thread to be had: drop the connection
    return;
  }
  conns.emplace(c->id, c);
}

void Server::Impl::ServeConn(const std::shared_ptr<Conn>& c) {
  // The boundary of the connection's thread: whatever throws while a request is read or
  // answered (memory running out while the input grows, say) ends this connection only.
  try {
    ServeRequests(*c);
  } catch (...) {
  }
  std::lock_guard lock(mu);
  c->closed = true;
  close(c->fd);
  finished.push_back(std::move(c->thread));
  conns.erase(c->id);
  cv.notify_all();
  Wake();
}

// Serves requests in turn until the client leaves, the connection times out or fails, or the
// server closes.
void Server::Impl::ServeRequests(Conn& c) {
  std::string inbuf;
  for (;;) {
    if (inbuf.empty()) {
      auto deadline = std::chrono::steady_clock::now() + opts.idle_timeout;
      if (ReadSome(c.fd, inbuf, deadline) != ReadResult::kData) return;
    }
    {
      std::lock_guard lock(mu);
      if (closing) return;
      c.idle = false;
    }
    if (!ServeOne(c, inbuf)) return;
    {
      std::lock_guard lock(mu);
      if (closing) return;
      c.idle = true;
    }
  }
}

// Reads one request from `inbuf` and the socket and answers it; true when the connection may
// serve another.
bool Server::Impl::ServeOne(Conn& c, std::string& inbuf) {
  auto start = std::chrono::steady_clock::now();
  auto body_deadline = start + opts.read_timeout;
  auto header_deadline = std::min(start + opts.read_header_timeout, body_deadline);
  RequestParser parser;
  parser.header_limit(static_cast<uint32_t>(
      std::min<size_t>(opts.max_header_bytes, std::numeric_limits<uint32_t>::max())));
  parser.body_limit(static_cast<uint64_t>(opts.max_body_bytes));
  parser.eager(true);
  bool continue_checked = false;
  for (;;) {
    if (!inbuf.empty()) {
      Parsed parsed = PutInput(parser, inbuf);
      if (parsed.refuse != 0) {
        Refuse(c, parsed.refuse, "");
        return false;
      }
      if (!parsed.need_more && parser.is_done()) break;
      if (!parsed.need_more && parsed.used > 0 && !inbuf.empty()) continue;
      // Beast bounds the request line and the header fields but not a chunk-size line or the
      // trailer fields, which it keeps asking more bytes for; they get the header limit too.
      if (inbuf.size() >= opts.max_header_bytes) {
        Refuse(c, 431, "");
        return false;
      }
    }
    if (parser.is_header_done() && !continue_checked) {
      continue_checked = true;
      const auto& msg = parser.get();
      if (msg.version() >= 11 && EqualFold(msg[beast_http::field::expect], "100-continue")) {
        std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!SendAll(c.fd, {View(go_on)}, opts.write_timeout).ok()) return false;
      }
    }
    auto deadline = parser.is_header_done() ? body_deadline : header_deadline;
    if (ReadSome(c.fd, inbuf, deadline) != ReadResult::kData) return false;
  }

  auto& msg = parser.get();
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  std::optional<Target> target = ParseTarget(r.target);
  bool missing_host = msg.version() >= 11 && msg.find(beast_http::field::host) == msg.end();
  if (!target || missing_host) {
    Refuse(c, 400, missing_host ? "missing required Host header" : "malformed request target");
    return false;
  }
  r.path = std::move(target->path);
  r.raw_query = std::move(target->raw_query);
  for (const auto& field : msg) {
    r.headers.Add(field.name_string(), field.value());
  }
  r.body = std::move(msg.body());
  r.remote_addr = c.remote;
  return RunHandler(c, r, msg.version(), parser.keep_alive());
}

// Answers a request that never reaches a handler with `status` ("400 Bad Request: <why>") and
// ends the connection, reading what the client still sends for a moment so that the close
// does not reset the connection before the client has read the answer.
void Server::Impl::Refuse(Conn& c, int status, std::string_view why) {
  std::string body = StatusLine(status).substr(9);  // "413 Request Entity Too Large\r\n"
  body.resize(body.size() - 2);
  if (!why.empty()) body += ": " + std::string(why);
  std::string reply = PlainResponse(status, body);
  (void)SendAll(c.fd, {View(reply)}, opts.write_timeout);
  shutdown(c.fd, SHUT_WR);
  std::string discard;
  auto drain_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (discard.size() < (size_t{1} << 20) &&
         ReadSome(c.fd, discard, drain_until) == ReadResult::kData) {
  }
}

bool Server::Impl::RunHandler(Conn& c, Request& r, unsigned version, bool keep_alive) {
  auto [ctx, cancel] = WithCancel(base_ctx);
  r.ctx = ctx;
  uint64_t id = next_request.fetch_add(1);
  watcher.Watch(c.fd, id, cancel);
  ConnWriter w(ConnWriter::Setup{
      .fd = c.fd,
      .write_timeout = opts.write_timeout,
      .head = r.method == "HEAD",
      .version = version,
      .keep_alive = keep_alive,
      .shutting_down = &shutting_down,
  });
  bool threw = false;
  try {
    handler(w, r);
  } catch (...) {
    threw = true;
  }
  watcher.Unwatch(c.fd, id);
  cancel();
  if (threw) {
    w.Abort();
    return false;
  }
  return w.Finish();
}

// Closes every listener, removing Unix socket files that are still ours. Called with `mu` held.
void Server::Impl::CloseListenersLocked() {
  for (Listener& l : listeners) {
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
    struct stat st {};
    if (!l.unix_path.empty() && stat(l.unix_path.c_str(), &st) == 0 && st.st_dev == l.dev &&
        st.st_ino == l.ino) {
      unlink(l.unix_path.c_str());
    }
  }
  listeners.clear();
}

void Server::Impl::Close() {
  std::lock_guard close_lock(close_mu);
  {
    std::unique_lock lock(mu);
    closing = true;
    Wake();
    cv.wait(lock, [&] { return !serving; });
  }
  if (serve_thread.joinable() && serve_thread.get_id() != std::this_thread::get_id()) {
    serve_thread.join();
  }
  {
    std::lock_guard lock(mu);
    CloseListenersLocked();
    for (auto& [id, c] : conns) {
      if (!c->closed) shutdown(c->fd, SHUT_RDWR);
    }
  }
  base_cancel();
  std::vector<std::thread> reaped;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return conns.empty(); });
    reaped.swap(finished);
  }
  for (auto& t : reaped) t.join();
  watcher.Stop();
}

Result<void> Server::Impl::Shutdown(const Context& ctx) {
  {
    std::unique_lock lock(mu);
    closing = true;
    shutting_down = true;
    Wake();
    cv.wait(lock, [&] { return !serving; });
    CloseListenersLocked();
    for (auto& [id, c] : conns) {
      if (c->idle && !c->closed) shutdown(c->fd, SHUT_RDWR);
    }
  }
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  bool drained = false;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return conns.empty() || ctx.Done(); });
    drained = conns.empty();
  }
  reg.Reset();
  Close();
  if (drained) return Ok();
  return Wrap(ctx.Err().value_or(ContextCanceled()), "http: shutdown");
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() { impl_->Close(); }

Result<void> Server::ListenUnix(const std::string& path) {
  std::string name = "listen unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error(name + ": invalid socket path length");
  }
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(name + ": " + ErrnoText(errno));
  auto fail = [&](bool bound) {
    int err = errno;
    close(fd);
    if (bound) unlink(path.c_str());
    return Error(name + ": " + ErrnoText(err));
  };
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(false);
  // Owner-only before listen(): nobody can connect until then.
  if (chmod(path.c_str(), 0600) != 0) return fail(true);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fail(true);
  if (listen(fd, SOMAXCONN) != 0) return fail(true);
  std::lock_guard lock(impl_->mu);
  if (impl_->closing) {
    close(fd);
    unlink(path.c_str());
    return Error(name + ": http: Server closed");
  }
  impl_->listeners.push_back(Listener{fd, name, path, st.st_dev, st.st_ino});
  impl_->Wake();
  return Ok();
}

Result<std::string> Server::ListenTcp(const std::string& address) {
  std::string name = "listen tcp " + address;
  std::string host;
  std::string port;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error(name + ": missing port in address");
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error(name + ": too many colons in address");
  }
  auto port_number = ParseLength(port);
  if (!port_number || *port_number > 65535) return Error(name + ": invalid port");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) return Error(name + ": lookup " + host + ": " + gai_strerror(gai));
  if (found == nullptr) return Error(name + ": lookup " + host + ": no address");
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  int fd = socket(pick->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int err = errno;
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      err = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return Error(name + ": " + ErrnoText(err));

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  std::string bound_address = FormatAddress(bound);
  std::lock_guard lock(impl_->mu);
  if (impl_->closing) {
    close(fd);
    return Error(name + ": http: Server closed");
  }
  impl_->listeners.push_back(Listener{fd, "listen tcp " + bound_address, "", 0, 0});
  impl_->Wake();
  return bound_address;
}

Result<void> Server::Serve(const Context& ctx) {
  RETURN_IF_ERROR(impl_->BeginServing());
  return impl_->RunServing(ctx);
}

Result<void> Server::Start() {
  std::lock_guard close_lock(impl_->close_mu);
  RETURN_IF_ERROR(impl_->BeginServing());
  try {
    impl_->serve_thread =
        std::thread([impl = impl_.get()] { (void)impl->RunServing(Context::Background()); });
  } catch (const std::system_error& e) {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
    impl_->cv.notify_all();
    return Error(std::string("http: start: ") + e.what());
  }
  return Ok();
}

void Server::Close() { impl_->Close(); }

Result<void> Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

}  // namespace base::http
