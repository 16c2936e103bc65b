/*
 * Checks the exact text that config_serialize_toml produces. The first tests compare whole outputs
 * or their start and end, which fixes key order, blank lines and the layout of arrays. Later ones
 * run tables of cases through a single field, the default profile or a profile name, to pin down
 * the quoting. The last one covers the values that must be refused, together with the largest
 * number that must still pass.
 */
#include "core/config/config_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace tevra::config {
namespace {

// For configs that must serialize. A failure is recorded with the error text, and the empty string
// returned lets the test go on and fail its comparison without aborting. Refusals are tested by
// calling the serializer directly.
std::string render(const Config& c) {
  auto text = config_serialize_toml(c);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

// The part from [skills] to [sandbox] that two tests share. The raw string begins with a line
// feed, which is the blank line before its first header, so the text put in front of it must end
// with exactly one line feed.
constexpr const char* kSectionsAtDefault = R"(
[skills]
enabled = true
disabled = []

[agents]
enabled = true
disabled = []

[memory]

[repo_search]
artifact_guard = true
repo_root_fail_fast = true

[repo_search.walk]
max_entries = 200000
deadline_ms = 20000

[repo_search.grep]
max_result_bytes = 65536
max_results = 50
max_files = 20
max_line_bytes = 2048

[repo_search.read]
max_result_bytes = 65536

[repo_search.glob]
max_result_bytes = 16384
max_paths = 512

[repo_search.list_dir]
max_result_bytes = 16384

[index]
enabled = true
mode = "structural"
budget_tokens = 1000
languages = [
    "rust",
    "typescript",
    "python",
    "go",
    "markdown",
]
startup_sync = "background"
max_files = 5000
exclude_globs = [
    "target/**",
    "node_modules/**",
    "dist/**",
    ".git/**",
]

[discovery]
enabled = true
always_on = [
    "read_files",
    "write_file",
    "edit_file",
    "multi_edit",
    "patch_file",
    "glob",
    "grep",
    "list_dir",
    "run_bash",
    "web_search",
    "web_fetch",
]
always_on_skills = ["nurvle"]
always_on_skill_prefixes = ["brix-"]
top_k = 8

[sandbox]
mode = "workspace-write"
)";

TEST(ConfigWriter, BuiltinDefaultHasTheFixedLayout) {
  const std::string expected = std::string(R"(default = "default"

[profiles.default]
provider = "openai_compat"
model = "pavix-router/auto"
api_key_env = ""
base_url = "https://router.pavix.ai/models/v1/chat/completions"
max_tokens = 16384
context_window_tokens = 256000
context_compact_soft_threshold_pct = 80
context_compact_hard_threshold_pct = 95
context_compact_keep_recent_turns = 3
context_compact_decline_dead_zone_pct = 10
auth_mode = "bearer_token"
supports_vision = false
)") + kSectionsAtDefault + R"(
[active]
source = "default"
model = "pavix-router/auto"
)";
  // Compares the complete text, so a key added to the writer or a default that changes shows up
  // here and the expected text must follow.
  EXPECT_EQ(render(config_builtin_default()), expected);
}

TEST(ConfigWriter, EmptyConfigPrintsBareProfilesAndMemoryHeaders) {
  // Nothing follows the shared part: a Config built without arguments has no active model, turn
  // limits or custom entries, so their headers are missing.
  const std::string expected = std::string("default = \"\"\n\n[profiles]\n") + kSectionsAtDefault;
  EXPECT_EQ(render(Config{}), expected);
}

TEST(ConfigWriter, OptionalKeysAndCustomEntries) {
  Config c;
  c.default_profile = "b";
  c.vision_fallback_profile = "vis";
  c.approval_policy = ApprovalPolicy::Never;
  Profile p;
  p.provider = ProviderKind::Anthropic;
  p.model = "claude-x";
  p.api_key = "sk-1";
  p.base_url = "https://example.invalid";
  p.supports_vision = true;
  p.reasoning_effort = ReasoningEffort::High;
  c.profiles["b"] = p;
  Profile q;
  q.model = "m";
  // Added after "b" but expected before it, since the space name starts with the lower byte. It
  // also leaves the optional fields unset, so its table shows which keys are always present.
  c.profiles["a b"] = q;
  c.memory.excludes = {"x/**"};
  c.sandbox.mode = SandboxMode::ReadOnly;
  // The backslashes push the first path into single quotes while the second keeps double quotes,
  // so one array shows both forms.
  c.sandbox.writable_roots = {"C:\\work\\out", "/tmp/two"};
  c.turn.answer_seconds = 120;  // alone: the table holds only what is set
  c.active = Active{ActiveSource::Custom, "mine", ReasoningEffort::Low};
  CustomModel m1;
  m1.model = "mine";
  m1.base_url = "https://c.invalid";
  // Set to false on purpose: the line must be written here, while the second entry leaves the
  // field unset and must have none.
  m1.supports_vision = false;
  CustomModel m2;
  m2.model = "other";
  m2.base_url = "u";
  m2.apikey = "k";
  m2.provider = ProviderKind::OpenaiCompat;
  m2.auth_mode = AuthMode::QueryAk;
  m2.context_window_tokens = 1000;
  m2.reasoning_effort = ReasoningEffort::Medium;
  c.custom = {m1, m2};

  const std::string text = render(c);
  const std::string head = R"(default = "b"
vision_fallback_profile = "vis"
approval_policy = "never"

[profiles."a b"]
provider = "anthropic"
model = "m"
api_key_env = ""
max_tokens = 16384
context_window_tokens = 256000
context_compact_soft_threshold_pct = 80
context_compact_hard_threshold_pct = 95
context_compact_keep_recent_turns = 3
context_compact_decline_dead_zone_pct = 10
auth_mode = "api_key"
supports_vision = false

[profiles.b]
provider = "anthropic"
model = "claude-x"
api_key_env = ""
api_key = "sk-1"
base_url = "https://example.invalid"
max_tokens = 16384
context_window_tokens = 256000
context_compact_soft_threshold_pct = 80
context_compact_hard_threshold_pct = 95
context_compact_keep_recent_turns = 3
context_compact_decline_dead_zone_pct = 10
auth_mode = "api_key"
supports_vision = true
reasoning_effort = "high"
)";
  // The start and the end are compared in full and the memory table is searched for in between.
  // The sections left out are those the default layout already covers.
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("\n[memory]\nexcludes = [\"x/**\"]\n\n[repo_search]\n"), std::string::npos);
  const std::string tail = R"(
