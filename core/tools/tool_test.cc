/*
 * Pins the contracts of the shared tool code: where summaries are cut and how each kind of JSON
 * value reads, that an operation calls its tool lazily and at most once, and how the shared stores
 * answer inserts, duplicates and removals. A small counting tool stands in for a real one, so the
 * tests can see whether a call took place.
 */
#include "core/tools/tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace tevra::tools {
namespace {

using nlohmann::json;

TEST(ToolSummary, TruncatesByCharactersNotBytes) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Each of these characters takes three bytes in UTF-8, so the 80-character text is 240 bytes
  // long and must still come back whole; a limit in bytes would cut it after 26 characters.
  std::string cjk81;
  std::string cjk80;
  for (int i = 0; i < 81; ++i) cjk81 += "中";
  for (int i = 0; i < 80; ++i) cjk80 += "中";
  const std::vector<Case> cases = {
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::string(80, 'a') + "\u2026"},
      {cjk81, cjk80 + "\u2026"},
      {cjk80, cjk80},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_80_chars_ellipsis(c.text), c.want) << c.text.size();
}

TEST(ToolSummary, GenericSummaryOfEachValueKind) {
  struct Case {
    json input;
    std::string want;
  };
  // The members b and a come out as "a: x, b: 2" because a json object keeps its keys sorted. A
  // string directly under a key is shown bare, while one nested in an array keeps its JSON quotes.
  const std::vector<Case> cases = {
      {nullptr, ""},
      {json::object(), ""},
      {json{{"b", 2}, {"a", "x"}}, "a: x, b: 2"},
      {json{{"k", json::array({1, "two"})}}, "k: [1,\"two\"]"},
      {json("plain"), "plain"},
      {json(true), "true"},
      {json::array({1, 2}), "[1,2]"},
      {json{{"long", std::string(100, 'z')}}, "long: " + std::string(80, 'z') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_input_summary(c.input), c.want) << c.input.dump();
  EXPECT_EQ(tool_member_summary(json{{"path", "src/a.rs"}, {"x", 1}}, "path"), "src/a.rs");
  // The member exists but is no string, so the generic summary is used, which puts the key in
  // front.
  EXPECT_EQ(tool_member_summary(json{{"path", 3}}, "path"), "path: 3");
}

// Counts its calls and fails on request. The counter is mutable because call is const, and atomic
// because a tool must allow for calls that run at the same time.
class CountingTool final : public Tool {
 public:
  std::string name() const override { return "counting"; }
  std::string description() const override { return "counts calls"; }
  json input_schema() const override { return json::object(); }
  PermissionClass permission_class() const override { return PermissionClass::kRead; }
  std::string display_label() const override { return "Count"; }
  ToolCallText call(json input, const ToolContext& context) const override {
    ++calls;
    // value() throws on anything but an object, so the inputs given to this tool have to be
    // objects.
    if (input.value("fail", false)) {
      AgentError e;
      e.kind = AgentError::Kind::kTool;
      e.message = "no luck";
      return std::unexpected(e);
    }
    return "called " + context.tool_call_id;
  }
  mutable std::atomic<int> calls{0};
};

TEST(ToolCallOperation, StartsLazilyRunsOnceAndPassesErrorsThrough) {
  CountingTool tool;
  ToolContext ctx;
  ctx.tool_call_id = "c1";
  // The operation keeps only pointers to the tool and the context, so both must outlive it.
  ToolCallOperation op = tool.call_boxed(json::object(), ctx);
  EXPECT_EQ(tool.calls, 0) << "creating the operation must not call the tool";
  auto r = op.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "called c1");
  EXPECT_THROW(op.run(), std::logic_error);
  EXPECT_EQ(tool.calls, 1) << "a second run must never call the tool again";

  // The first operation is used up, so the failing input needs one of its own.
  ToolCallOperation failing = tool.call_boxed(json{{"fail", true}}, ctx);
  auto e = failing.run();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "tool error: no luck");
}

TEST(ToolGuardReports, SecondInsertReturnsTheFirst) {
  ToolGuardReports reports;
  session::ToolGuardReport a;
  a.tool_name = "grep";
  session::ToolGuardReport b;
  b.tool_name = "glob";
  // An empty result means the id was new, not that the insert failed.
  EXPECT_FALSE(reports.insert("id", a));
  auto previous = reports.insert("id", b);
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->tool_name, "grep");
  EXPECT_EQ(reports.get("id")->tool_name, "glob");
}

TEST(SharedRoots, ChangesAreSeenByEveryHolder) {
  auto roots = std::make_shared<SharedRoots>();
  // Copies the pointer, not the list: both names lead to one SharedRoots, so a change made through
  // either shows in the other.
  auto other = roots;
  EXPECT_TRUE(roots->add("/a"));
  EXPECT_FALSE(roots->add("/a"));
  // The single entry also shows that the refused second add stored nothing.
  EXPECT_EQ(other->snapshot(), std::vector<std::string>{"/a"});
  EXPECT_TRUE(other->remove("/a"));
  EXPECT_TRUE(roots->snapshot().empty());
}

}  // namespace
}  // namespace tevra::tools
