/*
 * Runs the `_at` commands and the text helpers against a config.toml in a temporary folder,
 * comparing exit codes, both output texts and the file left behind. The fixture's path, model
 * cache and sign-in reader stand in for the user's own, and a test changes them before a call.
 * Many steps work on the file the previous step wrote, so their order matters.
 */
#include "cli/commands/model_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config/config_file.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

// Has to be an address that `is_router_base_url` accepts, or cache entries carrying it would not
// count as the router's. It is also the built-in model's endpoint, which the display tests compare
// with.
constexpr std::string_view kRouterUrl = "https://router.pavix.ai/models/v1/chat/completions";

// A file without `[active]`, so the default profile `work` decides. `work` has an effort and no
// address, `local` the reverse. The writable roots contain quotes and backslashes to exercise the
// escaping in the settings listing.
constexpr std::string_view kConfig = R"(default = "work"

[profiles.work]
provider = "anthropic"
model = "claude-x"
api_key_env = "WORK_KEY"
max_tokens = 4096
context_window_tokens = 100000
reasoning_effort = "medium"

[profiles.local]
provider = "openai_compat"
model = "llama"
api_key_env = ""
base_url = "http://localhost:8080/v1"

[sandbox]
mode = "read-only"
writable_roots = ["/tmp/a \"q\"", "C:\\w"]
)";

// GoogleTest builds a new fixture for each test, so each starts with an empty folder, an empty
// cache and a working sign-in.
class ModelCommands : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / ".pavix" / "config.toml"; }
  void write_config(std::string_view text) {
    fs::create_directories(path().parent_path());
    testing::write_file(path(), text);
  }
  // The marker keeps a missing file apart from an empty one, so a test can prove that showing
  // something did not create the file.
  std::string file() const { return fs::exists(path()) ? testing::read_file(path()) : "<none>"; }

  struct Outcome {
    int code;
    std::string out;
    std::string err;
  };
  // Uses `cache_` and `signin_` as they stand at the moment of the call. Without arguments for
  // address and key, it acts like the command without those options.
  Outcome select(std::optional<std::string> model, std::optional<std::string> url = std::nullopt,
                 std::optional<std::string> key = std::nullopt) {
    CommandOutput o;
    const int code = select_model_at(path(), SelectModelArgs{model, url, key}, cache_, o, signin_);
    return {code, o.out, o.err};
  }
  // For calls that should return an exit code, 2 for a usage error included. A `CliError` fails
  // the test and gives -1, so a case expecting one calls `set_effort_at` directly.
  Outcome effort(std::optional<std::string> value) {
    CommandOutput o;
    auto r = set_effort_at(path(), value, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return {r.value_or(-1), o.out, o.err};
  }
  // Dereferences twice without checking, so the file must exist and parse when this is called.
  config::Config read() const { return **config::config_toml_read(path()); }

  testing::TempDir dir_{"pavix-model"};
  std::vector<provider::CacheEntry> cache_;
  // Signed in to the product unless a test says otherwise.
  provider::SigninTokenReader signin_ = [] { return std::optional<std::string>("signed-in"); };
};

TEST(ModelHelpers, Texts) {
  EXPECT_EQ(router_model_id("gpt-x"), "pavix-router/gpt-x");
  EXPECT_EQ(effort_label(std::nullopt), "inherit");
  EXPECT_EQ(effort_label(config::ReasoningEffort::High), "high");
  struct Case {
    std::string key;
    std::string masked;
  };
  // Covers both sides of the six-character limit: `abcde` is hidden whole, `abcdef` shows its
  // ends. The last key proves that characters are counted, not bytes: its first four letters take
  // eight bytes in UTF-8.
  for (const auto& c : std::vector<Case>{{"abcdefgh", "abcd****gh"},
                                         {"abc", "****"},
                                         {"abcde", "****"},
                                         {"abcdef", "abcd****ef"},
                                         {"äöüßéèxy", "äöüß****xy"}}) {
    EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;
  }
  EXPECT_EQ(builtin_active_model_info(),
            (ActiveModelInfo{"default", "pavix-router/auto", std::string(kRouterUrl), "<built-in>"}));
}

