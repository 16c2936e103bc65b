// The document reading and the loader's reading, over the edge cases of every record.
#include "core/config/config_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace tevra::config {
namespace {

// A successful read: how the expected Config differs from an empty document's.
using Edit = std::function<void(Config&)>;
// A failed read: texts the error must contain.
using Fails = std::vector<std::string>;
using Expect = std::variant<Edit, Fails>;

// One document with an expected outcome for each reading, because the two differ on surplus array
// elements, on date-times and in the wording of some errors. Where they agree, the same
// expectation is written twice.
struct Case {
  const char* name;
  std::string doc;
  Expect document;  // config_toml_read's reading
  Expect loader;    // load_config's reading
};

// Sets the two required fields and leaves the rest at what Profile itself starts with. A
// comparison with it therefore also checks that the reader's defaults for missing keys equal the
// struct's own.
Profile minimal(ProviderKind kind, std::string model) {
  Profile p;
  p.provider = kind;
  p.model = std::move(model);
  return p;
}

// Expects a Config equal to a fresh `Config{}`. It fits an empty document and also a section that
// sets nothing known, such as [memory] with one unknown key.
Edit same() {
  return [](Config&) {};
}

// Judges one reading against one expectation. It returns void because the ASSERT macros leave the
// function with a plain return; that ends this check alone, so run goes on with the next reading.
void check(const char* name, const char* reading, const std::expected<Config, std::string>& got, const Expect& want) {
  if (const Edit* edit = std::get_if<Edit>(&want)) {
    // The streamed text is evaluated when the assertion fails, which is when there is an error()
    // to read.
    ASSERT_TRUE(got.has_value()) << name << " (" << reading << "): " << got.error();
    Config expected;
    (*edit)(expected);
    // Whole Configs are compared, so a wrong default in a section the document does not name fails
    // too. The message gives the case and the reading, not the field that differs.
    EXPECT_TRUE(*got == expected) << name << " (" << reading << ")";
  } else {
    // Must come before the loop: calling error() on a read that succeeded is undefined behaviour.
    ASSERT_FALSE(got.has_value()) << name << " (" << reading << ") was accepted";
    // The parts may stand anywhere in the text and in any order, so a case pins just the words it
    // is about. MessagesInFull pins whole texts.
    for (const auto& part : std::get<Fails>(want)) {
      EXPECT_NE(got.error().find(part), std::string::npos)
          << name << " (" << reading << "): \"" << got.error() << "\" lacks \"" << part << "\"";
    }
  }
}

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    check(c.name, "document", config_from_toml(c.doc), c.document);
    auto tree = config_parse_value_tree(c.doc);
    // The loader's reading needs a tree, so a document with a syntax error cannot be a case here.
    // This assertion leaves run itself, and the cases after the failing one are then skipped.
    ASSERT_TRUE(tree.has_value()) << c.name << ": " << tree.error();
    check(c.name, "loader", config_from_value_tree(*tree), c.loader);
  }
}

