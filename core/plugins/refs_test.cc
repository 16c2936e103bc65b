/*
 * Checks plugin references, error texts and dependency resolution, mostly through tables of cases.
 * The resolution tests build a DependencyContext over a small in-memory graph with context_of and
 * run it through resolve, which flattens the outcome to "ok" or the error's text. They compare
 * that text and, on success, the order in which plugins come out.
 */
#include "core/plugins/refs.h"

#include <gtest/gtest.h>

#include "core/plugins/dependency.h"
#include "core/plugins/error.h"

namespace tevra::plugins {
namespace {

TEST(PluginRefs, ParseSplitsAtTheFirstTwoAtSigns) {
  struct Case {
    std::string text;
    std::string name;
    std::optional<std::string> marketplace;
  };
  // An at sign with nothing after it gives an empty marketplace, which is not the same as none.
  // Empty pieces are kept because parsing does not validate.
  const Case cases[] = {{"lint", "lint", std::nullopt},
                        {"lint@tools", "lint", "tools"},
                        {"lint@tools@extra", "lint", "tools"},
                        {"lint@", "lint", ""},
                        {"@tools", "", "tools"}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_plugin_ref(c.text), (PluginRef{c.name, c.marketplace})) << c.text;
  }
}

TEST(PluginRefs, IdentifierRule) {
  for (const char* ok : {"lint", "lint_2.x", "9a", "a-b"}) EXPECT_TRUE(is_valid_plugin_identifier(ok)) << ok;
  // Covers empty text, a wrong first character (dash, dot, underscore) and characters outside the
  // set: a separator, a space, an at sign and a letter beyond ASCII.
  for (const char* bad : {"", "-lint", ".hidden", "..", "../x", "a/b", "a b", "a@b", "_x", "é"}) {
    EXPECT_FALSE(is_valid_plugin_identifier(bad)) << bad;
  }
}

TEST(PluginRefs, DependencyListsNormalise) {
  struct Case {
    std::string json;
    std::vector<std::string> refs;
    std::string error;  // the start of the message when reading fails
  };
  // The good cases show that an unknown member such as x is passed over, a null marketplace counts
  // as absent, and duplicates stay in the list.
  const Case cases[] = {
      {R"(["lint", {"name":"fmt","marketplace":"tools","x":1}, "docs@tools@^2.0"])",
       {"lint", "fmt@tools", "docs@tools"},
       ""},
      {R"(["lint@^1.0"])", {"lint"}, ""},
      {R"(null)", {}, ""},
      {R"([{"name":"a","marketplace":null}, "a"])", {"a", "a"}, ""},
      {R"(["lint@^1@x"])", {}, "invalid dependency ref 'lint@^1@x'"},
      {R"(["lint@"])", {}, "invalid dependency ref 'lint@'"},
      {R"(["-lint"])", {}, "invalid dependency ref '-lint'"},
      {R"(["a@b@c"])", {}, "invalid dependency ref 'a@b@c'"},
      {R"([{"name":"lint@tools"}])", {}, "invalid dependency name 'lint@tools'"},
      {R"([{"name":"lint","marketplace":"../x"}])", {}, "invalid dependency marketplace '../x'"},
      {R"([{"marketplace":"m"}])", {}, "data did not match any variant of untagged enum DependencyRefRaw"},
      {R"([3])", {}, "data did not match any variant of untagged enum DependencyRefRaw"},
      {R"("lint")", {}, "invalid type: string \"lint\""},
  };
  for (const auto& c : cases) {
    auto read = read_dependency_refs(c.json);
    if (c.error.empty()) {
      // The streamed read.error() is evaluated only when the assertion fails, so it is not called
      // on a successful read.
      ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().to_string();
      EXPECT_EQ(read->refs, c.refs) << c.json;
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_TRUE(read.error().to_string().starts_with(c.error)) << read.error().to_string();
    }
  }
}

TEST(PluginRefs, QualifyTakesTheDependentsMarketplace) {
  EXPECT_EQ(plugin_dependency_qualify("fmt", "lint@tools"), "fmt@tools");
  for (const char* dependent : {"lint@inline", "lint@managed", "lint"}) {
    EXPECT_EQ(plugin_dependency_qualify("fmt", dependent), "fmt") << dependent;
  }
  // A dependency that names its own marketplace keeps it, whatever the dependent's is.
  EXPECT_EQ(plugin_dependency_qualify("fmt@other", "lint@tools"), "fmt@other");
}

TEST(PluginErrors, Texts) {
  struct Case {
    PluginError error;
    std::string text;
  };
  // Whole texts are compared, so a change of wording has to be made here too. A cycle of one
  // reference is written without an arrow.
  const Case cases[] = {
      {PluginError::io("/p/x", "No such file or directory (os error 2)"),
       "io at /p/x: No such file or directory (os error 2)"},
      {PluginError::missing_manifest("/p"), "no plugin manifest under /p (expected .pavix-plugin/plugin.json)"},
      {PluginError::missing_marketplace("/m"), "no marketplace.json under /m"},
      {PluginError::parse("/p/plugin.json", "x"), "parse /p/plugin.json: x"},
      {PluginError::invalid("/p/plugin.json", "`name` must not be empty"),
       "invalid /p/plugin.json: `name` must not be empty"},
      {PluginError::state("/c.json", "y"), "plugin state /c.json: y"},
      {PluginError::source("size exceeded"), "size exceeded"},
      {PluginError::unsatisfied("lint", "lint@tools", "fmt@tools", UnsatisfiedReason::kNotEnabled),
       "dependency unsatisfied: plugin 'lint' (lint@tools) needs 'fmt@tools' (not-enabled)"},
      {PluginError::cycle({"a@m", "b@m", "c@m"}), "dependency cycle: a@m → b@m → c@m"},
      {PluginError::cycle({"a@m"}), "dependency cycle: a@m"},
      {PluginError::not_found("z@m", "a@m"),
       "dependency 'z@m' (required by a@m) not found in any configured marketplace"},
      {PluginError::cross_marketplace("x@n", "a@m"),
       "cross-marketplace dependency 'x@n' (required by a@m) blocked; add its marketplace to "
       "allowCrossMarketplaceDependenciesOn or install it manually first"},
      {PluginError::other("just this"), "just this"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// ---- resolution -------------------------------------------------------------------------------------

DependencyContext context_of(std::map<std::string, std::vector<std::string>> graph, std::string root) {
  DependencyContext c;
  c.root = root;
  c.root_marketplace = parse_plugin_ref(root).marketplace;
  // The lambda holds its own copy of the graph, so the context stays usable after this function
  // returns. A reference missing from the graph gives nullopt, while one with an empty list is
  // known and needs nothing.
  c.lookup = [graph](const std::string& ref) -> std::optional<std::vector<std::string>> {
    auto it = graph.find(ref);
    if (it == graph.end()) return std::nullopt;
    return it->second;
  };
  return c;
}

// order is written on success only; after an error the caller's vector keeps what it held before.
std::string resolve(const DependencyContext& c, std::vector<std::string>* order = nullptr) {
  DependencyWalk walk;
  auto r = resolve_plugin_dependencies(c, walk, c.root, c.root);
  if (!r) return r.error().to_string();
  if (order) *order = walk.order;
  return "ok";
}

TEST(PluginDependencies, Resolution) {
  // Each bare name is completed with m, and the reference that closes the loop is printed a second
  // time at the end.
  EXPECT_EQ(resolve(context_of({{"a@m", {"b"}}, {"b@m", {"c"}}, {"c@m", {"a"}}}, "a@m")),
            "dependency cycle: a@m → b@m → c@m → a@m");
  // The loop lies below the root, yet the text starts at the root and shows the whole path to it.
  EXPECT_EQ(resolve(context_of({{"r@m", {"a"}}, {"a@m", {"b"}}, {"b@m", {"a"}}}, "r@m")),
            "dependency cycle: r@m → a@m → b@m → a@m");

  std::vector<std::string> order;
  // A diamond: d@m is needed by both b@m and c@m but is listed once, and each plugin comes after
  // what it needs.
  EXPECT_EQ(resolve(context_of({{"a@m", {"b", "c"}}, {"b@m", {"d"}}, {"c@m", {"d"}}, {"d@m", {}}}, "a@m"), &order),
            "ok");
  EXPECT_EQ(order, (std::vector<std::string>{"d@m", "b@m", "c@m", "a@m"}));

  // An installed, enabled dependency is neither installed again nor looked into; the root is.
  auto installed = context_of({{"a@m", {"b"}}}, "a@m");
  // b@m is not in the graph, so a lookup of it would end in "not found"; the "ok" shows that none
  // decided the outcome.
  installed.installed = {"b@m", "a@m"};
  EXPECT_EQ(resolve(installed, &order), "ok");
  EXPECT_EQ(order, (std::vector<std::string>{"a@m"}));

  // x@n is in the graph, so the refusal comes from its marketplace, which differs from the root's
  // m.
  EXPECT_EQ(resolve(context_of({{"a@m", {"x@n"}}, {"x@n", {}}}, "a@m")),
            PluginError::cross_marketplace("x@n", "a@m").to_string());
  // With n allowed, the bare y is completed from x@n, its direct dependent, to y@n, not from the
  // root to y@m.
  auto allowed = context_of({{"a@m", {"x@n"}}, {"x@n", {"y"}}, {"y@n", {}}}, "a@m");
  allowed.allowed = {"n"};
  EXPECT_EQ(resolve(allowed, &order), "ok");
  EXPECT_EQ(order, (std::vector<std::string>{"y@n", "x@n", "a@m"}));

  // The error names z@m, the completed form, and not the bare z of the list.
  EXPECT_EQ(resolve(context_of({{"a@m", {"z"}}}, "a@m")), PluginError::not_found("z@m", "a@m").to_string());
}

LoadedPlugin loaded(std::string name, std::string qualified, bool enabled, std::vector<std::string> deps) {
  LoadedPlugin p;
  p.name = name;
  p.manifest.name = name;
  p.qualified_name = qualified;
  p.enabled = enabled;
  p.manifest.dependencies.refs = std::move(deps);
  return p;
}

TEST(PluginDependencies, DependentsAndWarning) {
  // fmt names lint bare, which its own marketplace completes to lint@tools; docs names it in full.
  // off needs it as well but is disabled, so it is not among the dependents.
  std::vector<LoadedPlugin> plugins = {
      loaded("fmt", "fmt@tools", true, {"lint"}), loaded("docs", "docs@tools", true, {"lint@tools"}),
      loaded("off", "off@tools", false, {"lint"}), loaded("lint", "lint@tools", true, {})};
  auto names = plugin_dependents_find(plugins, "lint@tools");
  EXPECT_EQ(names, (std::vector<std::string>{"fmt", "docs"}));
  EXPECT_EQ(format_required_by_warning(names), " — warning: required by fmt, docs");
  // No dependents gives an empty text.
  EXPECT_EQ(format_required_by_warning({}), "");
  // Typed without its marketplace, "lint" is not what fmt's completed reference names.
  EXPECT_EQ(plugin_dependents_find(plugins, "lint"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tevra::plugins
