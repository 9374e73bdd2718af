// The curl transport works in pull mode: each transfer has its own curl multi handle, driven
// only from the thread that waits for headers or reads the body. Nothing runs in the
// background, so a response dropped half-read simply closes its connection; contexts wake a
// waiting `curl_multi_poll` through `curl_multi_wakeup`. Multi handles of finished transfers
// go back to a small pool so their idle connections serve later requests.

#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/errno_text.h"

namespace base::http {
namespace {

// This caps the redirect body that FollowHops reads and discards. A body not finished by then
// leaves its transfer undone, so the destructor cleans up its multi handle instead of pooling it.
constexpr size_t kRedirectDrainBytes = 64 * 1024;
// Give cleans up any handle beyond this many idle ones.
constexpr size_t kMaxIdleMultis = 8;
// This is the longest single curl_multi_poll wait in Pump, so the context and deadline checks run
// about once a second even when nothing wakes the poll.
constexpr auto kPollSlice = std::chrono::milliseconds(1000);

// Go's url.Error operation name: "POST" reads as "Post".
std::string OpName(std::string_view method) {
  // An empty method counts as GET. Otherwise only the first byte is upper-cased and the rest
  // lower-cased, in ASCII only: "dELETE" becomes "Delete".
  if (method.empty()) return "Get";
  std::string op(method);
  for (size_t i = 0; i < op.size(); ++i) {
    char c = op[i];
    if (i == 0 && c >= 'a' && c <= 'z') op[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') op[i] = static_cast<char>(c - 'A' + 'a');
  }
  return op;
}

std::string UrlPrefix(std::string_view method, std::string_view url) {
  return fmt::format("{} \"{}\"", OpName(method), url);
}

Error UrlError(std::string_view method, std::string_view url, std::string_view cause) {
  return Error(fmt::format("{}: {}", UrlPrefix(method, url), cause));
}

// This overload hands the cause to Wrap with the prefix instead of flattening it to text as the
// string overload does.
Error UrlError(std::string_view method, std::string_view url, const Error& cause) {
  return Wrap(cause, UrlPrefix(method, url));
}

Result<void> GlobalInit() {
  // The static local runs curl_global_init once, and every later call reports that first result. A
  // failed init is never retried.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return Error(fmt::format("curl init: {}", curl_easy_strerror(code)));
  return Ok();
}

// An owned CURLU URL handle.
class CurlUrl {
 public:
  // curl_url can return null; Set and Get both check h_ for that.
  CurlUrl() : h_(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(h_); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // Sets the URL, or resolves `url` against the one already set when it is relative.
  Result<void> Set(const std::string& url) {
    if (h_ == nullptr) return Error("out of memory");
    // Any scheme parses, so that one this curl cannot speak reads as ours ("unsupported
    // protocol scheme") wherever curl was built with fewer protocols.
    CURLUcode rc = curl_url_set(h_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    // On a handle that already holds a URL, a relative `url` such as "../b" resolves against it.
    // FollowHops resolves Location this way.
    if (rc != CURLUE_OK) return Error(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    return Ok();
  }

  std::string Get(CURLUPart part, unsigned int flags = 0) const {
    char* out = nullptr;
    // Any failure, including a part the URL lacks, yields "" rather than an error.
    if (h_ == nullptr || curl_url_get(h_, part, &out, flags) != CURLUE_OK) return "";
    std::string text(out);
    curl_free(out);
    return text;
  }

 private:
  CURLU* h_;
};

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

Result<Origin> OriginOf(const std::string& url) {
  CurlUrl u;
  RETURN_IF_ERROR(u.Set(url));
  Origin o{u.Get(CURLUPART_SCHEME), u.Get(CURLUPART_HOST),
           u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  std::transform(o.scheme.begin(), o.scheme.end(), o.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::transform(o.host.begin(), o.host.end(), o.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return o;
}

// Accepts a non-empty run of visible ASCII without the listed separators. Space, control bytes and
// bytes at or above 0x7f fail.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c > ' ' && c < 0x7f &&
           std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

// Only CR, LF and NUL are refused. The explicit length 3 keeps the NUL in the set, which a plain
// literal would cut off.
bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Checks the method, then each header name and value, then that the URL parses with scheme http or
// https. Every error carries the method and URL prefix.
Result<void> Validate(const ClientRequest& req) {
  if (!IsToken(req.method)) {
    return UrlError(req.method, req.url, fmt::format("invalid method \"{}\"", req.method));
  }
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!IsToken(name) || !IsFieldValue(value)) {
      return UrlError(req.method, req.url, fmt::format("invalid header field \"{}\"", name));
    }
  }
  auto origin = OriginOf(req.url);
  if (!origin.ok()) return UrlError(req.method, req.url, origin.error());
  if (origin->scheme != "http" && origin->scheme != "https") {
    return UrlError(req.method, req.url,
                    fmt::format("unsupported protocol scheme \"{}\"", origin->scheme));
  }
  return Ok();
}

// Matches on the host text only. 127.x, ::1 and localhost names count, but a name that merely
// resolves to a loopback address does not.
bool IsLoopback(const std::string& url) {
  auto origin = OriginOf(url);
  if (!origin.ok()) return false;
  std::string_view host = origin->host;
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") ||
         host == "[::1]" || host == "::1";
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Idle multi handles, each with the connections its last transfer left open.
//
// Thread safety: `Take` and `Give` lock `mu_`; `options` is immutable.
class Pool {
 public:
  explicit Pool(CurlOptions opts) : options(std::move(opts)) {}
  ~Pool() {
    for (CURLM* m : idle_) curl_multi_cleanup(m);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Reuses the handle given back most recently and creates one when none is idle. The result can
  // be null if curl_multi_init fails; Start checks for that.
  CURLM* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  // Ownership passes to the pool. When kMaxIdleMultis handles are already idle, this one is
  // cleaned up outside the lock.
  void Give(CURLM* m) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleMultis) {
        idle_.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

  const CurlOptions options;

 private:
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

// One request and its response on one curl easy handle. After `Start` and `AwaitHeaders` it
// is the response's body reader.
class Transfer final : public BodyReader {
 public:
  // Only stores its arguments; no curl handle exists until Start.
  Transfer(std::shared_ptr<Pool> pool, const Context& ctx, ClientRequest req,
           std::optional<Clock::time_point> deadline)
      : pool_(std::move(pool)), ctx_(ctx), req_(std::move(req)), deadline_(deadline) {}

  // The order matters. The cancel registration goes first so no callback wakes a handle about to
  // be freed, and the easy handle leaves the multi before either is freed. The multi is pooled
  // only when the transfer finished with CURLE_OK and never failed, so a half-read or failed
  // response closes its connections.
  ~Transfer() override {
    wake_on_cancel_.Reset();
    if (attached_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    curl_slist_free_all(header_list_);
    if (multi_ == nullptr) return;
    if (done_ && result_ == CURLE_OK && !failed_) {
      pool_->Give(multi_);
    } else {
      curl_multi_cleanup(multi_);
    }
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Result<void> Start();
  Result<void> AwaitHeaders();
  Result<std::string> Read(const Context& ctx) override;

  int status() const { return status_; }
  // Copies the fields in arrival order; duplicate names stay separate fields.
  Headers TakeHeaders() {
    Headers headers;
    for (const auto& [name, value] : fields_) headers.Add(name, value);
    return headers;
  }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);

  Result<void> SetOptions();
  void HeaderLine(std::string_view line);

  // Drives the transfer until `ready()` holds or the transfer ends; fails when `ctx`, the
  // request's context or the deadline ends first.
  template <typename Ready>
  Result<void> Pump(const Context& ctx, Ready ready);

  // Records `err` as final and drops the connection.
  Error Fail(Error err);
  Error TransferError(CURLcode code) const;
  std::string Target() const;

  std::shared_ptr<Pool> pool_;
  Context ctx_;
  ClientRequest req_;
  std::optional<Clock::time_point> deadline_;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  // True while easy_ is in multi_. Fail and the destructor check it, so curl_multi_remove_handle
  // runs at most once.
  bool attached_ = false;
  // curl writes its detailed message here; TransferError prefers this text over curl_easy_strerror
  // when it is non-empty.
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  CancelRegistration wake_on_cancel_;

  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
  // Set at the blank line that ends a final header block (status 200 or more). Any header line
  // after it is a trailer and is ignored.
  bool headers_done_ = false;
  // Body bytes written by curl and not yet returned by Read.
  std::string buffer_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  // Once set, Read and Pump return this error without calling curl again.
  std::optional<Error> failed_;
};

// Does nothing once rc holds an error, so a run of SetOpt calls stops at the first failure and
// reports it.
template <typename T>
void SetOpt(CURL* easy, CURLoption option, T value, CURLcode& rc) {
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
}

Result<void> Transfer::SetOptions() {
  CURLcode rc = CURLE_OK;
  SetOpt(easy_, CURLOPT_URL, req_.url.c_str(), rc);
  SetOpt(easy_, CURLOPT_NOSIGNAL, 1L, rc);
  SetOpt(easy_, CURLOPT_ERRORBUFFER, errbuf_.data(), rc);
  SetOpt(easy_, CURLOPT_PROTOCOLS_STR, "http,https", rc);
  // Redirects are left to FollowHops, where origin checks and method rewriting happen.
  SetOpt(easy_, CURLOPT_FOLLOWLOCATION, 0L, rc);
  SetOpt(easy_, CURLOPT_PATH_AS_IS, 1L, rc);
  SetOpt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, rc);
  SetOpt(easy_, CURLOPT_TCP_KEEPALIVE, 1L, rc);
  SetOpt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader, rc);
  SetOpt(easy_, CURLOPT_HEADERDATA, static_cast<void*>(this), rc);
  SetOpt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite, rc);
  SetOpt(easy_, CURLOPT_WRITEDATA, static_cast<void*>(this), rc);
  if (!req_.unix_socket.empty()) {
    SetOpt(easy_, CURLOPT_UNIX_SOCKET_PATH, req_.unix_socket.c_str(), rc);
  }
  // Like Go, never send local traffic through a proxy from the environment.
  if (!req_.unix_socket.empty() || IsLoopback(req_.url)) SetOpt(easy_, CURLOPT_NOPROXY, "*", rc);
  if (!pool_->options.ca_file.empty()) {
    SetOpt(easy_, CURLOPT_CAINFO, pool_->options.ca_file.c_str(), rc);
  }

  bool sends_body = false;
  // HEAD uses NOBODY so curl does not wait for a body. A GET with a body goes to the else branch
  // and is sent as post data under the custom method "GET".
  if (req_.method == "HEAD") {
    SetOpt(easy_, CURLOPT_NOBODY, 1L, rc);
  } else if (req_.method == "GET" && req_.body.empty()) {
    SetOpt(easy_, CURLOPT_HTTPGET, 1L, rc);
  } else {
    // DELETE with no body sends none. POST, PUT and PATCH always send a body, even an empty one.
    sends_body = !req_.body.empty() || req_.method == "POST" || req_.method == "PUT" ||
                 req_.method == "PATCH";
    if (sends_body) {
      SetOpt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()), rc);
      // CURLOPT_POSTFIELDS does not copy the data, so req_.body must stay unchanged until the
      // transfer ends. It is a member of this Transfer, as the easy handle is.
      SetOpt(easy_, CURLOPT_POSTFIELDS, req_.body.data(), rc);
    }
    if (req_.method != "POST") SetOpt(easy_, CURLOPT_CUSTOMREQUEST, req_.method.c_str(), rc);
  }

  std::vector<std::string> lines;
  for (const auto& [name, value] : req_.headers.Fields()) {
    // An empty value becomes "Name;", which is curl's form for sending a header with no value;
    // "Name:" would instead remove the header.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl would add "Expect: 100-continue" to large bodies and a form content type to every
  // body; an empty value removes them.
  if (!req_.headers.Has("Expect")) lines.push_back("Expect:");
  if (sends_body && !req_.headers.Has("Content-Type")) lines.push_back("Content-Type:");
  for (const std::string& line : lines) {
    // On allocation failure, the list built so far stays in header_list_ and the destructor frees
    // it.
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) return Error("out of memory");
    header_list_ = next;
  }
  SetOpt(easy_, CURLOPT_HTTPHEADER, header_list_, rc);
  if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));
  return Ok();
}

// Each failure goes through Fail, so failed_ is set and the destructor cleans up the multi handle
// instead of pooling it. The cancel wakeup is registered only once the handle is attached.
Result<void> Transfer::Start() {
  multi_ = pool_->Take();
  easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr) {
    return Fail(UrlError(req_.method, req_.url, "curl: out of memory"));
  }
  if (auto set = SetOptions(); !set.ok()) return Fail(UrlError(req_.method, req_.url, set.error()));
  CURLMcode mc = curl_multi_add_handle(multi_, easy_);
  if (mc != CURLM_OK) return Fail(UrlError(req_.method, req_.url, curl_multi_strerror(mc)));
  attached_ = true;
  wake_on_cancel_ = ctx_.OnCancel([m = multi_] { curl_multi_wakeup(m); });
  return Ok();
}

// Pump returns Ok when the headers are complete or the transfer has ended. An end without headers
// becomes curl's error, or a connection-closed error when curl reported success.
Result<void> Transfer::AwaitHeaders() {
  RETURN_IF_ERROR(Pump(ctx_, [this] { return headers_done_; }));
  if (headers_done_) return Ok();
  if (result_ != CURLE_OK) return Fail(TransferError(result_));
  return Fail(UrlError(req_.method, req_.url, "connection closed before a response"));
}

// Returns all body bytes gathered so far, often several callbacks' worth in one piece. "" means
// the body ended cleanly, and a stored failure is returned again.
Result<std::string> Transfer::Read(const Context& ctx) {
  if (failed_) return *failed_;
  RETURN_IF_ERROR(Pump(ctx, [this] { return !buffer_.empty(); }));
  if (!buffer_.empty()) return std::exchange(buffer_, std::string());
  if (result_ != CURLE_OK) return Fail(TransferError(result_));
  return std::string();
}

// Each turn checks the caller's context, the request's context and the deadline before ready(), so
// a cancelled read fails even with data buffered. The request's context wakes the poll through
// wake_on_cancel_ and the caller's through this local registration.
template <typename Ready>
Result<void> Transfer::Pump(const Context& ctx, Ready ready) {
  if (failed_) return *failed_;
  CancelRegistration wake = ctx.OnCancel([m = multi_] { curl_multi_wakeup(m); });
  for (;;) {
    if (auto err = ctx.Err()) return Fail(UrlError(req_.method, req_.url, *err));
    if (auto err = ctx_.Err()) return Fail(UrlError(req_.method, req_.url, *err));
    auto now = Clock::now();
    if (deadline_ && now >= *deadline_) {
      return Fail(UrlError(req_.method, req_.url, DeadlineExceeded()));
    }
    if (ready() || done_) return Ok();

    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return Fail(UrlError(req_.method, req_.url, curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      // Every queued message is read, but only DONE for easy_ sets done_ and records result_.
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready() || done_) return Ok();

    // With no deadline the wait is kPollSlice. With 250 ms left it is 250 ms, and with 0.4 ms
    // left, ceil rounds it up to 1 ms.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(Duration(kPollSlice));
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now);
      wait = std::clamp(left, std::chrono::milliseconds(1), wait);
    }
    mc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) return Fail(UrlError(req_.method, req_.url, curl_multi_strerror(mc)));
  }
}

// Detaching easy_ stops further callbacks into this Transfer. The handles are freed only by the
// destructor, which never pools a multi after a failure.
Error Transfer::Fail(Error err) {
  failed_ = err;
  if (attached_) {
    curl_multi_remove_handle(multi_, easy_);
    attached_ = false;
  }
  return err;
}

// "tcp host:port" or "unix /path", as Go names what it dials.
std::string Transfer::Target() const {
  if (!req_.unix_socket.empty()) return "unix " + req_.unix_socket;
  CurlUrl u;
  // An unparsable URL yields just "tcp".
  if (!u.Set(req_.url).ok()) return "tcp";
  std::string host = u.Get(CURLUPART_HOST);
  return fmt::format("tcp {}:{}", host, u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

// A connect failure with an OS errno becomes "dial tcp host:port: connect: <errno text>". A
// resolve failure names the host, and any other code passes curl's detail through.
Error Transfer::TransferError(CURLcode code) const {
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_.data()) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0) {
        return UrlError(
            req_.method, req_.url,
            fmt::format("dial {}: connect: {}", Target(), ErrnoText(static_cast<int>(os_errno))));
      }
      return UrlError(req_.method, req_.url, fmt::format("dial {}: {}", Target(), detail));
    }
    case CURLE_COULDNT_RESOLVE_HOST: {
      CurlUrl u;
      std::string host = u.Set(req_.url).ok() ? u.Get(CURLUPART_HOST) : "";
      return UrlError(req_.method, req_.url,
                      fmt::format("dial tcp: lookup {}: could not resolve host", host));
    }
    default:
      return UrlError(req_.method, req_.url, detail);
  }
}