// A missing required field is refused in each shape of a record, but in other words: [profiles.x]
// without provider gives "missing field `provider`", while `x = []` gives "invalid length 0".
TEST(ConfigReader, TopLevelProfilesCustomAndActive) {
  // Shared by the table form and the array form `x = ['anthropic', 'm']`, which must give the same
  // profile.
  const Edit profile_x = [](Config& c) { c.profiles["x"] = minimal(ProviderKind::Anthropic, "m"); };
  std::vector<Case> cases = {
      {"empty document", "", same(), same()},
      {"only comments", "# nothing\n\n# here\n", same(), same()},
      {"unknown keys everywhere",
       "zzz = 1\n[profiles.x]\nprovider = 'anthropic'\nmodel = 'm'\nextra = [1]\n"
       "[active]\nmodel = 'a'\nwho = {}\n[[custom]]\nmodel = 'c'\nbase_url = 'u'\nodd = true\n"
       "[skills.more]\nx = 1\n",
       Edit([](Config& c) {
         // `zzz`, `extra`, `who`, `odd` and the table [skills.more] leave no mark: the expected
         // Config has the known keys and nothing else. An unknown key is not an error for either
         // reading.
         c.profiles["x"] = minimal(ProviderKind::Anthropic, "m");
         // `source` is not in the document, so it falls back to Default.
         c.active = Active{ActiveSource::Default, "a", std::nullopt};
         c.custom.push_back(CustomModel{"c", "u"});
       }),
       Edit([](Config& c) {
         c.profiles["x"] = minimal(ProviderKind::Anthropic, "m");
         c.active = Active{ActiveSource::Default, "a", std::nullopt};
         c.custom.push_back(CustomModel{"c", "u"});
       })},
      {"profile without provider", "[profiles.x]\nmodel = 'm'\n", Fails{"missing field `provider`"},
       Fails{"missing field `provider`"}},
      {"profile without model", "[profiles.x]\nprovider = 'anthropic'\n", Fails{"missing field `model`"},
       Fails{"missing field `model`"}},
      {"minimal profile takes every default", "[profiles.x]\nprovider = 'anthropic'\nmodel = 'm'\n", profile_x,
       profile_x},
      {"all profile keys",
       "[profiles.p]\nprovider = 'openai_compat'\nmodel = 'm'\napi_key_env = 'E'\napi_key = ''\n"
       "base_url = 'u'\nmax_tokens = 4294967295\ncontext_window_tokens = 9223372036854775807\n"
       "context_compact_soft_threshold_pct = 255\ncontext_compact_hard_threshold_pct = 0\n"
       "context_compact_keep_recent_turns = 0\ncontext_compact_decline_dead_zone_pct = 1\n"
       "auth_mode = 'query_ak'\nsupports_vision = true\nreasoning_effort = 'medium'\n",
       Edit([](Config& c) {
         // The values follow the order in which Profile declares its members, so a member added in
         // the middle there needs a value at the same place here. 4294967295 is the largest u32
         // and 9223372036854775807 the largest signed 64-bit integer. A soft threshold of 255
         // beside a hard one of 0 is accepted: the reader does not compare the two.
         c.profiles["p"] = Profile{ProviderKind::OpenaiCompat,
                                   "m",
                                   "E",
                                   "",
                                   "u",
                                   4294967295u,
                                   9223372036854775807ull,
                                   255,
                                   0,
                                   0,
                                   1,
                                   AuthMode::QueryAk,
                                   true,
                                   ReasoningEffort::Medium};
       }),
       Edit([](Config& c) {
         // The same values must survive the plain value tree, with no loss in the large integers.
         // Later cases go one step past the ends: 4294967296 for max_tokens, 256 and -1 for a
         // threshold are refused.
         c.profiles["p"] = Profile{ProviderKind::OpenaiCompat,
                                   "m",
                                   "E",
                                   "",
                                   "u",
                                   4294967295u,
                                   9223372036854775807ull,
                                   255,
                                   0,
                                   0,
                                   1,
                                   AuthMode::QueryAk,
                                   true,
                                   ReasoningEffort::Medium};
       })},
      {"provider is case-sensitive", "[profiles.x]\nprovider = 'Anthropic'\nmodel = 'm'\n",
       Fails{"unknown variant `Anthropic`, expected `anthropic` or `openai_compat`"},
       Fails{"unknown variant `Anthropic`, expected `anthropic` or `openai_compat`"}},
      {"effort off", "[profiles.x]\nprovider = 'anthropic'\nmodel = 'm'\nreasoning_effort = 'off'\n",
       Fails{"unknown variant `off`, expected one of `low`, `medium`, `high`"},
       Fails{"unknown variant `off`, expected one of `low`, `medium`, `high`", "profiles.x.reasoning_effort"}},
      {"max_tokens one past u32", "[profiles.x]\nprovider = 'anthropic'\nmodel = 'm'\nmax_tokens = 4294967296\n",
       Fails{"4294967296"}, Fails{"4294967296", "profiles.x.max_tokens"}},
      {"threshold 256", "[profiles.x]\nprovider = 'anthropic'\nmodel = 'm'\ncontext_compact_soft_threshold_pct = 256\n",
       Fails{"256"}, Fails{"256"}},
      {"threshold -1", "[profiles.x]\nprovider = 'anthropic'\nmodel = 'm'\ncontext_compact_soft_threshold_pct = -1\n",
       Fails{"-1"}, Fails{"-1"}},
      {"max_tokens as a string", "[profiles.x]\nprovider = 'anthropic'\nmodel = 'm'\nmax_tokens = '5'\n",
       Fails{"invalid type"}, Fails{"invalid type", "profiles.x.max_tokens"}},
      {"float where an integer is expected", "[profiles.x]\nprovider = 'anthropic'\nmodel = 'm'\nmax_tokens = 1.5\n",
       Fails{"invalid type"}, Fails{"invalid type"}},
      {"custom without base_url", "[[custom]]\nmodel = 'c'\n", Fails{"missing field `base_url`"},
       Fails{"missing field `base_url`"}},
      {"custom with model and base_url", "[[custom]]\nmodel = 'c'\nbase_url = 'u'\n", Edit([](Config& c) {
         // The two required strings are enough for an entry. The members not listed here keep
         // their initial values, which is what the reader must give for missing keys.
         c.custom.push_back(CustomModel{"c", "u"});
       }),
       Edit([](Config& c) {
         c.custom.push_back(CustomModel{"c", "u"});
       })},
      {"custom as a single table", "[custom]\nmodel = 'c'\nbase_url = 'u'\n", Fails{"invalid type", "sequence"},
       Fails{"invalid type", "sequence"}},
      {"custom as an empty array", "custom = []\n", same(), same()},
      {"active with only model", "[active]\nmodel = 'a'\n", Edit([](Config& c) {
         c.active = Active{ActiveSource::Default, "a", std::nullopt};
       }),
       Edit([](Config& c) {
         c.active = Active{ActiveSource::Default, "a", std::nullopt};
       })},
      {"active inline", "active = { source = 'custom', model = 'a' }\n", Edit([](Config& c) {
         // An inline table must read just as an [active] header with the same two keys would.
         c.active = Active{ActiveSource::Custom, "a", std::nullopt};
       }),
       Edit([](Config& c) {
         c.active = Active{ActiveSource::Custom, "a", std::nullopt};
       })},
      {"active by position", "active = ['custom', 'a']\n", Edit([](Config& c) {
         // Array elements go to the fields by position: 'custom' to source, 'a' to model. The
         // third field has no element and stays unset, which is allowed because it is optional.
         c.active = Active{ActiveSource::Custom, "a", std::nullopt};
       }),
       Edit([](Config& c) {
         c.active = Active{ActiveSource::Custom, "a", std::nullopt};
       })},
      {"active as an empty array", "active = []\n", Fails{"invalid length 1, expected struct Active with 3 elements"},
       Fails{"invalid length 1, expected struct Active with 3 elements"}},
      {"active array with surplus", "active = ['custom', 'a', 'low', 'more']\n", Edit([](Config& c) {
         // The third element 'low' is the reasoning effort, and the document reading ignores the
         // fourth. The loader's reading refuses the same array, so its expectation is an error.
         c.active = Active{ActiveSource::Custom, "a", ReasoningEffort::Low};
       }),
       Fails{"fewer elements in array"}},
      {"profile by position", "[profiles]\nx = ['anthropic', 'm']\n", profile_x, profile_x},
      {"profile as an empty array", "[profiles]\nx = []\n",
       Fails{"invalid length 0, expected struct Profile with 14 elements"},
       Fails{"invalid length 0, expected struct Profile with 14 elements"}},
      {"custom entry as a short array", "custom = [['c']]\n",
       Fails{"invalid length 1, expected struct CustomModel with 8 elements"},
       Fails{"invalid length 1, expected struct CustomModel with 8 elements"}},
      {"profiles as a string", "profiles = 'x'\n", Fails{"invalid type", "map"}, Fails{"invalid type", "map"}},
      {"profiles as an array", "profiles = []\n", Fails{"invalid type", "map"}, Fails{"invalid type", "map"}},
      {"profiles as a date-time", "profiles = 1979-05-27\n", Fails{"invalid type"}, Fails{"invalid type", "map"}},
      {"default as an integer", "default = 1\n", Fails{"invalid type"}, Fails{"invalid type"}},
      {"date-time as a model", "[profiles.x]\nprovider = 'anthropic'\nmodel = 1979-05-27T07:32:00Z\n",
       Fails{"invalid type"},
       Edit([](Config& c) { c.profiles["x"] = minimal(ProviderKind::Anthropic, "1979-05-27T07:32:00Z"); })},
      {"date-time as a profile", "[profiles]\nx = 1979-05-27\n", Fails{"missing field `provider`"},
       Fails{"invalid type"}},
      {"date-time as active", "active = 1979-05-27\n", Fails{"missing field `model`"}, Fails{"invalid type"}},
  };
  // In the length errors the number is the index of the first required field with no element: 1
  // for `active = []`, where source has a default, and 0 for a profile, where provider comes
  // first. The document reading takes a date-time as a map without the record's keys, the loader's
  // reading takes it as text. So `active = 1979-05-27` lacks `model` in the one and has the wrong
  // type in the other.
  run(cases);
}

