/*
 * Checks in-place edits of a config file by comparing whole texts byte for byte, so a lost
 * comment, a moved line or a changed line end fails as surely as a wrong value. Each test reads a
 * text into a Config, copies and changes it, and passes the text with both Configs to
 * config_toml_edit. The Config given as `before` has to be what the passed text reads as, since
 * the edit is the difference between the two. Keys without a changed value are requested through
 * the last argument instead. Several tests also read the result back and compare it with the
 * Config that was asked for.
 */
#include "core/config/config_edit.h"

#include <gtest/gtest.h>

#include "core/config/config_loader.h"
#include "core/config/config_reader.h"

namespace tevra::config {
namespace {

// Goes through the value tree to a Config, the same way for input texts and for edited results, so
// comparing two of them compares settings and not layout. The text is printed when either step
// fails.
Config read(std::string_view text) {
  auto tree = config_parse_value_tree(text);
  EXPECT_TRUE(tree.has_value()) << text;
  auto c = config_from_value_tree(*tree);
  EXPECT_TRUE(c.has_value()) << text;
  return *c;
}

// Holds what a rewrite from a Config would lose: comments after values, a key the reader ignores,
// a note after the last key of a table, and an array spread over lines with a comment inside.
const std::string kUserFile =
    "# my settings\n"
    "default = \"work\"  # the one I use\n"
    "\n"
    "[profiles.work]\n"
    "provider = \"openai_compat\"   # the service\n"
    "model = \"m-1\"\n"
    "api_key = \"k\"\n"
    "colour = \"blue\"   # not a key pavix knows\n"
    "# a note under the profile\n"
    "\n"
    "[discovery]\n"
    "always_on = [\n"
    "    \"run_bash\",  # the shell\n"
    "    \"read_file\",\n"
    "]\n";

// Each change edits only the keys it is about; everything else of the user's text stays.
TEST(ConfigEdit, ChangesOnlyTheKeysItIsAbout) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::vector<ConfigKeyPath> also;
    std::string expected;
  };
  // Stops right after the profile's header, so each case that touches the profile spells out its
  // first key lines itself.
  const std::string head = "# my settings\ndefault = \"work\"  # the one I use\n\n[profiles.work]\n";
  const std::string profile_rest =
      "colour = \"blue\"   # not a key pavix knows\n# a note under the profile\n\n[discovery]\nalways_on = [\n"
      "    \"run_bash\",  # the shell\n    \"read_file\",\n]\n";
  // The `colour` line with its newline is 42 bytes long, so substr(42) drops just that line from
  // `profile_rest`. The heal case can then place `api_key_env` after the table's last key but
  // ahead of the note below it.
  const std::vector<Case> cases = {
      {"nothing changes", [](Config&) {}, {}, kUserFile},
      {"the heal's missing key",
       [](Config&) {},
       {{{std::string("profiles"), std::string("work")}, "api_key_env"}},
       head + "provider = \"openai_compat\"   # the service\nmodel = \"m-1\"\napi_key = \"k\"\n" +
           "colour = \"blue\"   # not a key pavix knows\napi_key_env = \"\"\n" + profile_rest.substr(42)},
      {"a value replaced where it stands",
       [](Config& c) { c.profiles["work"].model = "m-2"; },
       {},
       head + "provider = \"openai_compat\"   # the service\nmodel = \"m-2\"\napi_key = \"k\"\n" + profile_rest},
      {"a key removed",
       [](Config& c) { c.profiles["work"].api_key.reset(); },
       {},
       head + "provider = \"openai_compat\"   # the service\nmodel = \"m-1\"\n" + profile_rest},
      {"a section absent from the file gets its header and the key alone",
       [](Config& c) { c.skills.enabled = false; },
       {},
       kUserFile + "\n[skills]\nenabled = false\n"},
      {"a new table is appended whole",
       [](Config& c) {
         // Appending the table writes all three members, with the enums as their lower-case names:
         // `custom` and `high`.
         c.active = Active{ActiveSource::Custom, "m-9", ReasoningEffort::High};
       },
       {},
       kUserFile + "\n[active]\nsource = \"custom\"\nmodel = \"m-9\"\nreasoning_effort = \"high\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config before = read(kUserFile);
    Config after = before;
    c.change(after);
    auto edited = config_toml_edit(kUserFile, before, after, c.also);
    // Has to be an ASSERT: a refusal holds no text, and the next lines dereference the result.
    ASSERT_TRUE(edited.has_value());
    EXPECT_EQ(*edited, c.expected);
    // In the heal case `after` equals `before`, so this also requires that a written `api_key_env
    // = ""` reads the same as the key being absent.
    EXPECT_EQ(read(*edited), after);
  }
}

// Two edits in a row on one table. The first replaces `model` and keeps its comment, and adds
// `reasoning_effort` under the last key, before the blank line. The second resets `active`, which
// takes out the header and its keys but leaves the user's comment above the header and the blank
// line below.
TEST(ConfigEdit, ActiveTableEditedAndTakenAway) {
  const std::string text =
      "default = \"work\"\n\n[profiles.work]\nprovider = \"anthropic\"\nmodel = \"m\"\napi_key_env = \"K\"\n\n"
      "# the model I picked\n[active]\nsource = \"default\"\nmodel = \"pavix-router/auto\"  # from select-model\n"
      "\n[discovery]\ntop_k = 3\n";
  const Config before = read(text);
  Config after = before;
  after.active->reasoning_effort = ReasoningEffort::Low;
  after.active->model = "pavix-router/big";
  auto edited = config_toml_edit(text, before, after);
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(*edited,
            "default = \"work\"\n\n[profiles.work]\nprovider = \"anthropic\"\nmodel = \"m\"\napi_key_env = \"K\"\n\n"
            "# the model I picked\n[active]\nsource = \"default\"\nmodel = \"pavix-router/big\"  # from select-model\n"
            "reasoning_effort = \"low\"\n\n[discovery]\ntop_k = 3\n");
  // Back to a profile: the table goes, the rest stays.
  Config legacy = read(*edited);
  Config none = legacy;
  none.active.reset();
  // The second edit starts from the first one's output, so its `before` is read from that output;
  // the Configs of the first edit no longer describe this text.
  auto removed = config_toml_edit(*edited, legacy, none);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed,
            "default = \"work\"\n\n[profiles.work]\nprovider = \"anthropic\"\nmodel = \"m\"\napi_key_env = \"K\"\n\n"
            "# the model I picked\n\n[discovery]\ntop_k = 3\n");
  EXPECT_EQ(read(*removed), none);
}