// Each call gets one header line with its line ending, which is stripped before parsing. Returning
// len tells curl the whole line was consumed.
size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  static_cast<Transfer*>(self)->HeaderLine(line);
  return len;
}

void Transfer::HeaderLine(std::string_view line) {
  if (headers_done_) return;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx one): "HTTP/1.1 200 OK" or "HTTP/2 200".
    fields_.clear();
    status_ = 0;
    // Digits after the first space are accumulated, so "HTTP/2 200" gives 200. A line with no
    // space leaves the status at 0, so its blank line never completes the headers.
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      status_ = status_ * 10 + (line[i] - '0');
    }
    return;
  }
  if (line.empty()) {
    // The blank line after a 1xx block such as 100 Continue does not end the headers; the next
    // "HTTP/" line starts over.
    if (status_ >= 200) headers_done_ = true;
    return;
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!fields_.empty()) fields_.back().second.append(" ").append(trim(line));
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  fields_.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
}

// Appends everything curl delivers, so buffer_ grows until Read takes it.
size_t Transfer::OnWrite(char* data, size_t size, size_t count, void* self) {
  size_t len = size * count;
  static_cast<Transfer*>(self)->buffer_.append(data, len);
  return len;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions options) : pool_(std::make_shared<Pool>(std::move(options))) {}

  Result<Response> RoundTrip(const Context& ctx, const ClientRequest& req) override;

 private:
  Result<Response> Once(const Context& ctx, ClientRequest req,
                        std::optional<Clock::time_point> deadline);

  std::shared_ptr<Pool> pool_;
};

