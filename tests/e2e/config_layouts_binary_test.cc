// config.toml in every layout TOML allows, changed by the real executable: `pavix effort`,
// `pavix select-model` and a session start's heal either change the one line they are about,
// byte for byte the rest of the file kept (its line ends too, and a link stays a link), or leave
// the file as it is and tell the user what to change by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "tests/e2e/front_end_runs.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::config_layouts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The lines of a text, each with its own line end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = std::min(text.find('\n', from), text.size() - 1) + 1;
    out.push_back(text.substr(from, end - from));
    from = end;
  }
  return out;
}

// The one line `after` adds to `before` or changes in it (without its line end, which must be
// the file's own), or a text starting "not one line" that says how they differ.
std::string one_line_apart(const std::string& before, const std::string& after) {
  const auto a = lines_of(before);
  const auto b = lines_of(after);
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  const std::size_t removed = a.size() - head - tail;
  const std::size_t added = b.size() - head - tail;
  // A file without a last line feed gets its added line after the line feed the old last line
  // takes: that line is then its old text plus the line feed.
  if (removed == 1 && added == 2 && b[head].starts_with(a[head]) && b[head].size() - a[head].size() <= 2 &&
      !before.empty() && before.back() != '\n') {
    return b[head + 1];
  }
  if (added != 1 || removed > 1) return "not one line: -" + std::to_string(removed) + " +" + std::to_string(added);
  std::string line = b[head];
  const bool crlf = before.find("\r\n") != std::string::npos;
  if (line.ends_with("\n") && crlf != line.ends_with("\r\n")) return "not one line: the line end is not the file's";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

class ConfigLayouts : public BinaryFixture {};

TEST_F(ConfigLayouts, EachLayoutIsChangedByOneLineOrLeftAsItIsWithTheChange) {
  const std::string url = server_.base_url() + "/v1/chat/completions";
  const std::string profile_keys =
      "provider = \"openai_compat\"\nmodel = \"fake-model\"\napi_key = \"test-key\"\nbase_url = \"" + url + "\"\n";
  const auto dotted = [&](const std::string& prefix, bool with_key_env) {
    std::string out;
    for (std::size_t from = 0; from < profile_keys.size();) {
      const std::size_t end = profile_keys.find('\n', from);
      out += prefix + profile_keys.substr(from, end + 1 - from);
      from = end + 1;
    }
    if (with_key_env) out += prefix + "api_key_env = \"\"\n";
    return out;
  };
  const std::string inline_profile =
      "fake = { provider = \"openai_compat\", model = \"fake-model\", api_key = "
      "\"test-key\", base_url = \"" +
      url + "\" }\n";
  const std::string tail = "\n# tools offered from the start\n[discovery]\nalways_on = []\n";
  const auto crlf = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> args;  // a session start when they begin with -p
    std::string line;               // the one line added or changed; empty: left as it is
    std::string named;              // with the file left as it is: what the user is told to add
    bool link = false;              // config.toml a link to the file elsewhere
  };
  const std::vector<std::string> effort = {"effort", "high"};
  const std::vector<std::string> start = {"-p", "hello", "--no-session", "--no-self-check"};
  const std::string head = "# mine\ndefault = \"fake\"  # the tests' service\n";
  const std::vector<Case> cases = {
      {"headers, effort", head + "\n[profiles.fake]\n" + profile_keys + "api_key_env = \"\"\n" + tail, effort,
       "reasoning_effort = \"high\""},
      {"headers, heal", head + "\n[profiles.fake]\n" + profile_keys + tail, start, "api_key_env = \"\""},
      {"dotted at the top, effort", head + dotted("profiles.fake.", true) + tail, effort,
       "profiles.fake.reasoning_effort = \"high\""},
      {"dotted at the top, heal", head + dotted("profiles.fake.", false) + tail, start,
       "profiles.fake.api_key_env = \"\""},
      {"dotted under [profiles], heal", head + "\n[profiles]\n" + dotted("fake.", false) + tail, start,
       "fake.api_key_env = \"\""},
      {"dotted at the top, select-model of a profile",
       head + dotted("profiles.fake.", true) + dotted("profiles.other.", true) + tail,
       {"select-model", "other"},
       "default = \"other\"  # the tests' service"},
      {"inline, effort", head + "\n[profiles]\n" + inline_profile + tail, effort, "",
       "in `profiles.fake`: reasoning_effort = \"high\""},
      {"inline, heal", head + "\n[profiles]\n" + inline_profile + tail, start, "",
       "in `profiles.fake`: api_key_env = \"\""},
      {"arrays of tables, select-model of an entry",
       head + "\n[profiles.fake]\n" + profile_keys + "api_key_env = \"\"\n" + tail +
           "\n[[custom]]\nmodel = \"a\"\nbase_url = \"" + url +
           "\"\napikey = \"k\"\n\n[[custom]]\nmodel = \"b\"\n"
           "base_url = \"" +
           url + "\"\napikey = \"k\"\n\n[active]\nsource = \"custom\"\nmodel = \"a\"  # for now\n",
       {"select-model", "b"},
       "model = \"b\"  # for now"},
      {"CRLF, effort", crlf(head + "\n[profiles.fake]\n" + profile_keys + "api_key_env = \"\"\n" + tail), effort,
       "reasoning_effort = \"high\""},
      {"CRLF, heal", crlf(head + "\n[profiles.fake]\n" + profile_keys + tail), start, "api_key_env = \"\""},
      {"no final line feed, effort", head + tail + "\n[profiles.fake]\n" + profile_keys + "api_key_env = \"\"", effort,
       "reasoning_effort = \"high\""},
      {"a link, effort", head + "\n[profiles.fake]\n" + profile_keys + "api_key_env = \"\"\n" + tail, effort,
       "reasoning_effort = \"high\"", "", true},
  };
  const fs::path config = home_ / ".pavix" / "config.toml";
  const fs::path elsewhere = root_.path() / "dotfiles" / "pavix.toml";
  script(json::array({json{{"text", "hi"}, {"repeat", true}}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config);
    fs::create_directories(elsewhere.parent_path());
    const fs::path file = c.link ? elsewhere : config;
    testing::write_file(file, c.file);
    if (c.link) fs::create_symlink(elsewhere, config);
    const runs::Ended r = runs::run_plain(runs::RunPlace{home_, work_, {}, {}, 60s}, c.args);
    ASSERT_TRUE(r.in_time) << runs::shown(r);
    const std::string after = testing::read_file(file);
    EXPECT_EQ(fs::is_symlink(config), c.link);
    if (!c.line.empty()) {
      EXPECT_EQ(r.code, 0) << runs::shown(r);
      EXPECT_EQ(one_line_apart(c.file, after), c.line) << after;
      continue;
    }
    EXPECT_EQ(after, c.file) << "the file was changed";
    const bool session = c.args.front() == "-p";
    EXPECT_EQ(r.code, session ? 0 : 1) << runs::shown(r);
    EXPECT_NE(r.err.find("cannot change " + config.string() + " in place"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    if (session) {
      EXPECT_NE(r.out.find("hi"), std::string::npos) << "the session runs on the defaults";
      EXPECT_EQ(r.err.find("cannot change", r.err.find("cannot change") + 1), std::string::npos) << "one warning";
    }
    fs::remove(elsewhere);
  }
}

// Six `pavix effort` and six `pavix select-model new-K` started together: each reads the file
// under the lock and changes what it holds then, so all six new entries land and every command
// says it did what it did.
TEST_F(ConfigLayouts, ConcurrentCommandsEachLandTheirChange) {
  const std::string url = server_.base_url() + "/v1/chat/completions";
  const fs::path config = home_ / ".pavix" / "config.toml";
  testing::write_file(config,
                      "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = "
                      "\"fake-model\"\napi_key = \"k\"\napi_key_env = \"\"\nbase_url = \"" +
                          url + "\"\n");
  const char* efforts[] = {"low", "medium", "high", "low", "medium", "high"};
  std::vector<platform::Child> children;
  for (int k = 0; k < 6; ++k) {
    for (const bool effort : {true, false}) {
      const std::vector<std::string> args = effort
                                                ? std::vector<std::string>{"effort", efforts[k]}
                                                : std::vector<std::string>{
                                                      "select-model", "new-" + std::to_string(k),
                                                      "--base-url",   "https://k" + std::to_string(k) + ".example/v1",
                                                      "--apikey",     "key"};
      auto child = platform::Child::spawn(runs::spawn_options(runs::RunPlace{home_, work_, {}, {}, 60s}, args));
      ASSERT_TRUE(child.has_value());
      child->close_stdin();
      children.push_back(std::move(*child));
    }
  }
  int created = 0;
  for (auto& child : children) {
    runs::Ended r;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    runs::pump(child, deadline, r, nullptr);
    r = runs::finish(child, deadline, std::move(r));
    ASSERT_TRUE(r.in_time) << runs::shown(r);
    EXPECT_EQ(r.code, 0) << runs::shown(r);
    created += r.err.find("created custom") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(created, 6);
  const std::string after = testing::read_file(config);
  for (int k = 0; k < 6; ++k) {
    EXPECT_NE(after.find("model = \"new-" + std::to_string(k) + "\""), std::string::npos) << k << "\n" << after;
  }
  // select-model sets a new active model without an effort, so the effort stands only where an
  // effort command came last; what would show a lost update is a missing entry above (an effort
  // that wrote what it read before a select-model's change drops that change).
  if (const auto at = after.find("reasoning_effort = "); at != std::string::npos) {
    const std::string value = after.substr(at, after.find('\n', at) - at);
    EXPECT_TRUE(value.find("\"low\"") != std::string::npos || value.find("\"medium\"") != std::string::npos ||
                value.find("\"high\"") != std::string::npos)
        << after;
  }
}

// A config.toml the user made read-only is left as it is, byte for byte and mode kept, by every
// writer: the commands fail naming the file, a session start heals in memory and says so once.
TEST_F(ConfigLayouts, AReadOnlyFileIsLeftAlone) {
  const std::string url = server_.base_url() + "/v1/chat/completions";
  const fs::path config = home_ / ".pavix" / "config.toml";
  // No api_key_env: a start would heal it.
  const std::string text =
      "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = "
      "\"fake-model\"\napi_key = \"k\"\nbase_url = \"" +
      url + "\"\n";
  script(json::array({json{{"text", "hi"}, {"repeat", true}}}));
  const std::vector<std::vector<std::string>> commands = {
      {"effort", "high"},
      {"select-model", "ro-1", "--base-url", "https://ro.example/v1", "--apikey", "k"},
      {"-p", "hello", "--no-self-check"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    testing::write_file(config, text);
    fs::permissions(config, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const runs::Ended r = runs::run_plain(runs::RunPlace{home_, work_, {}, {}, 60s}, args);
    ASSERT_TRUE(r.in_time) << runs::shown(r);
    EXPECT_EQ(testing::read_file(config), text) << "the file was changed";
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_NE(r.err.find("cannot change " + config.string() + " in place: the file is read-only (mode 0444)"),
              std::string::npos)
        << r.err;
    const bool session = args.front() == "-p";
    EXPECT_EQ(r.code, session ? 0 : 1) << runs::shown(r);
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  }
}

}  // namespace
}  // namespace tevra::cli::config_layouts
