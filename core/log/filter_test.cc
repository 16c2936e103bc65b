/*
 * Checks filter parsing and decisions through tables of filter texts and expected answers. One
 * table sends (target, level) pairs through `enabled`, another lists the texts `parse` must
 * reject, and a third compares `most_verbose`. The filter text is streamed into the failure
 * messages of the loops, so a failing row can be found without a debugger.
 */
#include "core/log/filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tevra::log {
namespace {

// One question put to a parsed filter: should an event at `level` for `target` pass?
struct Probe {
  const char* target;
  Level level;
  bool passes;
};

// A filter text that must parse, with the probes to run against it.
struct Case {
  const char* spec;
  std::vector<Probe> probes;
};

TEST(FilterTest, DirectivesDecideWhichEventsPass) {
  // The first row probes both sides of the "::" rule: "tevra::startup::phase" inherits info, while
  // "tevra::startupx" and the parent "tevra" fall back to the bare warn. The governance row has
  // three nested thresholds, and the longest covering one decides, so "judge" gets trace although
  // its parent is off.
  const std::vector<Case> cases = {
      {"warn,tevra::startup=info",
       {{"tevra::config", Level::kWarn, true},
        {"tevra_core::session", Level::kError, true},
        {"tevra::config", Level::kInfo, false},
        {"tevra::startup", Level::kInfo, true},
        {"tevra::startup::phase", Level::kInfo, true},
        {"tevra::startupx", Level::kInfo, false},
        {"tevra", Level::kInfo, false},
        {"tevra::startup", Level::kDebug, false}}},
      {"tevra::mcp=debug",
       {{"tevra::mcp", Level::kDebug, true},
        {"tevra::mcp::oauth", Level::kTrace, false},
        {"tevra::mcp::oauth", Level::kDebug, true},
        {"tevra::startup", Level::kInfo, false},
        {"tevra::config", Level::kError, false}}},
      {"info,tevra::governance=off,tevra::governance::judge=trace",
       {{"tevra::governance::judge", Level::kTrace, true},
        {"tevra::governance", Level::kError, false},
        {"tevra::governance::layout", Level::kError, false},
        {"tevra::agent", Level::kInfo, true},
        {"tevra::agent", Level::kDebug, false}}},
      // Order does not matter for specificity; among equal targets the later one wins.
      {"tevra::mcp=trace,error,tevra::mcp=warn",
       {{"tevra::mcp", Level::kInfo, false},
        {"tevra::mcp", Level::kWarn, true},
        {"tevra::config", Level::kWarn, false}}},
      {"off", {{"tevra::config", Level::kError, false}}},
      {"", {{"tevra::config", Level::kError, false}, {"tevra::startup", Level::kInfo, false}}},
      {",, ,", {{"tevra::config", Level::kError, false}}},
      {" WARN , tevra::mcp = Debug ", {{"tevra::config", Level::kWarn, true}, {"tevra::mcp", Level::kDebug, true}}},
      // A bare target lets every level of that target through.
      {"tevra::hooks", {{"tevra::hooks", Level::kTrace, true}, {"tevra::config", Level::kError, false}}},
  };
  for (const auto& c : cases) {
    const auto filter = Filter::parse(c.spec);
    // Asserted because the filter is dereferenced in the loop below. Texts without any directive,
    // such as "" and ",, ,", also have to parse; they give an empty filter, not a failure.
    ASSERT_TRUE(filter.has_value()) << c.spec;
    for (const auto& p : c.probes) {
      EXPECT_EQ(filter->enabled(p.level, p.target), p.passes)
          << "spec \"" << c.spec << "\" target " << p.target << " level " << static_cast<int>(p.level);
    }
  }
}

TEST(FilterTest, MalformedPieceDropsTheWholeFilterText) {
  // In these texts one piece is bad and any other is valid, which shows that the good pieces are
  // not kept. "=warn" fails on its empty target and "debug,tevra::mcp=" on its empty level.
  for (const char* spec : {"warn,tevra::mcp=loud", "warn,not a directive", "=warn", "info,a=b=c",
                           "debug,tevra::mcp=", "warn,[span]", "warn,\"x\""}) {
    EXPECT_FALSE(Filter::parse(spec).has_value()) << spec;
    // from_spec falls back to the default, silently.
    const auto filter = Filter::from_spec(spec);
    // Comparing directives is stricter than probing: it needs the same targets and levels in the
    // same order.
    EXPECT_EQ(filter.directives(), Filter::default_filter().directives()) << spec;
    EXPECT_TRUE(filter.enabled(Level::kInfo, "tevra::startup")) << spec;
    EXPECT_FALSE(filter.enabled(Level::kDebug, "tevra::mcp")) << spec;
  }
}

TEST(FilterTest, FilterTextRules) {
  EXPECT_EQ(Filter::from_spec(std::nullopt).directives(), Filter::default_filter().directives());
  // The default exists twice, as text in the header and as directives built by hand in
  // `default_filter`. This keeps the two in step when one is edited.
  EXPECT_EQ(Filter::parse(kDefaultFilterSpec)->directives(), Filter::default_filter().directives());
  // Empty means "nothing", not "default".
  const auto empty = Filter::from_spec("");
  // An empty text is present but holds no directive, so it must not be treated like `nullopt`
  // above.
  EXPECT_TRUE(empty.directives().empty());
  EXPECT_FALSE(empty.enabled(Level::kError, "tevra::startup"));
}

TEST(FilterTest, MostVerboseLevel) {
  struct MvCase {
    const char* spec;
    LevelFilter expected;
  };
  // Order plays no part in the result. "tevra::x=off,warn" gives warn, since off (5) is the least
  // verbose value and never lowers the minimum.
  const std::vector<MvCase> cases = {
      {"warn,tevra::startup=info", LevelFilter::kInfo},
      {"", LevelFilter::kOff},
      {"off", LevelFilter::kOff},
      {"error,tevra::x=trace", LevelFilter::kTrace},
      {"tevra::x=off,warn", LevelFilter::kWarn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.spec)->most_verbose(), c.expected) << c.spec;
  }
}

}  // namespace
}  // namespace tevra::log