TEST(ModelHelpers, Capabilities) {
  CommandOutput json;
  EXPECT_EQ(print_capabilities(CapabilitiesArgs{true}, json), 0);
  // The version is spelled out here and again in the line form below, so a new product version
  // means changing both expectations.
  EXPECT_EQ(json.out,
            "{\"version\":\"0.7.63+1981.ge7468a5.dirty\",\"custom\":{\"openai_compatible\":true,\"auth_mode\":true,"
            "\"context_window_tokens\":true,\"supports_vision\":true,\"reasoning_effort\":true}}\n");
  CommandOutput lines;
  EXPECT_EQ(print_capabilities(CapabilitiesArgs{false}, lines), 0);
  EXPECT_EQ(lines.out,
            "version: 0.7.63+1981.ge7468a5.dirty\ncustom.openai-compatible: yes\ncustom.auth-mode: yes\n"
            "custom.context-window-tokens: yes\ncustom.supports-vision: yes\ncustom.reasoning-effort: yes\n");
}

TEST_F(ModelCommands, ShowsTheActiveModel) {
  // The keys stand in alphabetical order because nlohmann's default JSON object sorts them, not
  // because of the order in which they are assigned.
  const std::string builtin = R"({"apikey":"<built-in>","base_url":")" + std::string(kRouterUrl) +
                              R"(","model":"pavix-router/auto","source":"default"})"
                              "\n";
  // No file: the built-in configuration, whose active model is the router's.
  EXPECT_EQ(select(std::nullopt).out, builtin);
  EXPECT_EQ(file(), "<none>");
  // A file without [active].
  write_config(kConfig);
  // An address and key without a model are ignored rather than taken for a change.
  EXPECT_EQ(select(std::nullopt, "ignored", "ignored").out, builtin);

  // The entry's `base_url` marks it as the router's, while `model_base_url` is the address
  // expected in the output.
  cache_.push_back(provider::CacheEntry{.base_url = std::string(kRouterUrl), .model_id = "gpt-x"});
  cache_.back().model_base_url = "https://gpt-x.pavix-router.example/v1";
  struct Case {
    std::string active;
    std::string shown;
  };
  // Keys of eight and three characters show both forms of masking. The last two choices, `gone`
  // and `unknown`, resolve to nothing and must show the built-in model; their final newline is cut
  // off because the loop adds one.
  const std::vector<Case> cases{
      {"[active]\nsource = \"custom\"\nmodel = \"mine\"\n",
       R"({"apikey":"abcd****gh","base_url":"https://mine.example/v1","model":"mine","source":"custom"})"},
      {"[active]\nsource = \"custom\"\nmodel = \"short\"\n",
       R"({"apikey":"****","base_url":"https://short.example","model":"short","source":"custom"})"},
      {"[active]\nsource = \"default\"\nmodel = \"pavix-router/gpt-x\"\n",
       R"({"apikey":"<built-in>","base_url":"https://gpt-x.pavix-router.example/v1","model":"pavix-router/gpt-x","source":"default"})"},
      {"[active]\nsource = \"custom\"\nmodel = \"gone\"\n", builtin.substr(0, builtin.size() - 1)},
      {"[active]\nsource = \"default\"\nmodel = \"unknown\"\n", builtin.substr(0, builtin.size() - 1)},
  };
  const std::string customs =
      "\n[[custom]]\nmodel = \"mine\"\nbase_url = \"https://mine.example/v1\"\napikey = \"abcdefgh\"\n"
      "\n[[custom]]\nmodel = \"short\"\nbase_url = \"https://short.example\"\napikey = \"abc\"\n";
  for (const auto& c : cases) {
    write_config(std::string(kConfig) + "\n" + c.active + customs);
    const Outcome r = select(std::nullopt);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.shown + "\n") << c.active;
  }
}

TEST_F(ModelCommands, SelectionOutcomes) {
  write_config(kConfig);
  // The same id is listed twice, first by another endpoint. The lookup has to pass over that entry
  // and find the router's, or the plain `gpt-y` step below would be refused as unknown.
  cache_.push_back(provider::CacheEntry{.base_url = "https://other.example/v1", .model_id = "gpt-y"});
  cache_.push_back(provider::CacheEntry{.base_url = std::string(kRouterUrl), .model_id = "gpt-y"});
  struct Step {
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> key;
    std::string err;
    std::string out;
  };
  // Each step runs on the file left by the one before. `mine` is created, repeated, then changed
  // by key, by address and by both. `gpt-y` first selects the listed model under its prefixed id,
  // then with credentials becomes a custom entry under the name as typed. `local` comes last
  // because choosing a profile clears the active choice.
  const std::vector<Step> steps{
      {"mine", "https://a.example", "key-one", "info: created custom \"mine\"\n", "✓ active model → custom:mine\n"},
      {"mine", "https://a.example", "key-one", "info: custom \"mine\" unchanged\n", "✓ active model → custom:mine\n"},
      {"mine", "https://a.example", "key-two", "info: updated custom \"mine\" (apikey changed)\n",
       "✓ active model → custom:mine\n"},
      {"mine", "https://b.example", "key-two", "info: updated custom \"mine\" (base_url changed)\n",
       "✓ active model → custom:mine\n"},
      {"mine", "https://c.example", "key-three", "info: updated custom \"mine\" (both)\n",
       "✓ active model → custom:mine\n"},
      {"pavix-router/auto", std::nullopt, std::nullopt, "info: selected builtin \"pavix-router/auto\"\n",
       "✓ active model → default:pavix-router/auto\n"},
      {"mine", std::nullopt, std::nullopt, "info: selected custom \"mine\"\n", "✓ active model → custom:mine\n"},
      {"gpt-y", std::nullopt, std::nullopt, "info: selected builtin \"pavix-router/gpt-y\"\n",
       "✓ active model → default:pavix-router/gpt-y\n"},
      {"gpt-y", "https://y.example", "ky", "info: created/updated custom \"gpt-y\" (overrides builtin)\n",
       "✓ active model → custom:gpt-y\n"},
      {"gpt-y", "https://y2.example", "ky2", "info: created/updated custom \"gpt-y\" (overrides builtin)\n",
       "✓ active model → custom:gpt-y\n"},
      {"local", std::nullopt, std::nullopt, "info: selected legacy profile \"local\" (active cleared)\n",
       "✓ active model → legacy:local\n"},
  };
  for (const auto& s : steps) {
    const Outcome r = select(s.name, s.url, s.key);
    EXPECT_EQ(r.code, 0) << s.err;
    EXPECT_EQ(r.err, s.err);
    EXPECT_EQ(r.out, s.out);
  }
  const config::Config c = read();
  EXPECT_FALSE(c.active.has_value());
  EXPECT_EQ(c.default_profile, "local");
  // Eleven steps leave two entries, because later selections with credentials update the existing
  // entry instead of adding another.
  ASSERT_EQ(c.custom.size(), 2u);
  EXPECT_EQ(c.custom[0].model, "mine");
  EXPECT_EQ(c.custom[0].base_url, "https://c.example");
  EXPECT_EQ(c.custom[0].apikey, "key-three");
  // A selection fills in only name, address and key; the provider stays unset.
  EXPECT_FALSE(c.custom[0].provider.has_value());
  EXPECT_EQ(c.custom[1].model, "gpt-y");
  EXPECT_EQ(c.custom[1].base_url, "https://y2.example");
  // A profile that no step named comes through all the rewrites.
  EXPECT_EQ(c.profiles.at("work").model, "claude-x");
}

TEST_F(ModelCommands, RefusedSelectionsLeaveTheFileAlone) {
  // The active choice carries an effort, which a successful selection would drop. Comparing the
  // whole text therefore also shows that a refusal leaves the effort in place.
  write_config(std::string(kConfig) + "\n[active]\nsource = \"custom\"\nmodel = \"x\"\nreasoning_effort = \"low\"\n");
  const std::string before = file();
  struct Case {
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> key;
    std::string err;
  };
  // `bad:name` comes with both credentials, so it shows that the name is checked even when an
  // entry could be created. `half` is tried with each option missing in turn.
  const std::vector<Case> cases{
      {"bad name", std::nullopt, std::nullopt, "error: invalid model name `bad name`; allowed: [a-zA-Z0-9._/-]\n"},
      {"bad:name", "u", "k", "error: invalid model name `bad:name`; allowed: [a-zA-Z0-9._/-]\n"},
      {"half", "https://a.example", std::nullopt, "error: --base-url and --apikey must be provided together\n"},
      {"half", std::nullopt, "k", "error: --base-url and --apikey must be provided together\n"},
      {"nobody", std::nullopt, std::nullopt,
       "error: model `nobody` is neither builtin nor in custom; pass --base-url and --apikey to create it\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = select(c.name, c.url, c.key);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(file(), before);
  }
  // A file that does not parse is a configuration error of exit code 1.
  write_config("default = [");
  const Outcome broken = select("x");
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(broken.err.starts_with("error: parse " + path().string() + ": ")) << broken.err;
  // One that cannot be read (a folder in its place) is an I/O error of exit code 2.
  fs::remove(path());
  // The parse case left a regular file at this path, which had to be removed before a folder could
  // take its place.
  fs::create_directories(path());
  const Outcome unreadable = select("x");
  EXPECT_EQ(unreadable.code, 2);
  EXPECT_TRUE(unreadable.err.starts_with("error: config io at " + path().string())) << unreadable.err;
}

// A model that only the router's listing knows takes its credential from the product sign-in
// alone. Without one, selecting it would write an active model no session can start with (the
// profile's own key does not carry over): it is refused with the reason and the file is kept.
TEST_F(ModelCommands, ARouterModelWithoutASignInIsNotSelected) {
  const std::string profile = R"(default = "router"

[profiles.router]
provider = "openai_compat"
model = "pavix-router/auto"
api_key = "profile-key"
api_key_env = ""
base_url = ")" + std::string(kRouterUrl) +
                              "\"\n";
  write_config(profile);
  cache_.push_back(provider::CacheEntry{.base_url = std::string(kRouterUrl), .model_id = "gpt-z"});
  const std::string before = file();
  struct Case {
    std::string name;
    provider::SigninTokenReader signin;
    int code;
  };
  // Three ways of having no sign-in: the reader returns nothing, it returns an empty text, or
  // there is no reader at all. All three must be refused alike, without a call through the null
  // reader.
  const std::vector<Case> cases = {
      {"no stored sign-in", [] { return std::optional<std::string>(); }, 1},
      {"an empty sign-in", [] { return std::optional<std::string>(""); }, 1},
      {"no reader", nullptr, 1},
      {"signed in", [] { return std::optional<std::string>("token"); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so that every one starts from the text held in `before`.
    write_config(profile);
    signin_ = c.signin;
    // Typed with or without the prefix, the model must be reported under its full id.
    for (const std::string model : {"gpt-z", "pavix-router/gpt-z"}) {
      const Outcome r = select(model);
      EXPECT_EQ(r.code, c.code) << r.err;
      if (c.code == 0) {
        EXPECT_EQ(r.out, "✓ active model → default:pavix-router/gpt-z\n");
        continue;
      }
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(
          r.err,
          "error: `pavix-router/gpt-z` not selected: model `pavix-router/gpt-z` has no Ostrel Pavix credential. "
          "Sign in to Ostrel Pavix first (start `pavix` in a terminal: its first screen signs you in), or describe your own model service as a profile in `~/.pavix/config.toml` (see \"Pointing pavix at a model service\" in the README), or run `pavix select-model` to pick another model. To use it with an "
          "API key instead, pass --base-url and --apikey.\n");
      EXPECT_EQ(file(), before);
    }
  }
  // The built-in router model and a key given on the command line are not held to the sign-in.
  write_config(profile);
  signin_ = [] { return std::optional<std::string>(); };
  // This name is in the built-in table, so no listing entry is looked up and the sign-in check is
  // not reached.
  EXPECT_EQ(select("pavix-router/auto").code, 0);
  // With an address and key the listed name becomes a custom entry, which the active source below
  // confirms.
  EXPECT_EQ(select("gpt-z", std::string(kRouterUrl), "k").code, 0);
  EXPECT_EQ(read().active->source, config::ActiveSource::Custom);
}

TEST_F(ModelCommands, Effort) {
  // No file: the built-in active model, which has no effort yet; setting one creates the file.
  EXPECT_EQ(effort(std::nullopt).out, "effort: inherit\n");
  EXPECT_EQ(file(), "<none>");
  EXPECT_EQ(effort("high").out, "effort: high\n");
  // The built-in configuration already has an active choice, so the effort lands there and not in
  // a profile.
  EXPECT_EQ(read().active->reasoning_effort, config::ReasoningEffort::High);
  EXPECT_EQ(effort("show").out, "effort: high\n");

  // Without [active] the default profile carries it.
  write_config(kConfig);
  EXPECT_EQ(effort(std::nullopt).out, "effort: medium\n");
  const std::string before = file();
  // Words are matched exactly, so `Low` is refused although `low` is accepted. An empty text is a
  // value given, not a missing one, and gets the usage line instead of the current effort.
  for (std::string bad : {"Low", "turbo", ""}) {
    const Outcome r = effort(bad);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: pavix effort [show|inherit|low|medium|high]\n");
    EXPECT_EQ(file(), before);
  }
  EXPECT_EQ(effort("inherit").out, "effort: inherit\n");
  // "inherit" removes the stored `medium` instead of saving a word of its own.
  EXPECT_FALSE(read().profiles.at("work").reasoning_effort.has_value());

  // With [active] only the active choice changes; a selection clears it again.
  ASSERT_EQ(select("local").code, 0);
  ASSERT_EQ(select("mine", "https://m.example", "key").code, 0);
  EXPECT_EQ(effort("low").out, "effort: low\n");
  EXPECT_EQ(read().active->reasoning_effort, config::ReasoningEffort::Low);
  EXPECT_FALSE(read().profiles.at("local").reasoning_effort.has_value());
  // Selecting the model that is already active still replaces the active entry, so the `low` set
  // above is gone.
  ASSERT_EQ(select("mine").code, 0);
  EXPECT_EQ(effort(std::nullopt).out, "effort: inherit\n");

  // No active choice and no default profile.
  write_config("default = \"missing\"\n");
  CommandOutput o;
  // Called directly because `effort()` expects success. Only setting fails here: there is neither
  // an active choice nor an existing profile to hold the value.
  auto r = set_effort_at(path(), std::string("low"), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "profile `missing` not found in config");
}

TEST_F(ModelCommands, ShowConfig) {
  write_config(kConfig);
  Cli cli;
  CommandOutput o;
  ASSERT_TRUE(show_config_at(path(), cli, o).has_value());
  // With no options given, everything comes from the file and the defaults. `work` has no address,
  // so there is no `base_url` line, and the quotes and backslash in the roots appear escaped.
  EXPECT_EQ(o.out,
            "config: " + path().string() +
                "\nprofile: work\nprovider: anthropic\nmodel: claude-x\napi_key_env: WORK_KEY\n"
                "reasoning_effort: medium\nmax_tokens: 4096\ncontext_window_tokens: 100000\nyolo: false\n"
                "sandbox: ReadOnly\nwritable_roots: [\"/tmp/a \\\"q\\\"\", \"C:\\\\w\"]\napproval_policy: Ask\n");

  // Each option must win over the file: the profile over `default`, the effort over a profile that
  // has none, the sandbox over `read-only`.
  cli.profile = "local";
  cli.reasoning_effort = config::ReasoningEffort::High;
  cli.approval_policy = config::ApprovalPolicy::Never;
  cli.sandbox = config::SandboxMode::DangerFullAccess;
  CommandOutput local;
  ASSERT_TRUE(show_config_at(path(), cli, local).has_value());
  // `local` sets no `max_tokens`, so the default of 16384 is shown. Its empty `api_key_env` still
  // has a line.
  EXPECT_NE(local.out.find("\nprofile: local\nprovider: openai_compat\nmodel: llama\napi_key_env: \n"
                           "base_url: http://localhost:8080/v1\nreasoning_effort: high\nmax_tokens: 16384\n"),
            std::string::npos)
      << local.out;
  EXPECT_NE(local.out.find("\nsandbox: DangerFullAccess\n"), std::string::npos) << local.out;
  // The approval policy is the last line of this form; the folder's trust is added by
  // `show_config` alone.
  EXPECT_TRUE(local.out.ends_with("\napproval_policy: Never\n")) << local.out;

  cli = Cli{};
  cli.profile = "nope";
  CommandOutput missing;
  auto r = show_config_at(path(), cli, missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "profile `nope` not found in config");
  // The unknown profile is found before any line is written, so the output stays empty.
  EXPECT_EQ(missing.out, "");

  cli = Cli{};
  cli.yolo = true;
  cli.sandbox = config::SandboxMode::ReadOnly;
  // Yolo and an explicit sandbox exclude each other, and resolving the policy reports that before
  // the profile is looked up.
  r = show_config_at(path(), cli, missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("invalid execution policy: ")) << r.error().to_string();
}

}  // namespace
}  // namespace tevra::cli
