#include "cli/startup/stack_plugins.h"

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using plugins::PluginRoot;
using plugins::UnsatisfiedReason;

// Plugin folders made at test time; each root's manifest names its dependencies.
class PrunePlugins : public ::testing::Test {
 protected:
  PluginRoot root(const std::string& key, bool enabled, const std::string& deps, bool readable = true) {
    const fs::path dir = dir_ / std::to_string(++made_) / key;
    const std::string name = plugins::parse_plugin_ref(key).name;
    if (readable) {
      testing::write_file(dir / ".pavix-plugin/plugin.json",
                          R"({"name":")" + name + R"(","dependencies":[)" + deps + "]}");
    }
    const bool inline_root = key.ends_with("@inline");
    return PluginRoot{dir,     inline_root ? "--plugin-dir" : key,
                      key,     inline_root ? std::nullopt : std::optional<std::string>(name),
                      enabled, false};
  }
  std::string run(const std::vector<PluginRoot>& roots) {
    std::vector<DroppedPlugin> dropped;
    auto kept = prune_plugin_roots(roots, dropped);
    std::string out;
    for (const auto& r : kept) out += r.qualified_name + " ";
    out += "|";
    for (const auto& d : dropped) {
      out += " " + plugins::PluginError::unsatisfied(d.name, d.qualified_name, d.dependency, d.reason).to_string();
    }
    return out;
  }
  testing::TempDir dir_{"pavix-prune"};
  int made_ = 0;
};

TEST_F(PrunePlugins, Table) {
  struct Case {
    std::vector<PluginRoot> roots;
    std::string result;
  };
  const std::string nf = "dependency unsatisfied: plugin ";
  const Case cases[] = {
      {{root("a@m", true, R"("b")"), root("b@m", false, "")}, "| " + nf + "'a' (a@m) needs 'b@m' (not-enabled)"},
      {{root("a@m", true, R"("c")")}, "| " + nf + "'a' (a@m) needs 'c@m' (not-found)"},
      // An enabled dependency whose manifest cannot be read is no candidate, but still loads.
      {{root("a@m", true, R"("d")"), root("d@m", true, "", false)},
       "d@m | " + nf + "'a' (a@m) needs 'd@m' (not-found)"},
      // A chain: b first, then a in the same pass, or in the next when a comes first.
      {{root("b@m", true, R"("c")"), root("a@m", true, R"("b")")},
       "| " + nf + "'b' (b@m) needs 'c@m' (not-found) " + nf + "'a' (a@m) needs 'b@m' (not-enabled)"},
      {{root("a@m", true, R"("b")"), root("b@m", true, R"("c")")},
       "| " + nf + "'b' (b@m) needs 'c@m' (not-found) " + nf + "'a' (a@m) needs 'b@m' (not-enabled)"},
      // An inline plugin's bare dependency is met by a live plugin of that name anywhere.
      {{root("p@inline", true, R"("x")"), root("x@n", true, "")}, "p@inline x@n |"},
      // Two plugins named x, one dropped: the other still meets a bare dependency.
      {{root("x@m", true, R"("gone@m")"), root("x@n", true, ""), root("q@inline", true, R"("x")")},
       "x@n q@inline | " + nf + "'x' (x@m) needs 'gone@m' (not-found)"},
      {{root("off@m", false, R"("gone")")}, "|"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.roots), c.result);
}

}  // namespace
}  // namespace tevra::cli
