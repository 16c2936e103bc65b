// load_config: creating, healing and refusing config.toml, and the warnings of failed writes.
#include "core/config/config_loader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "core/config/config_file.h"
#include "core/config/config_test_support.h"
#include "core/config/config_writer.h"
#include "core/log/dispatcher.h"
#include "core/log/filter.h"
#include "core/log/output.h"
#include "tests/support/testing/log_capture.h"

namespace tevra::config {
namespace {

using testing::ScopedHome;

using tevra::testing::logged_during;

// Identifies one state of a file on disk, to tell "not written" from "written with the same text".
// Replacing the file by another shows in the inode, writing into it shows in the modification
// time, so both are compared, the time down to nanoseconds.
struct FileStamp {
  ino_t inode = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// stat follows links, so for a linked path this is the stamp of the target.
FileStamp stamp(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return FileStamp{st.st_ino, st.st_mtim};
}

TEST(LoadConfig, FreshHomeGetsTheBuiltinDefault) {
  ScopedHome home;
  auto path = config_toml_path();
  ASSERT_TRUE(path.has_value());
  std::expected<Config, ConfigError> loaded;
  // The first read finds nothing, so the load takes the lock, reads again under it and then writes
  // the built-in default. Only a failed write is logged, so the log has to be empty.
  const std::string log = logged_during([&] { loaded = load_config(*path); });
  EXPECT_EQ(log, "");  // creating the file is silent
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, config_builtin_default());

  const std::string text = testing::read_file(*path);
  EXPECT_EQ(text, config_serialize_toml(config_builtin_default()).value());
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The lock is taken on the folder itself, so it leaves no lock file beside config.toml.
  EXPECT_EQ(testing::folder_names(path->parent_path()), std::vector<std::string>{"config.toml"});

  auto parsed = testing::tomllib_parse({*path});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)[0], testing::config_to_json(config_builtin_default()));

  auto back = config_toml_read(*path);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, config_builtin_default());

  // The file is complete now: the next start leaves it alone.
  const FileStamp before = stamp(*path);
  auto again = load_config(*path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, config_builtin_default());
  EXPECT_TRUE(stamp(*path) == before);
}

using Edit = std::function<void(Config&)>;

// One document and the configuration it must load as. `rewritten` chooses the checks after the
// load: a healed file that keeps the user's lines, or a file with the same text and stamp as
// before. An empty `changed_line` means the heal may only add lines.
struct HealCase {
  const char* name;
  std::string doc;
  bool rewritten;
  Edit expected;                  // applied to an empty document's Config
  std::string changed_line = {};  // the one line of `doc` the heal changes, if any
};

// A profile as the reader gives it for an anthropic provider and a model, with the other fields at
// their defaults. An empty `key_env` stands both for a missing `api_key_env` and for one written
// as ''.
Profile user_profile(std::string model, std::string key_env = "") {
  Profile p;
  p.provider = ProviderKind::Anthropic;
  p.model = std::move(model);
  p.api_key_env = std::move(key_env);
  return p;
}

// Mirrors complete_from_builtin in the loader, which the test cannot reach, so a change there has
// to be repeated here. try_emplace leaves a profile already present under the same name as it is.
void complete(Config& c) {
  Config builtin = config_builtin_default();
  c.default_profile = builtin.default_profile;
  for (auto& [name, p] : builtin.profiles) c.profiles.try_emplace(name, p);
  if (!c.active) c.active = builtin.active;
}

// Every line of `before` (but `changed`) stands in `after`, in the same order.
bool keeps_lines(const std::string& before, const std::string& after, const std::string& changed = {}) {
  // `at` is where the next search in `after` starts; `from` is the start of the current line in
  // `before`.
  std::size_t at = 0;
  std::size_t from = 0;
  while (from < before.size()) {
    std::size_t end = before.find('\n', from);
    if (end == std::string::npos) end = before.size();
    // The newline is part of what is searched for, so `a = 1` does not match the beginning of `a =
    // 12`. A last line without a newline is given one and must stand in `after` as a full line.
    const std::string line = before.substr(from, end - from) + "\n";
    if (!changed.empty() && line == changed + "\n") {
      from = end + 1;
      continue;
    }
    // The match also has to begin a line: `model = 'm'` found inside `x_model = 'm'` does not
    // count.
    const std::size_t found = after.find(line, at);
    if (found == std::string::npos || (found != 0 && after[found - 1] != '\n')) return false;
    // Searching on from behind the match is what enforces the order, and it makes a line that
    // occurs twice in `before` need two places in `after`.
    at = found + line.size();
    from = end + 1;
  }
  return true;
}