[sandbox]
mode = "read-only"
writable_roots = [
    'C:\work\out',
    "/tmp/two",
]

[turn]
answer_seconds = 120

[active]
source = "custom"
model = "mine"
reasoning_effort = "low"

[[custom]]
model = "mine"
base_url = "https://c.invalid"
apikey = ""
supports_vision = false

[[custom]]
model = "other"
base_url = "u"
apikey = "k"
provider = "openai_compat"
auth_mode = "query_ak"
context_window_tokens = 1000
reasoning_effort = "medium"
)";
  // With a shorter text the subtraction below would wrap around and substr would throw, so the
  // test has to stop here.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(ConfigWriter, StringFormsTakeTheFirstThatNeedsNoEscapes) {
  struct Case {
    std::string value;
    std::string written;
  };
  // Each row aims at one branch of append_string or at its limits. A single quote alone still fits
  // the plain form, a backslash moves to single quotes, and a backslash with both quotes moves to
  // three single quotes. The row with both triple quotes and a backslash fits no raw form and is
  // fully escaped.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"tab\there", R"("tab\there")"},
      {"é ü 中", "\"é ü 中\""},
      {R"(C:\dir\file)", R"('C:\dir\file')"},
      {R"(say "hi")", R"('say "hi"')"},
      {"it's \"x\"", R"("""it's "x"""")"},
      {"line1\nline2", "\"\"\"\nline1\nline2\"\"\""},
      {"it's\ttab\n", "\"\"\"\nit's\\ttab\n\"\"\""},
      {"back\\slash\nnl", "'''\nback\\slash\nnl'''"},
      {"a\\'\"", "'''a\\'\"'''"},
      {"ends with quote'", "\"ends with quote'\""},
      {"ctl\x01", R"("ctl\u0001")"},
      {"del\x7f", R"("del\u007F")"},
      {"cr\r\n", "\"\"\"\ncr\\r\n\"\"\""},
      {"three \"\"\" and '''\\", R"("three \"\"\" and '''\\")"},
      {"q\"\\\x02", R"("q\"\\\u0002")"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.default_profile = c.value;
    const std::string text = render(cfg);
    // The default key is the first thing written, so comparing the start of the text is enough,
    // even for values that span several lines.
    const std::string line = "default = " + c.written + "\n";
    EXPECT_EQ(text.substr(0, line.size()), line) << "value: " << c.value;
  }
}

