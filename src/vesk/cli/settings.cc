/*
 * Builds the settings page address from the data folder's token and the serve address, then asks
 * the system to open it without waiting.
 */
#include "vesk/cli/settings.h"

#include <cstdlib>

#include "base/open_url.h"
#include "vesk/api/dir.h"

namespace vesk::cli {

base::Result<void> Settings(const base::Context&, const std::vector<std::string>&, IO& io) {
  ASSIGN_OR_RETURN(std::string folder, api::Dir());
  ASSIGN_OR_RETURN(std::string token, Token(folder));
  const char* env = std::getenv("VESK_SERVE_ADDR");
  std::string addr = env != nullptr ? env : "";
  // An unset VESK_SERVE_ADDR and an empty one both fall back to the default address.
  if (addr.empty()) addr = "127.0.0.1:7878";
  if (addr == "off") return base::Error("settings need the serve address; VESK_SERVE_ADDR is off");
  const std::string page = "http://" + addr + "/settings";
  if (auto opened = base::StartOpenURL(page + "#token=" + token); !opened.ok()) {
    return base::Wrap(opened.error(), "could not open a browser for " + page);
  }
  // The printed line leaves out the fragment, so the token does not reach `io.out`.
  const std::string line = "opened " + page + "\n";
  std::fwrite(line.data(), 1, line.size(), io.out);
  return base::Ok();
}

}  // namespace vesk::cli