// The method and URL are copied before req moves into the Transfer. On success the Transfer
// becomes resp.body and lives as long as the response; on an error return the unique_ptr frees it
// at once.
Result<Response> CurlTransport::Once(const Context& ctx, ClientRequest req,
                                     std::optional<Clock::time_point> deadline) {
  std::string method = req.method;
  std::string url = req.url;
  auto transfer = std::make_unique<Transfer>(pool_, ctx, std::move(req), deadline);
  RETURN_IF_ERROR(transfer->Start());
  RETURN_IF_ERROR(transfer->AwaitHeaders());
  Response resp;
  resp.status = transfer->status();
  resp.headers = transfer->TakeHeaders();
  resp.method = std::move(method);
  resp.url = std::move(url);
  resp.body = std::move(transfer);
  return resp;
}

// Sends `req` through `once` (one hop each) and follows redirects: 301 to 303 turn a request
// other than GET or HEAD into a GET without body, 307 and 308 keep method and body, credentials
// (and `origin_headers`) go only to requests on the first request's origin, and up to 64 KiB of
// each redirect's body is read and dropped. A redirect without Location is the final answer.
Result<Response> FollowHops(const Context& ctx, const ClientRequest& req,
                            const Headers& origin_headers,
                            const std::function<Result<Response>(const ClientRequest&)>& once) {
  // If the first URL fails to parse, home is never true and origin_headers are never sent.
  auto first = OriginOf(req.url);
  ClientRequest cur = req;
  // Each hop is sent with kReturn, so `once` never follows redirects on its own.
  cur.redirects = Redirects::kReturn;
  // hops counts the redirects followed so far. kMaxRedirects of them are followed, and the next
  // one fails.
  for (int hops = 0;; ++hops) {
    auto here = OriginOf(cur.url);
    const bool home = first.ok() && here.ok() && *first == *here;
    ClientRequest sent = cur;
    if (home) {
      // Set replaces any field of the same name that the caller put on the request.
      for (const auto& [name, value] : origin_headers.Fields()) sent.headers.Set(name, value);
    }
    ASSIGN_OR_RETURN(Response resp, once(sent));
    if (!IsRedirect(resp.status)) return resp;
    std::optional<std::string> location = resp.headers.Get("Location");
    if (!location) return resp;
    CurlUrl next;
    Result<void> resolved = next.Set(cur.url);
    if (resolved.ok()) resolved = next.Set(*location);
    // A relative Location resolves against the current URL. On failure the error names the
    // Location value, not the request URL.
    if (!resolved.ok()) return UrlError(req.method, *location, resolved.error());
    std::string next_url = next.Get(CURLUPART_URL);
    if (hops == kMaxRedirects) {
      return Error::Wrapping(UrlPrefix(req.method, next_url) + ": " + TooManyRedirects().Text(),
                             TooManyRedirects());
    }
    (void)resp.ReadUpTo(ctx, kRedirectDrainBytes);

    // Among the redirect codes, status <= 303 means 301, 302 or 303. For example, a POST answered
    // by 302 becomes a GET without body.
    if (resp.status <= 303 && cur.method != "GET" && cur.method != "HEAD") {
      cur.method = "GET";
      cur.body.clear();
      cur.headers.Remove("Content-Type");
      cur.headers.Remove("Content-Length");
    }
    auto from = OriginOf(cur.url);
    auto to = OriginOf(next_url);
    // The credentials are removed from cur itself, so they stay off even if a later hop returns to
    // the first origin; only origin_headers are added back there.
    if (!from.ok() || !to.ok() || *from != *to) {
      for (std::string_view name :
           {"Authorization", "Proxy-Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        cur.headers.Remove(name);
      }
    }
    cur.url = std::move(next_url);
    // Each new URL is checked again, so a Location with a scheme such as ftp ends the chain with
    // an error.
    RETURN_IF_ERROR(Validate(cur));
  }
}

// One deadline covers the whole call, redirects included; a zero or negative timeout sets none.
Result<Response> CurlTransport::RoundTrip(const Context& ctx, const ClientRequest& req) {
  if (auto init = GlobalInit(); !init.ok()) return UrlError(req.method, req.url, init.error());
  RETURN_IF_ERROR(Validate(req));
  std::optional<Clock::time_point> deadline;
  if (req.timeout > Duration::zero()) deadline = Clock::now() + req.timeout;

  ClientRequest first = req;
  // A socket set on the request overrides the transport's default. It is copied into every hop.
  if (first.unix_socket.empty()) first.unix_socket = pool_->options.unix_socket;
  auto once = [&](const ClientRequest& hop) { return Once(ctx, hop, deadline); };
  if (req.redirects != Redirects::kFollow) return once(first);
  return FollowHops(ctx, first, Headers(), once);
}

class StringReader final : public BodyReader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  // Returns the whole text on the first call and "" afterwards, so the reader sees one piece and
  // then the end of the body.
  Result<std::string> Read(const Context& ctx) override {
    RETURN_IF_ERROR(ctx.Check());
    return std::exchange(text_, std::string());
  }

 private:
  std::string text_;
};