// The new `default` line has to stand above `[profiles.p]`, because in TOML a key after a header
// belongs to that header's table. The non-ASCII text checks positions: `"é"` is three characters
// but four bytes in UTF-8, so a column used as a byte offset would cut the value or its comment in
// the wrong place.
TEST(ConfigEdit, DefaultAndCustomEntriesAndCharactersBeforeAValue) {
  // No default: it goes above the first table; a custom entry is appended as its own block.
  const std::string text =
      "# ünïcode first\n[profiles.p]\nprovider = \"anthropic\"\nmodel = \"é\"  # ✓\n"
      "api_key_env = \"\"\n";
  const Config before = read(text);
  Config after = before;
  after.default_profile = "p";
  after.profiles["p"].model = "ü-2";
  CustomModel m;
  m.model = "mine";
  m.base_url = "http://x";
  m.apikey = "k";
  after.custom.push_back(m);
  // An empty table path means the top level of the file.
  auto edited = config_toml_edit(text, before, after, std::vector<ConfigKeyPath>{{{}, "default"}});
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(*edited,
            "# ünïcode first\ndefault = \"p\"\n[profiles.p]\nprovider = \"anthropic\"\nmodel = \"ü-2\"  # ✓\n"
            "api_key_env = \"\"\n\n[[custom]]\nmodel = \"mine\"\nbase_url = \"http://x\"\napikey = \"k\"\n");
  EXPECT_EQ(read(*edited), after);
}

