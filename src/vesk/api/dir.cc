/*
 * Locates the data folder, reads or creates the access token in it, and binds the local API
 * socket. The listener's server gets a forwarding handler up front, while the real handler is
 * filled in later by Serve.
 */
#include "vesk/api/dir.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/net.h"
#include "base/random.h"
#include "base/strings.h"

namespace vesk::api {

base::Result<std::string> Dir() {
  const char* env = std::getenv("VESK_HOME");
  // An empty VESK_HOME counts as unset, so the folder falls back to the home directory.
  if (env != nullptr && *env != '\0') return std::string(env);
  ASSIGN_OR_RETURN(std::string home, base::HomeDir());
  return home + "/.vesk";
}

base::Result<std::string> ReadToken(const std::string& folder) {
  ASSIGN_OR_RETURN(std::string text, base::ReadFile(folder + "/" + kTokenFile, 4096));
  // Trimming drops the newline that EnsureToken writes after the token.
  return std::string(base::TrimSpace(text));
}

base::Result<std::string> EnsureToken(const std::string& folder) {
  auto token = ReadToken(folder);
  // Only a missing file leads to a new token; an existing token, or any other read error, is
  // returned as is.
  if (token.ok() || !base::IsNotExist(token.error())) return token;
  RETURN_IF_ERROR(base::MakeDirs(folder));
  ASSIGN_OR_RETURN(std::string fresh, base::RandomHex(32));
  // The newline is stored but not returned, so this caller and later ReadToken calls get the same
  // string.
  RETURN_IF_ERROR(base::WriteFileAtomic(folder + "/" + kTokenFile, fresh + "\n", 0600));
  return fresh;
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& folder) {
  RETURN_IF_ERROR(base::MakeDirs(folder));
  const std::string path = folder + "/" + kSocketFile;
  // A socket that answers means a live daemon; one that doesn't is a leftover file, removed next,
  // with a removal error ignored since the file may not exist.
  if (base::ProbeUnixSocket(path).ok()) {
    return base::Error("veskd already running on " + path);
  }
  (void)base::Remove(path);  // a stale socket of a daemon that died
  std::unique_ptr<Listener> l(new Listener());
  l->path_ = path;
  l->handler_ = std::make_shared<base::http::Handler>();
  std::shared_ptr<base::http::Handler> slot = l->handler_;
  // The server is built before any handler exists; requests reach it only through the shared slot,
  // and while the slot is empty they are passed to no handler.
  l->server_ = std::make_unique<base::http::Server>(
      [slot](base::http::ResponseWriter& w, base::http::Request& r) {
        if (*slot) (*slot)(w, r);
      });
  RETURN_IF_ERROR(l->server_->ListenUnix(path));  // the socket is made 0600
  return l;
}

Listener::~Listener() { Close(); }

base::Result<void> Listener::Serve(const base::Context& ctx, base::http::Handler handler) {
  *handler_ = std::move(handler);
  return server_->Serve(ctx);
}

void Listener::Close() {
  if (server_) server_->Close();
}

}  // namespace vesk::api
