// Manifests, catalogues, sources and their placement, and the state file, on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/plugins/manifest.h"
#include "core/plugins/marketplace.h"
#include "core/plugins/source.h"
#include "core/plugins/state.h"
#include "tests/support/testing/testing.h"

namespace tevra::plugins {
namespace {

using testing::read_file;
using testing::write_file;

// `root_` is only a path; nothing creates it until a test writes below it. It is built from
// `dir_`, so `dir_` has to be declared first.
class PluginFiles : public ::testing::Test {
 protected:
  testing::TempDir dir_{"pavix-plugin-files"};
  fs::path root_ = dir_ / "p";
};

TEST_F(PluginFiles, ManifestLocationAndReading) {
  EXPECT_EQ(read_plugin_manifest(root_).error().to_string(), PluginError::missing_manifest(root_).to_string());
  fs::create_directories(root_ / ".claude-plugin");
  EXPECT_FALSE(read_plugin_manifest(root_).has_value()) << "an empty .claude-plugin holds no manifest";
  write_file(root_ / ".claude-plugin/plugin.json", R"({"name":"second"})");
  // `.pavix-plugin` is preferred over `.claude-plugin`, which the last step proves by having both
  // files present. A folder of the manifest's name must not stop the fall back to the second
  // place.
  fs::create_directories(root_ / ".pavix-plugin/plugin.json");  // a folder counts as absent
  EXPECT_EQ(read_plugin_manifest(root_)->name, "second");
  // fs::remove deletes an empty folder too, which frees the name for the real file.
  fs::remove(root_ / ".pavix-plugin/plugin.json");
  write_file(root_ / ".pavix-plugin/plugin.json", R"({"name":"first"})");
  EXPECT_EQ(read_plugin_manifest(root_)->name, "first");
}

TEST_F(PluginFiles, ManifestFields) {
  struct Case {
    std::string json;
    std::string error;  // the start of the message; empty when it reads
  };
  const fs::path file = root_ / ".pavix-plugin/plugin.json";
  // Several near pairs mark the limits: a blank name is refused while " a " is accepted, null is
  // refused for `keywords` but accepted for `dependencies`, and an author without a name matches
  // neither the text form nor the object form. A byte order mark fails as a parse error, but an
  // invalid UTF-8 byte fails earlier, as a reading error.
  const Case cases[] = {
      {R"({"name":"  "})", "invalid " + file.string() + ": `name` must not be empty"},
      {R"({"name":" a "})", ""},
      {R"({})", "parse " + file.string() + ": missing field `name`"},
      {R"({"name":"a","name":"b"})", "parse " + file.string() + ": duplicate field `name`"},
      {R"({"name":"a","keywords":null})", "parse "},
      {R"({"name":"a","dependencies":null,"unknown":[1,{}]})", ""},
      {R"({"name":"a","author":"me"})", ""},
      {R"({"name":"a","author":{"name":"me","email":"e"}})", ""},
      {R"({"name":"a","author":{"email":"e"}})",
       "parse " + file.string() + ": data did not match any variant of untagged enum Author"},
      {R"({"name":"a","author":3})", "parse "},
      {R"({"name":"a","commands":3})",
       "parse " + file.string() + ": data did not match any variant of untagged enum PathSpec"},
      {"", "parse "},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "parse "},
      {"{\"name\":\"\xFF\"}", "io at "},
  };
  for (const auto& c : cases) {
    write_file(file, c.json);
    auto m = read_plugin_manifest(root_);
    if (c.error.empty()) {
      // gtest evaluates the streamed part only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(m.has_value()) << c.json << ": " << m.error().to_string();
    } else {
      ASSERT_FALSE(m.has_value()) << c.json;
      // Just the start is compared, so a case that gives "parse " accepts whatever wording
      // follows.
      EXPECT_TRUE(m.error().to_string().starts_with(c.error)) << m.error().to_string();
    }
  }
  // A single string and a list both come out as entries. An empty list stays a present value with
  // no entries, whereas a null `lsp` reads as absent. The name keeps its surrounding blanks, since
  // the blank check does not trim what is stored.
  write_file(file, R"({"name":" a ","commands":["x","y"],"skills":[],"agents":"one","lsp":null})");
  auto m = read_plugin_manifest(root_);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->name, " a ");
  EXPECT_EQ(path_spec_entries(*m->commands), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(path_spec_entries(*m->skills).empty());
  EXPECT_EQ(path_spec_entries(*m->agents), std::vector<std::string>{"one"});
  EXPECT_FALSE(m->lsp.has_value());
}

TEST_F(PluginFiles, PlaceholdersAndDeclaredPaths) {
  // This folder need not exist: resolving is done on the text alone. That is also why "./a/../b"
  // keeps its dots, as path equality compares element by element and would tell it from
  // "/plugins/p/b".
  const fs::path root = "/plugins/p";
  EXPECT_EQ(resolve_plugin_path(root, "${PAVIX_PLUGIN_ROOT}/bin"), fs::path("/plugins/p/bin"));
  EXPECT_EQ(resolve_plugin_path(root, "sub/tools"), fs::path("/plugins/p/sub/tools"));
  EXPECT_EQ(resolve_plugin_path(root, "/x"), fs::path("/x"));
  EXPECT_EQ(resolve_plugin_path(root, "$CLAUDE_PLUGIN_ROOT"), fs::path("/plugins/p"));
  EXPECT_EQ(resolve_plugin_path(root, "./a/../b"), fs::path("/plugins/p/./a/../b"));
  // The form without braces is replaced wherever it occurs, even at the start of a longer word, so
  // `_DIR` is left hanging on the root. Other variables stay untouched.
  EXPECT_EQ(substitute_plugin_root("$PAVIX_PLUGIN_ROOT_DIR ${CLAUDE_PLUGIN_ROOT} $HOME", root),
            "/plugins/p_DIR /plugins/p $HOME");
  // The JSON variant escapes the root before inserting it: the quote and the backslash in /a"b\c
  // each gain a backslash, so the text remains valid JSON.
  EXPECT_EQ(substitute_plugin_root_json(R"("${PAVIX_PLUGIN_ROOT}/x")", R"(/a"b\c)"), R"("/a\"b\\c/x")");

  fs::create_directories(root_ / "skills");
  std::vector<std::string> problems;
  // Of the two declared paths just "nope" is missing, so one problem is expected; a field that is
  // not declared adds none.
  validate_manifest_paths(root_, "skills", PathSpec{std::vector<std::string>{"skills", "nope"}}, problems);
  validate_manifest_paths(root_, "hooks", std::nullopt, problems);
  EXPECT_EQ(problems,
            std::vector<std::string>{"skills path declared in manifest does not exist: " + (root_ / "nope").string()});
}

TEST_F(PluginFiles, MarketplaceReading) {
  const fs::path m = dir_ / "m";
  EXPECT_EQ(read_marketplace(m).error().to_string(), "no marketplace.json under " + m.string());
  // The file directly in the folder serves as a fallback. It stays in place when the next step
  // writes the one under `.pavix-plugin`, whose name "tools" then has to win over "top".
  write_file(m / "marketplace.json", R"({"name":"top"})");
  EXPECT_EQ(read_marketplace(m)->name, "top");
  // Three entries go in and two come out: the blank name is dropped, but the two "lint" entries
  // are both kept, in order.
  write_file(m / ".pavix-plugin/marketplace.json",
             R"({"name":"tools","plugins":[{"name":" ","source":"./x"},{"name":"lint","source":"./plugins/lint"},)"
             R"({"name":"lint","source":{"source":"github","repo":"o/r"}}]})");
  auto market = read_marketplace(m);
  ASSERT_TRUE(market.has_value()) << market.error().to_string();
  EXPECT_EQ(market->name, "tools");
  ASSERT_EQ(market->plugins.size(), 2u) << "the blank entry disappears";
  EXPECT_FALSE(market->plugins[0].strict);
  EXPECT_TRUE(market->allow_cross_marketplace_dependencies_on.empty());
  // With duplicate names the lookup gives the first, hence the local path rather than the GitHub
  // source. Matching is case-sensitive.
  const auto* lint = find_marketplace_entry(market->plugins, "lint");
  ASSERT_NE(lint, nullptr);
  EXPECT_EQ(plugin_source_local_path(lint->source), "./plugins/lint");
  EXPECT_EQ(plugin_source_local_path(market->plugins[1].source), std::nullopt);
  EXPECT_EQ(find_marketplace_entry(market->plugins, "Lint"), nullptr);

  const fs::path file = m / ".pavix-plugin/marketplace.json";
  write_file(file, R"({"name":" "})");
  EXPECT_EQ(read_marketplace(m).error().to_string(),
            "invalid " + file.string() + ": marketplace `name` must not be empty");
  // A blank entry name is merely dropped, but an entry without any name fails the whole catalogue.
  write_file(file, R"({"name":"t","plugins":[{"source":"./x"}]})");
  EXPECT_TRUE(read_marketplace(m).error().to_string().starts_with("parse " + file.string() + ": missing field `name`"));
  // A name that would climb out of `marketplaces` when it becomes a folder name.
  write_file(file, R"({"name":"../../victim"})");
  // The plain reader lets this name through and read_marketplace_named refuses it, so code that
  // builds a folder from the name needs the second one.
  EXPECT_TRUE(read_marketplace(m).has_value());
  EXPECT_EQ(read_marketplace_named(m).error().to_string(),
            "invalid " + file.string() + ": marketplace `name` must be a valid identifier");
}

TEST_F(PluginFiles, SourcesReadAndWrite) {
  struct Case {
    std::string json;
    std::string written;  // empty: fails to read
  };
  // What is written is a normal form of what was read: members come in a fixed order wherever they
  // stood in the input, nulls are left out and unknown members disappear. The `source` tag need
  // not come first, but its spelling is case-sensitive.
  const Case cases[] = {
      {R"("./rel")", R"("./rel")"},
      {R"({"source":"github","repo":"o/r","ref":null})", R"({"source":"github","repo":"o/r"})"},
      {R"({"sha":"1","source":"url","url":"u"})", R"({"source":"url","url":"u","sha":"1"})"},
      {R"({"source":"npm","package":"p","other":1})", R"({"source":"npm","package":"p"})"},
      {R"({"source":"local","path":"x"})", R"({"source":"local","path":"x"})"},
      {R"({"source":"git-subdir","url":"u","path":"d","ref":"r"})",
       R"({"source":"git-subdir","url":"u","path":"d","ref":"r"})"},
      {R"({"source":"GitHub","repo":"o/r"})", ""},
      {R"({"repo":"o/r"})", ""},
      {R"(3)", ""},
      {R"(["github","o/r"])", ""},
      {R"({"source":"git-subdir","url":"u"})", ""},
      {R"({"source":"npm","package":"p","package":"q"})", ""},
  };
  for (const auto& c : cases) {
    auto read = json::read_json_text<PluginSource>(c.json);
    if (c.written.empty()) {
      ASSERT_FALSE(read.has_value()) << c.json;
      // Whatever the cause, a missing tag, a missing field or a repeated one, the reader reports
      // the same failure to match.
      EXPECT_TRUE(read.error().to_string().starts_with("data did not match any variant of untagged enum PluginSource"))
          << read.error().to_string();
    } else {
      ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().to_string();
      EXPECT_EQ(*json::to_json_line(*read), c.written);
    }
  }
}

TEST_F(PluginFiles, UnwrapNeedsOneTopFolder) {
  const fs::path staging = dir_ / "t" / "staging";
  fs::create_directories(staging / "top" / "inner");
  write_file(staging / "top" / "inner" / "f", "x");
  ASSERT_TRUE(unwrap_single_top_dir(staging).has_value());
  EXPECT_EQ(read_file(staging / "inner" / "f"), "x");
  // No helper folder may remain beside the staging folder after the contents have moved up a
  // level.
  EXPECT_FALSE(fs::exists(dir_ / "t" / "staging-unwrapped"));

  const std::string expected = "expected a single top-level directory in archive at " + staging.string();
  // Three layouts must fail alike: an empty folder, a lone file, and a file next to a folder. The
  // last shows that files count too, so having exactly one directory is not enough.
  fs::remove_all(staging);
  fs::create_directories(staging);
  EXPECT_EQ(unwrap_single_top_dir(staging).error().to_string(), expected);
  write_file(staging / "file", "x");
  EXPECT_EQ(unwrap_single_top_dir(staging).error().to_string(), expected);
  fs::create_directories(staging / "dir");
  EXPECT_EQ(unwrap_single_top_dir(staging).error().to_string(), expected);
}

TEST_F(PluginFiles, ReplaceCopiesFoldersAndRegularFilesOnly) {
  const fs::path src = dir_ / "src";
  const fs::path dest = dir_ / "installed" / "lint@tools";
  write_file(src / "a.txt", "new");
  write_file(src / "bin" / "run", "#!/bin/sh\n", 0755);
  // The link and the FIFO must both be left out. Opening a FIFO for reading blocks until a writer
  // appears, so a copy that tried to read it would hang the test.
  fs::create_symlink("/etc", src / "link");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  // This file exists only in the old copy; its absence afterwards shows that the folder is
  // replaced, not merged.
  write_file(dest / "old-only.txt", "old");

  ASSERT_TRUE(replace_dir_with_copy(src, dest).has_value());
  EXPECT_EQ(read_file(dest / "a.txt"), "new");
  EXPECT_EQ(testing::mode_of(dest / "bin" / "run") & 0777, 0755u);
  // symlink_status looks at the entry itself. A check that followed links would miss a copied link
  // whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "pipe"))) << "a FIFO is neither copied nor read";
  EXPECT_FALSE(fs::exists(dest / "old-only.txt"));
  std::vector<std::string> siblings;
  for (const auto& e : fs::directory_iterator(dest.parent_path())) siblings.push_back(e.path().filename());
  EXPECT_EQ(siblings, std::vector<std::string>{"lint@tools"}) << "no temporary or old folder stays behind";

  EXPECT_EQ(replace_dir_with_copy(src, "/").error().to_string(), "invalid destination /");
}

TEST_F(PluginFiles, FailedReplacementKeepsTheOldFolder) {
  const fs::path src = dir_ / "src";
  write_file(src / "a.txt", "new");
  // Its hidden ".tmp." sibling's name is longer than a file name may be: the copy fails.
  const fs::path dest = dir_ / std::string(250, 'n');
  // The 250-byte name still fits the common limit of 255, so the old folder can be created, but it
  // leaves just five bytes for whatever the sibling's name adds.
  write_file(dest / "a.txt", "old");
  auto replaced = replace_dir_with_copy(src, dest);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().to_string().starts_with("io at ")) << replaced.error().to_string();
  EXPECT_EQ(read_file(dest / "a.txt"), "old");

  // A parent the copy cannot be written into keeps the old content as well.
  const fs::path blocked = dir_ / "ro" / "dest";
  // The old content is written before the parent loses its write permission. The mode is put back
  // at the end, as entries in a folder without that permission cannot be removed by an ordinary
  // user.
  write_file(blocked / "a.txt", "old");
  ::chmod((dir_ / "ro").c_str(), 0500);
  if (::access((dir_ / "ro").c_str(), W_OK) != 0) {  // not when the tests run as root
    EXPECT_FALSE(replace_dir_with_copy(src, blocked).has_value());
    EXPECT_EQ(read_file(blocked / "a.txt"), "old");
  }
  ::chmod((dir_ / "ro").c_str(), 0700);
}

// TEVRA_HOME decides where the plugins folder lies, so the fixture controls it; a value from the
// surrounding environment would send the reads and writes somewhere other than `file_`.
class PluginState : public PluginFiles {
 protected:
  testing::ScopedEnv tevra_home_{"TEVRA_HOME", std::nullopt};
  fs::path home_ = dir_ / "home";
  fs::path file_ = home_ / ".pavix/plugins/config.json";
};

TEST_F(PluginState, MissingIsEmptyAndCreatesNothing) {
  // The home folder itself does not exist yet. Reading must report an empty state without creating
  // it.
  auto state = plugins_state_read(home_);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->marketplaces.empty() && state->installed.empty());
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(PluginState, ReadingFailures) {
  // A missing file means an empty state, but a file with no text is an error. Null is refused for
  // either map and for `enabled`, `path` is required, and a repeated member is not merged.
  for (std::string text : {"", "null", "\"x\"", R"({"marketplaces":null})", R"({"installed":null})",
                           R"({"installed":{"a":{"name":"a","path":"/p","enabled":null}}})",
                           R"({"installed":{"a":{"name":"a"}}})", R"({"installed":{},"installed":{}})"}) {
    write_file(file_, text);
    auto state = plugins_state_read(home_);
    ASSERT_FALSE(state.has_value()) << text;
    EXPECT_TRUE(state.error().to_string().starts_with("plugin state " + file_.string() + ": "))
        << state.error().to_string();
  }
}

TEST_F(PluginState, WrittenTextAndRoundTrip) {
  // Both maps may be absent when read, yet they are written out even when empty. The text ends
  // without a newline.
  write_file(file_, "{}");
  ASSERT_TRUE(plugins_state_write(*plugins_state_read(home_), home_).has_value());
  EXPECT_EQ(read_file(file_), "{\n  \"marketplaces\": {},\n  \"installed\": {}\n}");

  // The input is out of order on purpose: `installed` comes first and "b" stands before "B". On
  // writing, `marketplaces` leads and keys sort by byte, so "B" (0x42) precedes "b" (0x62). The
  // unknown `x` and `y` and the null version vanish, and the missing `enabled` reads as true and
  // is then written.
  write_file(file_, R"({"x":1,"installed":{"b":{"name":"b","path":"/b","version":null,"y":2},)"
                    R"("B":{"name":"B","marketplace":"m","path":"/B","version":"1","enabled":false}},)"
                    R"("marketplaces":{"m":{"source":{"source":"github","repo":"o/r"},"path":"/m"}}})");
  auto state = plugins_state_read(home_);
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  EXPECT_TRUE(state->installed.at("b").enabled);
  ASSERT_TRUE(plugins_state_write(*state, home_).has_value());
  EXPECT_EQ(read_file(file_), R"({
  "marketplaces": {
    "m": {
      "source": {
        "source": "github",
        "repo": "o/r"
      },
      "path": "/m"
    }
  },
  "installed": {
    "B": {
      "name": "B",
      "marketplace": "m",
      "path": "/B",
      "version": "1",
      "enabled": false
    },
    "b": {
      "name": "b",
      "path": "/b",
      "enabled": true
    }
  }
})");

  // A file system path may hold any bytes, but JSON text must be valid UTF-8, so this path cannot
  // be stored and the write has to fail.
  state->installed["c"] = InstalledPlugin{"c", std::nullopt, fs::path("/bad\xFF"), std::nullopt, true};
  auto bad = plugins_state_write(*state, home_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "plugin state " + file_.string() + ": path contains invalid UTF-8 characters");
  EXPECT_TRUE(plugins_state_read(home_).has_value()) << "a failed write leaves the old file whole";
}

TEST_F(PluginState, TevraHomeMovesThePluginsFolder) {
  // This inner override ends before the fixture's own, so the two are undone in reverse order.
  // With the variable set, the home argument is ignored and no `.pavix` level is added.
  testing::ScopedEnv moved("TEVRA_HOME", (dir_ / "th").string());
  EXPECT_EQ(plugins_state_path("/ignored"), dir_ / "th" / "plugins" / "config.json");
}

}  // namespace
}  // namespace tevra::plugins