TEST(LoadConfig, HealsOnlyWhatIsMissing) {
  // This file lacks no heal key: an absent `active` table is not a gap, only one without `source`
  // is, and `apikey = ''` counts as present. The unknown `not_ours` causes no write either.
  const std::string complete_file =
      "# my settings\ndefault = 'mine'  # chosen by hand\n\n[profiles.mine]\n"
      "provider = 'anthropic'\nmodel = 'claude-x'\napi_key_env = 'KEY'\nsupports_vision = true\n"
      "\n[[custom]]\nmodel = 'c'\nbase_url = 'u'\napikey = ''\nnot_ours = 1\n";
  // `active` stays unset here, because the built-in values are filled in only when `default` is
  // empty.
  const Edit complete_expected = [](Config& c) {
    c.default_profile = "mine";
    c.profiles["mine"] = user_profile("claude-x", "KEY");
    c.profiles["mine"].supports_vision = true;
    c.custom.push_back(CustomModel{"c", "u"});
  };
  // In the "empty default" case the key exists, so config_tree_missing_heal_keys reports nothing;
  // the write comes from the empty profile name alone. That is also the one case where a line of
  // the user's text changes instead of a line being added.
  const HealCase cases[] = {
      {"empty file", "", true, complete},
      {"only comments", "# nothing yet\n", true, complete},
      {"empty default", "default = ''\n", true, complete, "default = ''"},
      {"complete file with comments, no sections, no active", complete_file, false, complete_expected},
      {"profile without api_key_env; supports_vision and the comment stay",
       "default = 'a'\n# kept by the heal\n[profiles.a]\nprovider = 'anthropic'\n"
       "model = 'm'\nsupports_vision = true\n[profiles.b]\nprovider = 'anthropic'\nmodel = 'n'\n"
       "api_key_env = 'K'\n",
       true,
       [](Config& c) {
         // Only `a` lacks `api_key_env`; `b` has it and keeps its 'K'.
         c.default_profile = "a";
         c.profiles["a"] = user_profile("m");
         c.profiles["a"].supports_vision = true;
         c.profiles["b"] = user_profile("n", "K");
       }},
      {"custom entry without apikey", "default = 'a'\n[[custom]]\nmodel = 'c'\nbase_url = 'u'\n", true,
       [](Config& c) {
         c.default_profile = "a";
         c.custom.push_back(CustomModel{"c", "u"});
       }},
      {"active without source", "default = 'a'\n[active]\nmodel = 'm'\n", true,
       [](Config& c) {
         // The reader already takes a missing `source` as Default, so the heal writes down the
         // value in use and does not alter the meaning.
         c.default_profile = "a";
         c.active = Active{ActiveSource::Default, "m", std::nullopt};
       }},
      {"empty default keeps the user's own default profile",
       "[profiles.default]\nprovider = 'anthropic'\nmodel = 'mine'\napi_key_env = ''\n"
       "[profiles.extra]\nprovider = 'anthropic'\nmodel = 'x'\napi_key_env = ''\n"
       "[active]\nsource = 'custom'\nmodel = 'c'\n",
       true,
       [](Config& c) {
         // With no `default` key the name comes from the built-in configuration, while the user's
         // profile of that name wins over the built-in one. The `active` from the file stays, as
         // the built-in one is used only when there is none.
         c.default_profile = "default";
         c.profiles["default"] = user_profile("mine");
         c.profiles["extra"] = user_profile("x");
         c.active = Active{ActiveSource::Custom, "c", std::nullopt};
       }},
      {"profile by position is not inspected", "default = 'a'\n[profiles]\na = ['anthropic', 'm']\n", false,
       [](Config& c) {
         // A profile written as an array takes its fields by position, provider first and then
         // model. The heal check looks only at tables, so the missing `api_key_env` is no reason
         // to write.
         c.default_profile = "a";
         c.profiles["a"] = user_profile("m");
       }},
      {"date-time model is read as its text",
       "default = 'a'\n[profiles.a]\nprovider = 'anthropic'\nmodel = 1979-05-27\napi_key_env = ''\n", false,
       [](Config& c) {
         // The date is unquoted, so TOML reads it as a date and not as a string; the model name is
         // its text.
         c.default_profile = "a";
         c.profiles["a"] = user_profile("1979-05-27");
       }},
  };
  for (const auto& c : cases) {
    // A new home for each case, so no file carries over to the next.
    ScopedHome home;
    const auto path = home.config_path();
    std::filesystem::create_directories(path.parent_path());
    testing::write_file(path, c.doc);
    const FileStamp before = stamp(path);

    Config expected;
    c.expected(expected);
    std::expected<Config, ConfigError> loaded;
    const std::string log = logged_during([&] { loaded = load_config(path); });
    // A heal that succeeds is silent, like a load that writes nothing.
    EXPECT_EQ(log, "") << c.name;
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().to_string();
    EXPECT_EQ(*loaded, expected) << c.name;

    if (c.rewritten) {
      // The heal adds what was missing and keeps the user's text: every line of it, in order.
      const std::string healed_text = testing::read_file(path);
      EXPECT_TRUE(keeps_lines(c.doc, healed_text, c.changed_line)) << c.name << "\n" << healed_text;
      auto reread = config_parse_value_tree(healed_text);
      ASSERT_TRUE(reread.has_value()) << c.name;
      // The file itself is checked, not just the returned value: it lacks no heal key any more,
      // and it forms the same Config that this run got in memory.
      EXPECT_FALSE(config_tree_needs_heal(*reread)) << c.name;
      EXPECT_EQ(config_from_value_tree(*reread).value(), expected) << c.name;
      EXPECT_EQ(testing::folder_names(path.parent_path()), std::vector<std::string>{"config.toml"});
      // Healed once; the next load writes nothing and reads the same configuration.
      const FileStamp healed = stamp(path);
      auto again = load_config(path);
      ASSERT_TRUE(again.has_value()) << c.name;
      EXPECT_EQ(*again, expected) << c.name;
      EXPECT_TRUE(stamp(path) == healed) << c.name;
    } else {
      EXPECT_EQ(testing::read_file(path), c.doc) << c.name;
      // The stamp is needed beside the text, since a rewrite with identical content would pass the
      // comparison above.
      EXPECT_TRUE(stamp(path) == before) << c.name;
    }
  }
}

