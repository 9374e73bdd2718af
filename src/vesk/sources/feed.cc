/*
 * Turns the zum mail searcher and calendar results into the agents' `Doc` values. `Mail` fills in
 * a default service and limit before searching, while `Calendar` treats a missing calendar as
 * having no entries. Both hand their items to `docs`, which moves each field across without
 * copying or filtering.
 */
#include "vesk/sources/feed.h"

namespace vesk::sources {
namespace {

constexpr std::string_view kDefaultMail = "gmail";
constexpr int kDefaultLimit = 20;

std::vector<agents::Doc> docs(std::vector<Item> items) {
  std::vector<agents::Doc> out;
  out.reserve(items.size());
  for (Item& item : items) {
    out.push_back(agents::Doc{.source = std::move(item.source),
                              .who = std::move(item.who),
                              .where = std::move(item.where),
                              .text = std::move(item.text),
                              .ref = std::move(item.ref),
                              .when = item.when});
  }
  return out;
}

}  // namespace

base::Result<std::vector<agents::Doc>> Feed::Mail(const base::Context& ctx,
                                                  const std::string& query) {
  if (search == nullptr) return base::Error("mail: no searcher");
  // An empty `mail_only` searches "gmail", and a `limit` of 0 or -5 becomes 20, so the searcher is
  // never asked for an unlimited or all-service search.
  const SearchOpts options{.only = mail_only.empty() ? std::string(kDefaultMail) : mail_only,
                           .limit = limit > 0 ? limit : kDefaultLimit};
  ASSIGN_OR_RETURN(std::vector<Item> items, search->Search(ctx, query, options));
  return docs(std::move(items));
}

base::Result<std::vector<agents::Doc>> Feed::Calendar(const base::Context& ctx, core::Time from,
                                                      core::Time to) {
  // Unlike a missing searcher, which fails, a missing calendar is a normal empty result.
  if (cal == nullptr) return std::vector<agents::Doc>{};
  ASSIGN_OR_RETURN(std::vector<Item> items, cal->Events(ctx, from, to));
  return docs(std::move(items));
}

}  // namespace vesk::sources