// A value is replaced where it stands in any form of table; a key is added to a table written by
// dotted keys as one more dotted line; a table written inline takes no new key, and the refusal
// names it and the change to make by hand.
TEST(ConfigEdit, DottedAndInlineTables) {
  // A new value fits between the braces of an inline table, so changing `model` succeeds while
  // adding a key does not.
  const std::string inline_profile =
      "default = \"w\"\nprofiles = { w = { provider = \"anthropic\", model = \"m\" } }\n";
  const Config before = read(inline_profile);
  Config after = before;
  after.profiles["w"].model = "n";
  EXPECT_EQ(config_toml_edit(inline_profile, before, after).value(),
            "default = \"w\"\nprofiles = { w = { provider = \"anthropic\", model = \"n\" } }\n");
  // Both Configs are the same, so the requested missing key is the only thing to do and the only
  // cause of the refusal.
  const auto refused = config_toml_edit(
      inline_profile, before, before,
      std::vector<ConfigKeyPath>{{{std::string("profiles"), std::string("w")}, "api_key_env"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().why.table, "profiles.w");
  EXPECT_EQ(config_edit_refusal_text(refused.error()),
            "`profiles.w` is written as an inline table, so pavix does not change the file; it is left as it is. "
            "Make this change by hand:\n  in `profiles.w`: api_key_env = \"\"");
  // With no key requested the same text comes back unchanged: an inline table is refused only when
  // a key must be added to it.
  EXPECT_EQ(*config_toml_edit(inline_profile, before, before), inline_profile);

  struct Case {
    std::string text;
    std::string expected;
  };
  // The added line repeats the prefix and indent of its neighbours: `profiles.w.` at the top
  // level, but two spaces and `w.` under `[profiles]`. In the first text it must also come before
  // `[index]`, or it would name a key inside that table.
  const Case dotted[] = {
      {"default = \"w\"\nprofiles.w.provider = \"anthropic\"\nprofiles.w.model = \"m\"  # mine\n[index]\nenabled = false\n",
       "default = \"w\"\nprofiles.w.provider = \"anthropic\"\nprofiles.w.model = \"m\"  # mine\n"
       "profiles.w.reasoning_effort = \"high\"\n[index]\nenabled = false\n"},
      {"default = \"w\"\n[profiles]\n  w.provider = \"anthropic\"\n  w.model = \"m\"\n",
       "default = \"w\"\n[profiles]\n  w.provider = \"anthropic\"\n  w.model = \"m\"\n  w.reasoning_effort = \"high\"\n"},
  };
  for (const Case& c : dotted) {
    const Config was = read(c.text);
    Config high = was;
    high.profiles["w"].reasoning_effort = ReasoningEffort::High;
    EXPECT_EQ(config_toml_edit(c.text, was, high).value(), c.expected);
  }
}

// Added lines end as the file's own lines do.
TEST(ConfigEdit, AddedLinesTakeTheFilesLineEnds) {
  const std::string crlf = "default = \"w\"\r\n[profiles.w]\r\nprovider = \"anthropic\"\r\nmodel = \"m\"\r\n";
  const Config was = read(crlf);
  Config high = was;
  high.profiles["w"].reasoning_effort = ReasoningEffort::High;
  EXPECT_EQ(config_toml_edit(crlf, was, high).value(), crlf + "reasoning_effort = \"high\"\r\n");
  // Without a final newline, one is put in front of the added line and none after it, so the file
  // still ends without one. `high` from the CRLF text can be reused because the two texts differ
  // only in line ends and read as the same settings.
  const std::string bare = "default = \"w\"\n[profiles.w]\nprovider = \"anthropic\"\nmodel = \"m\"";
  EXPECT_EQ(config_toml_edit(bare, read(bare), high).value(), bare + "\nreasoning_effort = \"high\"");
}

}  // namespace
}  // namespace tevra::config