TEST(ConfigWriter, ProfileNamesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string name;
    std::string header;
  };
  // The tab rows show that the rest of the name matters: with a double quote the tab stays raw
  // inside single quotes, alone it is escaped. The name with a line feed must be escaped although
  // its backslash would otherwise call for single quotes.
  const Case cases[] = {
      {"Alpha-1_x", "[profiles.Alpha-1_x]"},
      {"a b", R"([profiles."a b"])"},
      {"", R"([profiles.""])"},
      {"dot.ted", R"([profiles."dot.ted"])"},
      {R"(back\slash)", R"([profiles.'back\slash'])"},
      {"quo\"te", R"([profiles.'quo"te'])"},
      {"it's\\", R"([profiles."it's\\"])"},
      {"tab\t\"", "[profiles.'tab\t\"']"},
      {"tab\tonly", R"([profiles."tab\tonly"])"},
      {"nl\\\n", R"([profiles."nl\\\n"])"},
      {"名前", "[profiles.\"名前\"]"},
  };
  for (const auto& c : cases) {
    Config cfg;
    Profile p;
    p.model = "m";
    cfg.profiles[c.name] = p;
    const std::string text = render(cfg);
    // The line feeds on both sides make the header match as a whole line and not as part of a
    // longer one.
    EXPECT_NE(text.find("\n" + c.header + "\n"), std::string::npos) << text;
  }
}

TEST(ConfigWriter, ProfilesComeInByteOrder) {
  Config cfg;
  // Given in mixed order so that the result cannot simply be the order of insertion.
  for (const char* name : {"zeta", "Zeta", "alpha", "\xc3\xa9t\xc3\xa9", "_x"}) {
    Profile p;
    p.model = "m";
    cfg.profiles[name] = p;
  }
  const std::string text = render(cfg);
  std::vector<std::size_t> at;
  // Sorted by first byte: Z is 0x5A, _ is 0x5F, a is 0x61, z is 0x7A and é starts with 0xC3. The
  // last one holds only if bytes compare as unsigned.
  for (const char* h : {"[profiles.Zeta]", "[profiles._x]", "[profiles.alpha]", "[profiles.zeta]",
                        "[profiles.\"\xc3\xa9t\xc3\xa9\"]"}) {
    at.push_back(text.find(h));
    // A missing header gives npos, the largest position. For the last header that would still
    // count as sorted, so it has to be caught here.
    ASSERT_NE(at.back(), std::string::npos) << h;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
}

TEST(ConfigWriter, RefusesWhatTomlCannotHold) {
  struct Case {
    const char* what;
    Config config;
    std::string error;
  };
  std::vector<Case> cases;
  // 2 to the power of 63, one more than a signed 64-bit integer can hold.
  const std::uint64_t too_big = 9223372036854775808ull;
  {
    Config c;
    c.repo_search.walk.max_entries = too_big;
    cases.push_back({"walk.max_entries", c, "out-of-range value for u64 type"});
  }
  {
    Config c;
    // The values are matched by position, so too_big must stay in the place of
    // context_window_tokens if the fields of CustomModel change.
    c.custom.push_back(CustomModel{"m", "u", "", {}, {}, too_big, {}, {}});
    cases.push_back({"custom context window", c, "out-of-range value for u64 type"});
  }
  {
    Config c;
    Profile p;
    p.context_compact_keep_recent_turns = too_big;
    c.profiles["x"] = p;
    cases.push_back({"keep recent turns", c, "out-of-range value for u64 type"});
  }
  {
    Config c;
    // The byte 0xff occurs nowhere in UTF-8. A valid path comes first, to show that the items
    // after it are checked as well.
    c.sandbox.writable_roots = {"/ok", std::filesystem::path("/bad\xff")};
    cases.push_back({"writable root", c, "path contains invalid UTF-8 characters"});
  }
  {
    Config c;
    // The first byte of a two-byte character without its second.
    c.default_profile = "\xc3";
    cases.push_back({"default", c, "string contains invalid UTF-8 characters"});
  }
  for (const auto& c : cases) {
    auto text = config_serialize_toml(c.config);
    // Stops the test if text came back, because error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(text.has_value()) << c.what;
    EXPECT_EQ(text.error(), c.error) << c.what;
  }
  Config largest;
  // The other side of the limit: the largest signed 64-bit value must be accepted and printed
  // digit for digit.
  largest.index.max_files = 9223372036854775807ull;
  auto ok = config_serialize_toml(largest);
  ASSERT_TRUE(ok.has_value());
  EXPECT_NE(ok->find("max_files = 9223372036854775807\n"), std::string::npos);
}

}  // namespace
}  // namespace tevra::config
