// Tool tiers: how a plan splits a toolkit within its token budget, the search tool and the
// call proxy, and what a run offers and reports with them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "quorvex/client.h"
#include "quorvex/fake_provider.h"
#include "quorvex/internal.h"
#include "testing/matchers.h"

namespace quorvex {
namespace {

using internal::BuildTierPlan;
using internal::TierPlan;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_quorvex::FakeProvider;
using testing_quorvex::JsonReply;
using testing_quorvex::TextCompletion;
using testing_quorvex::ToolCompletion;
using testing_vesk::IsOk;

// Each tool's execute echoes its arguments as "ran with " plus the JSON, so results show exactly
// which arguments reached the tool.
Tool Named(std::string name, std::string description = "", Json schema = nullptr) {
  return Tool{.name = std::move(name),
              .description = std::move(description),
              .input_schema = std::move(schema),
              .execute = [](const Json& args, ToolContext&) -> base::Result<ToolResult> {
                return ToolResult{.output = "ran with " + base::Marshal(args)};
              }};
}

// `n` tools "t000", "t001", … whose descriptions and schemas vary in size and content.
std::vector<Tool> Generated(size_t n) {
  std::vector<Tool> tools;
  for (size_t i = 0; i < n; ++i) {
    std::string name = std::to_string(i);
    // Names are zero-padded to three digits: 7 gives "t007" and 42 gives "t042". The tests stay
    // below 1000, where name order matches number order.
    name = "t" + std::string(3 - std::min<size_t>(3, name.size()), '0') + name;
    // Escapes of every kind, and first lines cut in the middle of a character.
    static const char* const kOdd[] = {"\t\x01", "\xE2\x80\xA8", "\xFF bad", "\\ / é"};
    // "i % 3 * 60" is (i % 3) * 60, adding 0, 60 or 120 'z's, so some first lines exceed the
    // 120-byte cut. Some of those cuts land inside "é" or the U+2028 bytes, and the 0xFF byte is
    // invalid UTF-8.
    std::string description = "Tool " + std::to_string(i) + " does <" + std::string(i % 7, 'x') +
                              "> & \"more\" " + kOdd[i % 4] + std::string(i % 3 * 60, 'z') +
                              "é\nSecond line é " + std::string(i % 13 * 11, 'y');
    // Each schema gets one property named p0 to p4, so schema sizes and contents vary as well.
    Json schema{{"type", "object"},
                {"properties", Json{{"p" + std::to_string(i % 5), Json{{"type", "string"}}}}}};
    tools.push_back(Named(name, std::move(description), std::move(schema)));
  }
  return tools;
}

TEST(TierPlan, ConfiguredTiersWithoutBudget) {
  ToolTierOptions opts{.core = {"read", "ghost"}, .deferred = {"write", "read", "ghost2"}};
  // Names missing from the toolkit ("ghost", "ghost2") are dropped. "list" is named in neither
  // option, so it becomes listed. tier has one entry per toolkit tool.
  const TierPlan plan = BuildTierPlan(
      opts, {Named("write"), Named("read", "Reads.\nMore."), Named("list", "Lists.")});
  EXPECT_THAT(plan.core, ElementsAre("read"));  // a name in both lists ends up core
  EXPECT_THAT(plan.listed, ElementsAre("list"));
  EXPECT_THAT(plan.deferred, ElementsAre("write"));
  EXPECT_EQ(plan.tier.size(), 3u);
  // Listed tools appear with the first line of their description, and deferred tools by name only.
  // "read" is core, so its description is not shown here.
  EXPECT_EQ(plan.search.description,
            "Load the full schema of tools that are not shown in full, then call them by name (or "
            "with call_tool). Query by keywords, or \"select:a,b\" for exact names.\n\nAvailable "
            "tools:\n- list — Lists.\n\nMore tools (name only): write");
  EXPECT_EQ(plan.search.source, "builtin");
  // The search tool is marked read-only, while the call proxy gets no hints.
  EXPECT_TRUE(plan.search.hints && plan.search.hints->read_only);
  EXPECT_EQ(plan.call.description,
            "Call a tool loaded with tool_search, by name, with its arguments.");
  EXPECT_FALSE(plan.call.hints.has_value());
}

TEST(TierPlan, BudgetDemotesLeastUsedThenLargestFirst) {
  const std::vector<Tool> tools = {Named("small"), Named("big"), Named("used"), Named("other")};
  // Sizes in tokens: the tier tools 50 each, plus 10 for every tool the search tool lists.
  auto count = [](const Json& def) -> int64_t {
    const std::string name = def["name"];
    if (name == "tool_search") {
      const std::string text = def["description"];
      int64_t n = 50;
      // Each "\n- " is one listed-tool line, and ++at moves past the match. With two listed tools
      // the search tool counts 50 + 20 = 70.
      for (size_t at = 0; (at = text.find("\n- ", at)) != std::string::npos; ++at) n += 10;
      return n;
    }
    if (name == "call_tool") return 50;
    if (name == "small") return 5;
    if (name == "used") return 300;
    return 200;  // big, other
  };
  ToolTierOptions opts{
      .core = {"small", "big", "used", "other"},
      .usage_count = [](const std::string& name) -> int64_t { return name == "used" ? 9 : 0; },
      .count_tokens = count};
  // Without a budget (0 and no context window) nothing moves.
  EXPECT_EQ(BuildTierPlan(opts, tools).core.size(), 4u);
  {
    SCOPED_TRACE(
        "805 tokens in 600: big goes first (same size as other, earlier name), then other");
    // The budget here is the window divided by 20, which is 600. All core costs 5 + 200 + 300 +
    // 200 + 50 + 50 = 805. Demoting big gives 805 - 200 + 10 = 615, still over. Demoting other
    // gives 425, which fits. "used" has the highest usage count, so it is demoted last.
    opts.context_window = 20 * 600;
    const TierPlan plan = BuildTierPlan(opts, tools);
    EXPECT_THAT(plan.core, ElementsAre("small", "used"));
    EXPECT_THAT(plan.listed, ElementsAre("big", "other"));
  }
  {
    SCOPED_TRACE("a budget below the tier tools alone: everything ends deferred");
    // The explicit budget takes over from the window's 600. The two tier tools alone cost 100,
    // more than 10, so nothing can be listed and all four tools are deferred.
    opts.budget_tokens = 10;
    const TierPlan plan = BuildTierPlan(opts, tools);
    EXPECT_TRUE(plan.core.empty());
    EXPECT_TRUE(plan.listed.empty());
    EXPECT_EQ(plan.deferred.size(), 4u);
  }
  {
    SCOPED_TRACE("a negative budget is no budget");
    // The context window is still set, yet nothing is demoted: a negative budget also turns off
    // the budget derived from the window.
    opts.budget_tokens = -1;
    EXPECT_EQ(BuildTierPlan(opts, tools).core.size(), 4u);
  }
}

TEST(TierPlan, DefaultCountMatchesCountingEveryDefinition) {
  // The default counter keeps running sizes; a counter doing the same by encoding the whole
  // definitions each time must give the same plan at every budget.
  const std::vector<Tool> tools = Generated(60);
  std::vector<std::string> core;
  for (const Tool& t : tools) core.push_back(t.name);
  std::atomic<int> counted = 0;
  // The budgets range from below the tier tools' own cost (1) to more than the whole toolkit
  // (100000).
  for (int64_t budget : {1, 300, 700, 1500, 3000, 6000, 100000}) {
    SCOPED_TRACE(budget);
    // n[3] is the last digit of "t0xx". Its character code modulo 3 gives usage counts of 0 to 2,
    // so demotion order mixes usage ties with size.
    ToolTierOptions fast{.core = core,
                         .budget_tokens = budget,
                         .usage_count = [](const std::string& n) -> int64_t { return n[3] % 3; }};
    ToolTierOptions slow = fast;
    slow.count_tokens = [&counted](const Json& v) -> int64_t {
      ++counted;
      // This counter charges one token per four bytes of the marshalled definition, rounded up: 10
      // bytes cost (10 + 3) / 4 = 3.
      return static_cast<int64_t>((base::Marshal(v).size() + 3) / 4);
    };
    const TierPlan a = BuildTierPlan(fast, tools);
    const TierPlan b = BuildTierPlan(slow, tools);
    EXPECT_EQ(a.core, b.core);
    EXPECT_EQ(a.listed, b.listed);
    EXPECT_EQ(a.deferred, b.deferred);
    EXPECT_EQ(a.search.description, b.search.description);
  }
  // This check proves the slow counter was actually used rather than replaced by the default.
  EXPECT_GT(counted, 0);
}

TEST(TierPlan, EncodedSizeIsTheLengthOfTheEncoding) {
  // The values cover the integer limits of both signs, small floats, escapes, a U+2028, an invalid
  // byte and nested containers. EncodedSize must equal Marshal's byte length for every one of
  // them.
  const Json kValues[] = {
      nullptr,
      true,
      false,
      0,
      -42,
      Json(uint64_t{18446744073709551615u}),
      int64_t{-9223372036854775807} - 1,
      0.5,
      1e-7,
      "",
      "plain",
      "esc \" \\ \n\t\x01 <a> & \xE2\x80\xA8 \xFF é",
      Json::array(),
      Json::object(),
      Json::array({1, "two", nullptr, Json::array({Json::object()})}),
      Json{{"type", "object"},
           {"properties", Json{{"n", Json{{"type", "number"}, {"minimum", -1.25}}},
                               {"<k>", Json{{"enum", Json::array({"a", "é"})}}}}},
           {"required", Json::array({"n"})},
           {"additionalProperties", false}},
  };
  for (const Json& v : kValues) {
    EXPECT_EQ(internal::EncodedSize(v), base::Marshal(v).size()) << base::Marshal(v);
  }
}

TEST(TierPlan, FirstLineIsCutAtACharacter) {
  EXPECT_EQ(internal::FirstLine("one\ntwo"), "one");
  // Long lines are cut at 120 bytes and end with "…".
  EXPECT_EQ(internal::FirstLine(std::string(200, 'a')), std::string(120, 'a') + "…");
  // 119 ASCII bytes and a two-byte character across the cut: the character goes whole.
  EXPECT_EQ(internal::FirstLine(std::string(119, 'a') + "é" + std::string(50, 'b')),
            std::string(119, 'a') + "…");
  // Empty input stays empty and gets no ellipsis.
  EXPECT_EQ(internal::FirstLine(""), "");
}

TEST(ToolSearch, SelectsAndScores) {
  Toolkit toolkit({Named("read", "Read a file.", Json{{"type", "object"}}),
                   Named("grep", "Search file contents with a pattern; can read globs."),
                   Named("bread_maker", "Bakes."), Named("write", "Write a file.")});
  struct Case {
    const char* name;
    Json args;
    const char* output_start;
    bool is_error;
    std::vector<std::string> tools;
  };
  // In "select:" queries, names are trimmed and repeats are merged, and unknown names are dropped
  // if at least one name is known. Keyword queries are trimmed and compared without case. In "
  // READ ", "read" (matching its name) and "bread_maker" (containing it in its name) rank above
  // "grep" (matching only its description). A limit of 2.7 returns two tools, so the fraction is
  // dropped. A limit of 0 uses 5, and all four names contain "e" and come back in name order.
  const Case kCases[] = {
      {"no query", Json::object(), "tool_search: query is required", true, {}},
      {"select, unknown names dropped next to known ones",
       Json{{"query", "select: read , nope,read"}},
       "Loaded tools",
       false,
       {"read"}},
      {"select of unknown names only",
       Json{{"query", "select:nope,gone"}},
       "tool_search: no such tool: nope, gone",
       true,
       {}},
      {"select of nothing", Json{{"query", "select:"}}, "No matching tools.", false, {}},
      {"a name match outscores a description match",
       Json{{"query", "  READ "}},
       "Loaded tools",
       false,
       {"read", "bread_maker", "grep"}},
      {"limit",
       Json{{"query", "read file"}, {"limit", 2.7}},
       "Loaded tools",
       false,
       {"read", "bread_maker"}},
      {"a limit below 1 means 5",
       Json{{"query", "e"}, {"limit", 0}},
       "Loaded tools",
       false,
       {"bread_maker", "grep", "read", "write"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = internal::ToolSearch(&toolkit, c.args);
    EXPECT_THAT(r.output, ::testing::StartsWith(c.output_start));
    EXPECT_EQ(r.is_error, c.is_error);
    // Error results are not checked for metadata.
    if (c.is_error) continue;
    EXPECT_EQ(r.metadata["count"], c.tools.size());
    if (!c.tools.empty()) {
      EXPECT_EQ(r.metadata["tools"], Json(c.tools));
    }
  }
  const ToolResult one = internal::ToolSearch(&toolkit, Json{{"query", "select:read"}});
  // Loaded definitions are a JSON array indented by two spaces, with the schema under
  // "inputSchema".
  EXPECT_EQ(one.output,
            "Loaded tools (call by name, or with call_tool):\n[\n  {\n    \"name\": \"read\",\n"
            "    \"description\": \"Read a file.\",\n    \"inputSchema\": {\n      \"type\": "
            "\"object\"\n    }\n  }\n]");
}

class TiersRunTest : public ::testing::Test {
 protected:
  ClientOptions Options(bool tiers) {
    ClientOptions opts{.base_url = provider_.BaseURL(),
                       .model = "m",
                       .api_key = "k",
                       .retries = -1,
                       .on_metric = [this](const MetricEvent& m) {
                         std::lock_guard lock(mu_);
                         if (m.event == "tool") metrics_.push_back(m.tool + ":" + m.source);
                       }};
    if (tiers) {
      // The core list is given out of order on purpose: the offered tools come out sorted by name.
      opts.tool_tiers = std::make_shared<ToolTierOptions>(ToolTierOptions{
          .core = {"t001", "t000"}, .usage_count = [this](const std::string&) -> int64_t {
            // This counts reads of usage counts, so the test can tell when a tier plan is built
            // again.
            ++usage_reads_;
            return 0;
          }});
    }
    return opts;
  }

  FakeProvider provider_;
  std::mutex mu_;
  std::vector<std::string> metrics_;
  std::atomic<int> usage_reads_ = 0;
};

TEST_F(TiersRunTest, WithoutTiersTheTierToolsAreOrdinaryNames) {
  auto toolkit = std::make_shared<Toolkit>(Generated(3));
  provider_.Push(JsonReply(ToolCompletion({{"c1", "tool_search", R"({"query":"t"})"}})));
  provider_.Push(JsonReply(TextCompletion("ok")));
  // Without tool_tiers no tier tools are added. The model's call to tool_search gets an ordinary
  // unknown-tool result, and all 3 tools are offered.
  auto result = CreateClient(Options(false)).Run(base::Context::Background(), "q", toolkit);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(provider_.Bodies().at(0)["tools"].size(), 3u);
  EXPECT_EQ(result->tool_calls[0].output, "Unknown tool: tool_search");
}

TEST_F(TiersRunTest, OffersCoreToolsAndReachesTheRestThroughTheProxy) {
  auto toolkit = std::make_shared<Toolkit>(Generated(5));
  auto hooks = std::make_shared<Hooks>();
  std::vector<std::string> hooked;
  hooks->before_tool = [&hooked](
                           const base::Context&,
                           const BeforeToolEvent& ev) -> base::Result<std::optional<ToolOverride>> {
    hooked.push_back(ev.name);
    return std::optional<ToolOverride>();
  };
  ClientOptions opts = Options(true);
  opts.hooks = hooks;
  Client client = CreateClient(opts);
  // The first turn loads t003 through search. The second calls t003 through the proxy alongside a
  // direct call to t004. The third ends the run.
  provider_.Push(JsonReply(ToolCompletion({{"c1", "tool_search", R"({"query":"select:t003"})"}})));
  provider_.Push(JsonReply(ToolCompletion(
      {{"c2", "call_tool", R"({"name":"t003","arguments":{"p3":"x"}})"}, {"c3", "t004", "{}"}})));
  provider_.Push(JsonReply(TextCompletion("done")));
  auto queue = client.StreamWithID(base::Context::Background(), "q", toolkit, "");
  ASSERT_THAT(queue, IsOk());
  std::vector<std::string> seen;
  std::shared_ptr<const RunResult> done;
  while (auto ev = (*queue)->Receive()) {
    if (ev->type == "tool_call" || ev->type == "tool_result") {
      seen.push_back(ev->type + " " + ev->name + " via=" + ev->via);
    }
    if (ev->type == "done") done = ev->result;
  }
  // Both calls of a turn are announced before either result. The proxied call is reported under
  // the inner tool's name with via=call_tool.
  EXPECT_THAT(seen, ElementsAre("tool_call tool_search via=", "tool_result tool_search via=",
                                "tool_call t003 via=call_tool", "tool_call t004 via=",
                                "tool_result t003 via=call_tool", "tool_result t004 via="));
  ASSERT_NE(done, nullptr);
  ASSERT_EQ(done->tool_calls.size(), 3u);
  EXPECT_EQ(done->tool_calls[1].name, "t003");
  // The recorded call holds the inner arguments, not the proxy's name-and-arguments wrapper.
  EXPECT_EQ(done->tool_calls[1].args, (Json{{"p3", "x"}}));
  EXPECT_THAT(done->tool_calls[0].output, HasSubstr("\"name\": \"t003\""));
  EXPECT_THAT(hooked, ElementsAre("t003", "t004"));  // the search runs without hooks
  // The first tool metric is the search with source "builtin". The other two are not pinned.
  EXPECT_THAT(metrics_, ElementsAre("tool_search:builtin", ::testing::_, ::testing::_));

  // Core tools in name order, then the two tier tools; the tool messages keep the proxy's name.
  const Json first = provider_.Bodies().at(0);
  std::vector<std::string> offered;
  for (const Json& t : first["tools"]) offered.push_back(t["function"]["name"]);
  // t002 to t004 are not in core, and with no budget they are listed in the search description
  // rather than offered.
  EXPECT_THAT(offered, ElementsAre("t000", "t001", "tool_search", "call_tool"));
  EXPECT_THAT(first["tools"][2]["function"]["description"].get<std::string>(),
              HasSubstr("\n- t002 — Tool 2 does"));
  // In the third request, the tool message at this position answers the proxy call, so it carries
  // that call's id, c2.
  EXPECT_EQ(provider_.Bodies().at(2)["messages"][4]["tool_call_id"], "c2");

  // The plan is made once per toolkit: a second run reads no usage counts again.
  const int reads = usage_reads_;
  provider_.Push(JsonReply(TextCompletion("again")));
  // The same toolkit object is used again, so the plan is reused and usage counts are not read
  // again.
  ASSERT_THAT(client.Run(base::Context::Background(), "q", toolkit), IsOk());
  EXPECT_EQ(usage_reads_, reads);
}

}  // namespace
}  // namespace quorvex