// The state shared by the two ends of a body pipe.
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  // Holds at most one piece: a writer waits until its piece is taken, so written and taken differ
  // by at most one.
  std::optional<std::string> offered;  // a written piece the reader has not taken yet
  uint64_t written = 0;                // pieces offered so far
  uint64_t taken = 0;                  // pieces taken so far
  bool closed = false;
  std::optional<Error> close_error;
  bool reader_gone = false;

  // Taking the lock before notifying means a waiter that is between its predicate check and its
  // wait cannot miss the wakeup.
  void Wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

class PipeWriter final : public BodyWriter {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  // A Close after an earlier Close does nothing, so this error reaches the reader only when the
  // writer is dropped without closing.
  ~PipeWriter() override { Close(Error("body writer dropped")); }

  // Works as a handoff: it waits for the slot to be free, offers the piece, then waits until the
  // reader takes it. Empty pieces are never offered, because "" from the reader means the body
  // ended.
  Result<void> Write(const Context& ctx, std::string piece) override {
    if (piece.empty()) return ctx.Check();
    auto wake = ctx.OnCancel([s = s_.get()] { s->Wake(); });
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->offered || s_->reader_gone || s_->closed || ctx.Done(); });
    if (s_->reader_gone) return Error("body reader closed");
    if (s_->closed) return Error("body closed");
    if (ctx.Done()) return *ctx.Err();
    s_->offered = std::move(piece);
    uint64_t mine = ++s_->written;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->taken >= mine || s_->reader_gone || ctx.Done(); });
    if (s_->taken >= mine) return Ok();
    // When cancelled or abandoned before the take, the offer is withdrawn and written is stepped
    // back, so it stays in step with taken.
    s_->offered.reset();
    --s_->written;
    s_->cv.notify_all();
    if (s_->reader_gone) return Error("body reader closed");
    return *ctx.Err();
  }

  void Close() override { CloseWith(std::nullopt); }
  void Close(const Error& err) override { CloseWith(err); }

 private:
  // Only the first close counts. A piece already offered is still delivered before the reader sees
  // the close.
  void CloseWith(std::optional<Error> err) {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    s_->close_error = std::move(err);
    s_->cv.notify_all();
  }

  std::shared_ptr<PipeState> s_;
};