// An enum value may be a string or a table with one entry, whose key is the name and whose payload
// is empty. `{ openai_compat = {} }` and `{ openai_compat = [] }` both read as the string would; a
// payload with content, no entry at all or two entries fail.
TEST(ConfigReader, EnumerationForms) {
  // Ends in the middle of a line, so that each case adds the value and the line break. This is why
  // `provider` stands after `model`.
  const std::string head = "[profiles.x]\nmodel = 'm'\nprovider = ";
  const Edit openai = [](Config& c) { c.profiles["x"] = minimal(ProviderKind::OpenaiCompat, "m"); };
  std::vector<Case> cases = {
      {"one-entry table with empty table", head + "{ openai_compat = {} }\n", openai, openai},
      {"one-entry table with empty array", head + "{ openai_compat = [] }\n", openai, openai},
      {"payload table not empty", head + "{ openai_compat = { a = 1 } }\n", Fails{"expected empty table"},
       Fails{"expected empty table"}},
      {"payload array not empty", head + "{ openai_compat = [1] }\n", Fails{"expected empty array"},
       Fails{"expected empty array"}},
      {"payload of another kind", head + "{ openai_compat = 1 }\n", Fails{"expected table, found integer"},
       Fails{"expected table, found integer"}},
      {"empty table", head + "{}\n", Fails{"wanted exactly 1 element, found 0 elements"},
       Fails{"wanted exactly 1 element, found 0 elements"}},
      {"two entries", head + "{ anthropic = {}, openai_compat = {} }\n",
       Fails{"wanted exactly 1 element, more than 1 element"}, Fails{"wanted exactly 1 element, more than 1 element"}},
      {"unknown name as a table", head + "{ other = {} }\n",
       Fails{"unknown variant `other`, expected `anthropic` or `openai_compat`"},
       Fails{"unknown variant `other`, expected `anthropic` or `openai_compat`"}},
      {"number", head + "1\n", Fails{"wanted string or table"}, Fails{"string only"}},
      {"boolean", head + "true\n", Fails{"wanted string or table"}, Fails{"string only"}},
      {"array", head + "['openai_compat']\n", Fails{"wanted string or table"}, Fails{"string only"}},
      {"date-time", head + "1979-05-27\n", Fails{"wanted string or table"}, Fails{"string only"}},
      {"auth mode three values", "[profiles.x]\nprovider = 'anthropic'\nmodel = 'm'\nauth_mode = 'x'\n",
       Fails{"unknown variant `x`, expected one of `api_key`, `bearer_token`, `query_ak`"},
       Fails{"unknown variant `x`, expected one of `api_key`, `bearer_token`, `query_ak`"}},
      {"active source", "[active]\nsource = 'Custom'\nmodel = 'a'\n",
       Fails{"unknown variant `Custom`, expected `default` or `custom`"},
       Fails{"unknown variant `Custom`, expected `default` or `custom`"}},
  };
  // Both readings accept the table form, yet they refuse a number, boolean, array or date-time in
  // different words: "wanted string or table" and "string only". The list of names changes with
  // its length: two are joined by "or", three follow "one of".
  run(cases);
}

