// A fake HTTP service on our own server at a free loopback port, for clients of remote services
// (media services, A2A agents): the test adds a reply per path, and every request is recorded.
//   testing_vesk::FakeService svc;
//   svc.Serve("/v1/images", {{"url", "http://cdn.test/a.png"}});
//   svc.Redirect("/old", svc.url() + "/v1/images");
//   ... point the client at svc.url() ...
//   EXPECT_EQ(svc.Requests()[0].header("Authorization"), "Bearer k");
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/http_server.h"
#include "base/json.h"

namespace testing_vesk {

class FakeService {
 public:
  // A request as the service saw it.
  struct Seen {
    std::string method;
    std::string target;  // as sent: "/v1/jobs/j%2F1"
    base::http::Headers headers;
    base::Json body;  // null when the body is not JSON

    // The header's value, or "-" when it was not sent.
    std::string header(std::string_view name) const { return headers.GetOr(name, "-"); }
  };
  using Reply = std::function<void(base::http::ResponseWriter&, const base::http::Request&)>;

  FakeService() {
    router_.Handle("/", [this](base::http::ResponseWriter& w, base::http::Request& r) {
      Reply reply;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(
            Seen{r.method, r.target, r.headers, base::Parse(r.body).value_or(base::Json())});
        auto it = routes_.find(r.path);
        if (it != routes_.end()) reply = it->second;
      }
      if (!reply) return base::http::WriteError(w, 404, "no route " + r.path);
      reply(w, r);
    });
    auto addr = server_.ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(addr.ok());
    if (addr.ok()) url_ = "http://" + *addr;
    EXPECT_TRUE(server_.Start().ok());
  }
  ~FakeService() { server_.Close(); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Answers requests for `path` (any method) with `reply`; replaces an earlier reply.
  void On(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }

  // Answers `path` with `answer` as JSON.
  void Serve(const std::string& path, const base::Json& answer, int status = 200) {
    On(path, [answer, status](base::http::ResponseWriter& w, const base::http::Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(base::Marshal(answer));
    });
  }

  // Answers `path` with a redirect to `to`.
  void Redirect(const std::string& path, const std::string& to, int status = 307) {
    On(path, [to, status](base::http::ResponseWriter& w, const base::http::Request&) {
      w.Header().Set("Location", to);
      w.WriteHeader(status);
    });
  }

  // "http://127.0.0.1:PORT".
  const std::string& url() const { return url_; }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, Reply> routes_;
  base::http::Router router_;
  base::http::Server server_{router_};
  std::string url_;
};

}  // namespace testing_vesk