// A key the configuration does not know is named with its line and table; the heal adds what is
// missing beside it and keeps it. A misspelt required key shows in the error beside the key
// reported missing.
TEST(LoadConfig, AnUnknownKeyIsNamedAndTheFileKeepsIt) {
  ScopedHome home;
  const auto path = home.config_path();
  std::filesystem::create_directories(path.parent_path());
  const std::string doc =
      "default = 'a'\nunknwon = 1\n[profiles.a]\nprovider = 'anthropic'\nmodel = 'm'\nmax_tokns = 5\n"
      "[repo_search.grep]\nmax_result = 1\n[[custom]]\nmodel = 'c'\nbase_url = 'u'\napikey = ''\nmodle = 'x'\n";
  testing::write_file(path, doc);
  std::vector<std::string> notices;
  std::expected<Config, ConfigError> loaded;
  const std::string log = logged_during([&] { loaded = load_config(path, &notices); });
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->profiles.at("a").api_key_env, "") << "healed in memory";
  const std::string healed = testing::read_file(path);
  EXPECT_TRUE(keeps_lines(doc, healed)) << healed;
  // The new key goes at the end of its own table, before the [repo_search.grep] header; behind
  // that header it would belong to the other table.
  EXPECT_NE(healed.find("max_tokns = 5\napi_key_env = \"\"\n"), std::string::npos) << healed;
  EXPECT_EQ(log, "");
  const std::string at = path.string() + " ";
  EXPECT_EQ(notices,
            (std::vector<std::string>{
                at + "line 2: unknown key `unknwon` at the top level; it is ignored",
                at + "line 6: unknown key `max_tokns` in [profiles.a] (did you mean `max_tokens`?); it is "
                     "ignored",
                at + "line 8: unknown key `max_result` in [repo_search.grep] (did you mean `max_results`?); it "
                     "is ignored",
                at + "line 13: unknown key `modle` in [custom[0]] (did you mean `model`?); it is ignored",
            }));

  testing::write_file(path, "default = 'a'\n[profiles.a]\nprovder = 'anthropic'\nmodel = 'm'\n");
  // Typing fails before notices are added, so the unknown key is named in the error instead,
  // joined to it with "; ".
  auto refused = load_config(path, &notices);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "parse " + path.string() +
                ": missing field `provider` for key `profiles.a`; line 3: unknown key `provder` in [profiles.a] (did "
                "you mean `provider`?)");
}