// These sections have a default for every field, so a case can name one key and expect the rest as
// in an empty document. That catches a default in a field table that differs from the struct's
// own.
TEST(ConfigReader, FeatureSections) {
  // An empty list is a value and not a missing key: `always_on = []` and `languages = []` must
  // give empty lists, whatever the defaults hold.
  std::vector<Case> cases = {
      {"skills with only disabled", "[skills]\ndisabled = ['a']\n", Edit([](Config& c) { c.skills.disabled = {"a"}; }),
       Edit([](Config& c) { c.skills.disabled = {"a"}; })},
      {"discovery with only top_k", "[discovery]\ntop_k = 3\n", Edit([](Config& c) { c.discovery.top_k = 3; }),
       Edit([](Config& c) { c.discovery.top_k = 3; })},
      {"empty always_on stays empty", "[discovery]\nalways_on = []\n",
       Edit([](Config& c) { c.discovery.always_on.clear(); }), Edit([](Config& c) { c.discovery.always_on.clear(); })},
      {"empty languages", "[index]\nlanguages = []\n", Edit([](Config& c) { c.index.languages.clear(); }),
       Edit([](Config& c) { c.index.languages.clear(); })},
      {"index without languages", "[index]\nmode = 'anything at all'\n",
       Edit([](Config& c) { c.index.mode = "anything at all"; }),
       Edit([](Config& c) { c.index.mode = "anything at all"; })},
      {"negative max_files", "[index]\nmax_files = -1\n", Fails{"-1"}, Fails{"-1", "index.max_files"}},
      {"top_k as a string", "[discovery]\ntop_k = '3'\n", Fails{"invalid type"},
       Fails{"invalid type", "discovery.top_k"}},
      {"memory as a string", "memory = 'x'\n", Fails{"struct MemoryConfig"}, Fails{"struct MemoryConfig"}},
      {"unknown key in memory", "[memory]\nother = 1\n", same(), same()},
      {"agents by position", "agents = [false, ['one']]\n", Edit([](Config& c) {
         // By position, `false` goes to `enabled` and the inner array to `disabled`, after the
         // order of the field table.
         c.agents.enabled = false;
         c.agents.disabled = {"one"};
       }),
       Edit([](Config& c) {
         c.agents.enabled = false;
         c.agents.disabled = {"one"};
       })},
      {"skills by short position", "skills = [false]\n", Edit([](Config& c) { c.skills.enabled = false; }),
       Edit([](Config& c) { c.skills.enabled = false; })},
      {"skills with surplus elements", "skills = [false, [], 'more']\n",
       Edit([](Config& c) { c.skills.enabled = false; }), Fails{"fewer elements in array"}},
      {"list element not a string", "[skills]\ndisabled = ['a', 1]\n", Fails{"invalid type"}, Fails{"invalid type"}},
      {"list as a string", "[memory]\nexcludes = 'x'\n", Fails{"invalid type", "sequence"},
       Fails{"invalid type", "sequence"}},
      {"date-time as a section", "skills = 1979-05-27\n", same(), Fails{"struct SkillsConfig"}},
      {"date-time in a list", "[memory]\nexcludes = [1979-05-27]\n", Fails{"invalid type"},
       Edit([](Config& c) { c.memory.excludes = {"1979-05-27"}; })},
      {"inline section", "index = { enabled = false, max_files = 7 }\n", Edit([](Config& c) {
         // Keys that the inline table leaves out keep their defaults, as they would under an
         // [index] header.
         c.index.enabled = false;
         c.index.max_files = 7;
       }),
       Edit([](Config& c) {
         c.index.enabled = false;
         c.index.max_files = 7;
       })},
      {"dotted keys", "discovery.enabled = false\n", Edit([](Config& c) { c.discovery.enabled = false; }),
       Edit([](Config& c) { c.discovery.enabled = false; })},
  };
  // A date-time tells the readings apart: `skills = 1979-05-27` is a map with no known key to the
  // document reading, so the defaults stand, and a string to the loader's reading, which refuses
  // it. In a list of strings it is the other way round: the document reading fails and the
  // loader's keeps the text "1979-05-27".
  run(cases);
}