class PipeReader final : public BodyReader {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  // Marks the reader as gone, so a blocked Write returns "body reader closed" instead of waiting
  // forever.
  ~PipeReader() override {
    std::lock_guard lock(s_->mu);
    s_->reader_gone = true;
    s_->cv.notify_all();
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Cancellation wins over a waiting piece. A clean Close gives "", and Close(err) returns err on
  // every later Read.
  Result<std::string> Read(const Context& ctx) override {
    auto wake = ctx.OnCancel([s = s_.get()] { s->Wake(); });
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->offered || s_->closed || ctx.Done(); });
    if (ctx.Done()) return *ctx.Err();
    if (s_->offered) {
      std::string piece = std::move(*s_->offered);
      s_->offered.reset();
      ++s_->taken;
      s_->cv.notify_all();
      return piece;
    }
    if (s_->close_error) return *s_->close_error;
    return std::string();
  }

 private:
  std::shared_ptr<PipeState> s_;
};

}  // namespace

Result<std::string> Response::Read(const Context& ctx) {
  // A response without a body reads as empty.
  if (body == nullptr) return std::string();
  return body->Read(ctx);
}

Result<std::string> Response::ReadAll(const Context& ctx, size_t max_bytes) {
  std::string out;
  for (;;) {
    ASSIGN_OR_RETURN(std::string piece, Read(ctx));
    if (piece.empty()) return out;
    // Subtracting avoids overflow, since out.size() never exceeds max_bytes. With max 10, out 8
    // and a piece of 3, 3 > 2, so the call fails.
    if (piece.size() > max_bytes - out.size()) {
      return UrlError(method, url, fmt::format("response body larger than {} bytes", max_bytes));
    }
    out += piece;
  }
}