TEST(LoadConfig, RefusedFilesAreNotTouched) {
  struct Case {
    const char* name;
    std::string doc;
    ConfigError::Kind kind;
    std::string message;  // after "parse {path}: " or "config io at {path}: "
  };
  // The max_tokens case also lacks `default` and `api_key_env`, so a heal would be due. Typing
  // comes before the heal, so the load returns the error and the file stays incomplete.
  const Case cases[] = {
      {"syntax error", "default = 'a'\n[profiles.x\n", ConfigError::Kind::Parse, "Error while parsing"},
      {"duplicate key", "default = 'a'\ndefault = 'b'\n", ConfigError::Kind::Parse, "at line 2 column"},
      {"string as max_tokens, heal keys missing",
       "[profiles.x]\nprovider = 'anthropic'\nmodel = 'm'\nmax_tokens = '5'\n", ConfigError::Kind::Parse,
       "invalid type: string \"5\", expected u32 for key `profiles.x.max_tokens`"},
      {"surplus array elements", "default = 'a'\nactive = ['default', 'm', 'low', 'x']\n", ConfigError::Kind::Parse,
       "invalid length 4, expected fewer elements in array for key `active`"},
      {"enum as a number", "default = 'a'\napproval_policy = 1\n", ConfigError::Kind::Parse,
       "expected string only for key `approval_policy`"},
      {"not UTF-8", "default = '\xff'\n", ConfigError::Kind::Io, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    ScopedHome home;
    const auto path = home.config_path();
    std::filesystem::create_directories(path.parent_path());
    testing::write_file(path, c.doc);
    const FileStamp before = stamp(path);
    auto loaded = load_config(path);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.name;
    const std::string prefix = (c.kind == ConfigError::Kind::Parse ? "parse " : "config io at ") + path.string() + ": ";
    const std::string text = loaded.error().to_string();
    // Checks that the text starts with the prefix; the message after it is only searched for,
    // because the parser's wording may surround it.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
    // The three typing cases name the key and must give no position. The syntax error and the
    // duplicate key are left out, the first by its message and the second because its expected
    // text contains "line".
    if (c.kind == ConfigError::Kind::Parse && c.message.find("line") == std::string::npos &&
        c.message != "Error while parsing") {
      EXPECT_EQ(text.find(" at line "), std::string::npos) << c.name << ": " << text;
    }
    EXPECT_EQ(testing::read_file(path), c.doc) << c.name;
    EXPECT_TRUE(stamp(path) == before) << c.name;
  }

  ScopedHome home;
  const auto path = home.config_path();
  // Here config.toml itself is a folder. It opens, but reading it fails, so it is neither taken
  // for a missing file nor replaced by the default.
  std::filesystem::create_directories(path);
  auto folder = load_config(path);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().to_string(), "config io at " + path.string() + ": Is a directory (os error 21)");
}