// One changed key in walk or grep must leave its neighbours and the sibling tables at their
// defaults. Zero is accepted for deadline_ms and max_paths and is not taken as "not set", while -1
// is refused.
TEST(ConfigReader, RepoSearchSection) {
  std::vector<Case> cases = {
      {"only artifact_guard", "[repo_search]\nartifact_guard = false\n",
       Edit([](Config& c) { c.repo_search.artifact_guard = false; }),
       Edit([](Config& c) { c.repo_search.artifact_guard = false; })},
      {"walk with only deadline", "[repo_search.walk]\ndeadline_ms = 0\n",
       Edit([](Config& c) { c.repo_search.walk.deadline_ms = 0; }),
       Edit([](Config& c) { c.repo_search.walk.deadline_ms = 0; })},
      {"grep with only max_results", "[repo_search.grep]\nmax_results = 9\n",
       Edit([](Config& c) { c.repo_search.grep.max_results = 9; }),
       Edit([](Config& c) { c.repo_search.grep.max_results = 9; })},
      {"grep as a string", "[repo_search]\ngrep = 'x'\n", Fails{"struct RepoSearchGrepConfig"},
       Fails{"struct RepoSearchGrepConfig"}},
      {"repo_search as a number", "repo_search = 3\n", Fails{"struct RepoSearchConfig"},
       Fails{"struct RepoSearchConfig"}},
      {"negative max_paths", "[repo_search.glob]\nmax_paths = -1\n", Fails{"-1"}, Fails{"-1"}},
      {"zero max_paths", "[repo_search.glob]\nmax_paths = 0\n",
       Edit([](Config& c) { c.repo_search.glob.max_paths = 0; }),
       Edit([](Config& c) { c.repo_search.glob.max_paths = 0; })},
      {"unknown key in read", "[repo_search.read]\nother = 1\n", same(), same()},
      {"walk by position", "[repo_search]\nwalk = [1, 2]\n", Edit([](Config& c) {
         // max_entries is 1 and deadline_ms is 2. The braces follow the order of the struct's
         // members and the reader follows its field table, so the case fails if one order changes
         // without the other.
         c.repo_search.walk = {1, 2};
       }),
       Edit([](Config& c) {
         c.repo_search.walk = {1, 2};
       })},
  };
  run(cases);
}