Result<std::string> Response::ReadUpTo(const Context& ctx, size_t max_bytes) {
  std::string out;
  while (out.size() < max_bytes) {
    ASSIGN_OR_RETURN(std::string piece, Read(ctx));
    if (piece.empty()) break;
    // Keeps only what fits. With max 10 and two pieces of 6, it returns 10 bytes and drops the
    // rest of the second piece.
    out.append(piece, 0, std::min(piece.size(), max_bytes - out.size()));
  }
  return out;
}

std::shared_ptr<Transport> NewCurlTransport(CurlOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

Transport& DefaultTransport() {
  // Allocated once and never deleted, so the transport stays usable during static destruction.
  static Transport* const transport = new CurlTransport(CurlOptions{});
  return *transport;
}

const Error& TooManyRedirects() {
  static const Error err(fmt::format("stopped after {} redirects", kMaxRedirects));
  return err;
}

bool SameOrigin(const std::string& a, const std::string& b) {
  auto x = OriginOf(a);
  auto y = OriginOf(b);
  return x.ok() && y.ok() && *x == *y;
}

Result<Response> FollowRedirects(const Context& ctx, Transport& transport, const ClientRequest& req,
                                 const Headers& origin_headers) {
  RETURN_IF_ERROR(Validate(req));
  std::optional<Clock::time_point> deadline;
  if (req.timeout > Duration::zero()) deadline = Clock::now() + req.timeout;
  auto once = [&](const ClientRequest& hop) -> Result<Response> {
    ClientRequest bounded = hop;
    if (deadline) {
      // Each hop gets the time left on the shared deadline, at least one tick, so a later hop
      // cannot extend the total time.
      bounded.timeout = std::max(Duration(1), *deadline - Clock::now());
    }
    return transport.RoundTrip(ctx, bounded);
  };
  return FollowHops(ctx, req, origin_headers, once);
}

Result<FetchResult> Fetch(const Context& ctx, Transport& transport, const ClientRequest& req,
                          size_t max_body) {
  ASSIGN_OR_RETURN(Response resp, transport.RoundTrip(ctx, req));
  // The whole body is read into memory; a body over max_body fails the entire fetch.
  ASSIGN_OR_RETURN(std::string body, resp.ReadAll(ctx, max_body));
  return FetchResult{resp.status, std::move(resp.headers), std::move(resp.url), std::move(body)};
}

std::unique_ptr<BodyReader> StringBody(std::string text) {
  return std::make_unique<StringReader>(std::move(text));
}

// Both ends share one PipeState. The writer is a shared_ptr and the reader has a single owner.
std::pair<std::shared_ptr<BodyWriter>, std::unique_ptr<BodyReader>> MakeBodyPipe() {
  auto state = std::make_shared<PipeState>();
  return {std::make_shared<PipeWriter>(state), std::make_unique<PipeReader>(state)};
}

}  // namespace base::http