// Settings kept in a dotfiles folder and linked in: the heal writes through the link.
TEST(LoadConfig, HealWritesThroughASymlink) {
  ScopedHome home;
  const auto path = home.config_path();
  std::filesystem::create_directories(path.parent_path());
  const auto real = home.path() / "dotfiles" / "pavix.toml";
  std::filesystem::create_directories(real.parent_path());
  // Only `source` is missing, so exactly one line is to be added.
  testing::write_file(real, "default = 'a'\n[active]\nmodel = 'm'\n");
  std::filesystem::create_symlink(real, path);

  auto loaded = load_config(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  // Replacing the file at the link's own path would leave a regular file there and the dotfiles
  // copy out of date.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  // The user's single quotes stay as they are; only the added value has the writer's double
  // quotes.
  EXPECT_EQ(testing::read_file(real), "default = 'a'\n[active]\nmodel = 'm'\nsource = \"default\"\n");
  EXPECT_EQ(testing::folder_names(path.parent_path()), std::vector<std::string>{"config.toml"});
  // No temporary file is left in the target's folder either.
  EXPECT_EQ(testing::folder_names(real.parent_path()), std::vector<std::string>{"pavix.toml"});
}

// A settings folder that is a plain file is not a missing one: the load fails with Io naming the
// file's path and the system's reason, writes nothing and logs nothing.
TEST(LoadConfig, SettingsFolderThatIsAFileFailsWithIo) {
  ScopedHome home;
  const auto settings = home.path() / ".pavix";
  testing::write_file(settings, "not a folder");
  const auto path = settings / "config.toml";
  std::expected<Config, ConfigError> loaded;
  // Opening a path below a plain file fails with ENOTDIR. Only ENOENT counts as "no configuration
  // yet", so the load ends at its first read, before it takes the lock or tries to create a
  // folder.
  const std::string log = logged_during([&] { loaded = load_config(path); });
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, ConfigError::Kind::Io);
  // The path is that of config.toml, because reading failed; config_toml_write would name the
  // folder instead.
  EXPECT_EQ(loaded.error().to_string(), "config io at " + path.string() + ": Not a directory (os error 20)");
  EXPECT_EQ(log, "");
  EXPECT_EQ(testing::read_file(settings), "not a folder");
  EXPECT_FALSE(config_toml_read(path).has_value());
}

// A heal whose write is cut short: the warning, the healed configuration in memory, the old
// file whole, and the next start heals again.
TEST(LoadConfig, FailedHealWarnsAndKeepsTheOldFile) {
  ScopedHome home;
  const auto path = home.config_path();
  std::filesystem::create_directories(path.parent_path());
  // A `default` that is not empty keeps the built-in profiles out, so the count stays at the forty
  // written here. Each of them lacks `api_key_env`.
  std::string doc = "default = 'p0'\n";
  for (int i = 0; i < 40; ++i) {
    doc += "[profiles.p" + std::to_string(i) + "]\nprovider = 'anthropic'\nmodel = 'm'\n";
  }
  testing::write_file(path, doc);
  ASSERT_LT(doc.size(), 4096u);
  (void)tevra::testing::captured_log_path();  // the child inherits the installed log output

  // The fork happens inside the capture, so the warning the child writes to the inherited log
  // output is part of `log`.
  const std::string log = logged_during([&] {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // Room for the file as it is, not for the forty keys the heal adds.
      const rlim_t room = doc.size() + 64;
      // The text is 2005 bytes, which allows 2069. Forty added lines of `api_key_env = ""`, 17
      // bytes each with the newline, need 680 more, so the healed text of about 2685 bytes cannot
      // be written.
      const struct rlimit limit = {room, room};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // A failed heal is not an error of the load: it returns the configuration from memory, and
      // exit code 0 reports that the profiles are in it.
      auto loaded = load_config(path);
      ::_exit(loaded && loaded->profiles.size() == 40 && loaded->profiles.at("p7").model == "m" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  });
  // EFBIG appears as the reason because the child ignores SIGXFSZ; otherwise the signal would end
  // it before it could log.
  EXPECT_NE(log.find(" WARN tevra::config: failed to heal config.toml missing keys; continuing "
                     "in-memory error=config io at " +
                     path.string() + ": File too large (os error 27)"),
            std::string::npos)
      << log;
  // The parent reads the file after the child has ended, so this is what the next start would
  // find.
  EXPECT_EQ(testing::read_file(path), doc);
  EXPECT_EQ(testing::folder_names(path.parent_path()), std::vector<std::string>{"config.toml"});

  // Without the limit the next start heals it.
  auto healed = load_config(path);
  // The limit applied to the child alone, so this load in the parent can write the whole healed
  // text.
  ASSERT_TRUE(healed.has_value());
  EXPECT_NE(testing::read_file(path), doc);
}

}  // namespace
}  // namespace tevra::config