// Modes and policies are matched letter for letter, and a wrong word is an error rather than a
// fall back to the default: `readonly` is not read as `read-only`.
TEST(ConfigReader, SandboxAndApprovalPolicy) {
  std::vector<Case> cases = {
      {"mode in capitals", "[sandbox]\nmode = 'READ-ONLY'\n",
       Fails{"unknown variant `READ-ONLY`, expected one of `read-only`, `workspace-write`, "
             "`danger-full-access`"},
       Fails{"unknown variant `READ-ONLY`"}},
      {"mode without hyphen", "[sandbox]\nmode = 'readonly'\n", Fails{"unknown variant `readonly`"},
       Fails{"unknown variant `readonly`"}},
      {"read-only", "[sandbox]\nmode = 'read-only'\n", Edit([](Config& c) { c.sandbox.mode = SandboxMode::ReadOnly; }),
       Edit([](Config& c) { c.sandbox.mode = SandboxMode::ReadOnly; })},
      {"only writable_roots", "[sandbox]\nwritable_roots = ['/a', 'C:\\b']\n", Edit([](Config& c) {
         // The document holds the path in single quotes, where TOML takes a backslash as itself,
         // so it arrives with its one backslash. In double quotes `\b` would be the escape for a
         // backspace. `mode` is missing and stays at its default.
         c.sandbox.writable_roots = {"/a", "C:\\b"};
       }),
       Edit([](Config& c) {
         c.sandbox.writable_roots = {"/a", "C:\\b"};
       })},
      {"writable_roots as a string", "[sandbox]\nwritable_roots = '/a'\n", Fails{"invalid type"},
       Fails{"invalid type"}},
      {"sandbox as a boolean", "sandbox = true\n", Fails{"struct SandboxConfig"}, Fails{"struct SandboxConfig"}},
      {"policy never", "approval_policy = 'never'\n",
       Edit([](Config& c) { c.approval_policy = ApprovalPolicy::Never; }),
       Edit([](Config& c) { c.approval_policy = ApprovalPolicy::Never; })},
      {"policy other word", "approval_policy = 'always'\n",
       Fails{"unknown variant `always`, expected `ask` or `never`"},
       Fails{"unknown variant `always`, expected `ask` or `never`"}},
      {"policy as a one-entry table", "approval_policy = { never = {} }\n",
       Edit([](Config& c) { c.approval_policy = ApprovalPolicy::Never; }),
       Edit([](Config& c) { c.approval_policy = ApprovalPolicy::Never; })},
      {"policy table with a payload", "approval_policy = { never = { x = 1 } }\n", Fails{"expected empty table"},
       Fails{"expected empty table"}},
  };
  // `approval_policy` is optional and stands at the top level, yet it takes the same forms as an
  // enum inside a section: `{ never = {} }` equals 'never', and a payload with content is refused.
  run(cases);
}

// The bounds of a turn: each key in its range, named with its range when out of it.
TEST(ConfigReader, TurnSection) {
  std::vector<Case> cases = {
      {"both bounds", "[turn]\nmax_answers = 800\nanswer_seconds = 600\n", Edit([](Config& c) {
         // Both numbers lie inside their ranges, so in_range hands the Config back as it was read.
         c.turn.max_answers = 800;
         c.turn.answer_seconds = 600;
       }),
       Edit([](Config& c) {
         c.turn.max_answers = 800;
         c.turn.answer_seconds = 600;
       })},
      {"the ends of the time's range", "[turn]\nanswer_seconds = 86400\n",
       Edit([](Config& c) { c.turn.answer_seconds = 86400; }), Edit([](Config& c) { c.turn.answer_seconds = 86400; })},
      {"no time", "[turn]\nanswer_seconds = 0\n",
       Fails{"`answer_seconds` under `[turn]` is 0; it takes a whole number from 1 to 86400"},
       Fails{"`answer_seconds` under `[turn]` is 0; it takes a whole number from 1 to 86400"}},
      {"more than a day", "[turn]\nanswer_seconds = 86401\n", Fails{"is 86401; it takes a whole number from 1"},
       Fails{"is 86401; it takes a whole number from 1"}},
      {"time as text", "[turn]\nanswer_seconds = '60'\n", Fails{"invalid type"}, Fails{"invalid type"}},
  };
  // The range check is shared by both readings, so a number out of range gives the same text in
  // each, without a position. `answer_seconds = '60'` does not get that far: its type stops the
  // read first.
  run(cases);
}

// The full texts, so that a change of wording anywhere in the reader shows up here.
TEST(ConfigReader, MessagesInFull) {
  // Hides the outer Case. Here each reading has one text that must match in full, and a reading
  // that succeeds counts as an empty text.
  struct Case {
    std::string doc;
    std::string document;
    std::string loader;
  };
  const Case cases[] = {
      {"[profiles.x]\nmodel = 'm'\n", "missing field `provider` for key `profiles.x` at line 1 column 1",
       "missing field `provider` for key `profiles.x`"},
      {"[profiles.x]\nprovider = 'anthropic'\nmodel = 'm'\nmax_tokens = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 for key `profiles.x.max_tokens` at line 4 "
       "column 14",
       "invalid value: integer `4294967296`, expected u32 for key `profiles.x.max_tokens`"},
      {"[profiles.x]\nprovider = 'anthropic'\nmodel = 1979-05-27T07:32:00Z\n",
       "invalid type: map, expected a string for key `profiles.x.model` at line 3 column 9", ""},
      {"[profiles.x]\nmodel = 'm'\nprovider = 1\n",
       "wanted string or table for key `profiles.x.provider` at line 3 column 12",
       "invalid type: unit variant, expected string only for key `profiles.x.provider`"},
      {"memory = 'x'\n",
       "invalid type: string \"x\", expected struct MemoryConfig for key `memory` at line 1 column 10",
       "invalid type: string \"x\", expected struct MemoryConfig for key `memory`"},
      {"skills = [false, [], 'more']\n", "", "invalid length 3, expected fewer elements in array for key `skills`"},
      {"skills = 1979-05-27\n", "",
       "invalid type: string \"1979-05-27\", expected struct SkillsConfig for key `skills`"},
      {"[custom]\nmodel = 'c'\nbase_url = 'u'\n",
       "invalid type: map, expected a sequence for key `custom` at line 1 column 1",
       "invalid type: map, expected a sequence for key `custom`"},
  };
  for (const auto& c : cases) {
    auto document = config_from_toml(c.doc);
    // The test on `document` guards the call of error(), which needs a failed read.
    EXPECT_EQ(document ? std::string() : document.error(), c.document) << c.doc;
    auto tree = config_parse_value_tree(c.doc);
    ASSERT_TRUE(tree.has_value());
    auto loaded = config_from_value_tree(*tree);
    EXPECT_EQ(loaded ? std::string() : loaded.error(), c.loader) << c.doc;
  }
}

TEST(ConfigReader, SyntaxErrorsGiveLineAndColumn) {
  // A key without a value, a key given twice and an unclosed table header: each must fail in the
  // parser, before a record is looked at.
  for (const char* doc : {"default = \n", "a = 1\na = 2\n", "[x\n"}) {
    auto tree = config_parse_value_tree(doc);
    ASSERT_FALSE(tree.has_value()) << doc;
    // This tree is parsed without positions, but the parser's own message must still name the
    // line.
    EXPECT_NE(tree.error().find("line"), std::string::npos) << tree.error();
    EXPECT_FALSE(config_from_toml(doc).has_value()) << doc;
  }
}

TEST(ConfigReader, DocumentErrorsCarryAPositionLoaderErrorsDoNot) {
  const std::string doc = "\n[profiles.x]\nprovider = 'anthropic'\nmodel = 'm'\nmax_tokens = '5'\n";
  auto document = config_from_toml(doc);
  ASSERT_FALSE(document.has_value());
  EXPECT_NE(document.error().find("line 5"), std::string::npos) << document.error();
  auto tree = config_parse_value_tree(doc);
  ASSERT_TRUE(tree.has_value());
  auto loaded = config_from_value_tree(*tree);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().find("profiles.x.max_tokens"), std::string::npos) << loaded.error();
  // Searches for the bare word, so the document must not fail on a key with "line" in its name,
  // such as `deadline_ms`: the key path in the error would then match.
  EXPECT_EQ(loaded.error().find("line"), std::string::npos) << loaded.error();
}

}  // namespace
}  // namespace tevra::config
