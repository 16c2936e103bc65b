/*
 * Prepares an isolated home, work folder and model server for a test, runs the program under
 * `/bin/sh` in a terminal, and checks it through three outputs: the drawn screen, the requests the
 * server recorded and the `.jsonl` logs on disk. `SetUp` has to run first, because the config text
 * needs `home_` and the server's address. `launch` assembles the environment and shell command,
 * and `started` builds on it. The screen helpers read whatever the terminal has taken in so far,
 * so a test pumps or waits before looking.
 */
#include "tests/e2e/pty_app.h"

#include <stdlib.h>

#include <fstream>

namespace tevra::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// Closes the quotes around an embedded quote, escapes it and reopens them: `it's` becomes
// `'it'\''s'`. Empty input gives `''`, still one shell word.
std::string sh_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

json text_answer(const std::string& text, int pieces, int stall_ms) {
  json block = {{"type", "text"}, {"text", text}};
  if (pieces > 1) block["pieces"] = pieces;
  json a = {{"blocks", json::array({block})}};
  if (stall_ms > 0) a["stall_between_events_ms"] = stall_ms;
  return a;
}

json tool_answer(const std::string& id, const std::string& name, const json& input) {
  // `json::array` keeps the block list an array; the brace lists inside hold only string-keyed
  // pairs, so they become objects.
  return {{"blocks", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}};
}

void PtyApp::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "pavix-pty-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, so `root_` is taken from `pattern` only afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "cannot make the temporary root";
  root_ = pattern;
  home_ = root_ / "home";
  work_ = root_ / "work";
  fs::create_directories(home_ / ".pavix");
  fs::create_directories(work_);
  auto started = server_.start();
  ASSERT_TRUE(started.has_value()) << "the model server did not start: " << started.error();
}

void PtyApp::TearDown() {
  server_.stop();
  // With an error code `remove_all` does not throw, and the code is ignored, so a failed cleanup
  // does not fail the test.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void PtyApp::write_config(const std::string& extra, const std::string& model) {
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  // `extra` follows the `[profiles.fake]` table, so bare keys at its start belong to that profile.
  std::ofstream(home_ / ".pavix" / "config.toml")
      << "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = \"" << model << "\"\n"
      << "api_key = \"test-key\"\nbase_url = \"" << server_.base_url() << "/v1/chat/completions\"\n"
      << (extra.empty() ? "" : "\n") << extra;
}

void PtyApp::script(const json& answers) {
  auto set = server_.set_script_json(answers);
  ASSERT_TRUE(set.has_value()) << "the model script was refused: " << set.error();
}

std::unique_ptr<PtyTerminal> PtyApp::launch(const Launch& l) {
  auto t = std::make_unique<PtyTerminal>();
  std::vector<std::string> env = {
      "HOME=" + home_.string(), "TEVRA_HOME=" + home_.string(),
      "TEVRA_OTEL_DISABLE=1",   "TZ=UTC",
      "TEVRA_TRUECOLOR=1",      "PAVIX_FULLSCREEN=" + std::string(l.fullscreen ? "1" : "0")};
  // Later entries win: drop the base ones the caller overrides.
  for (const auto& e : l.env) {
    // The key keeps its `=`, so `TZ=CET` replaces `TZ=UTC` and not a longer name that starts with
    // TZ.
    const std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& x) { return x.starts_with(key); });
  }
  env.insert(env.end(), l.env.begin(), l.env.end());
  const fs::path dir = l.dir.empty() ? work_ : l.dir;
  // `before` and `args` go in unquoted so they can hold shell syntax; callers quote their own
  // values. `exec` replaces the shell with the program instead of leaving it as a parent.
  const std::string command = "cd " + sh_quote(dir.string()) + " && " + l.before + "exec " + sh_quote(pavix_bin()) +
                              (l.args.empty() ? "" : " " + l.args);
  // `ASSERT_TRUE` needs a void function, so a failed start is recorded and the terminal is still
  // returned.
  EXPECT_TRUE(t->start({{"/bin/sh", "-c", command}, l.columns, l.rows, env, l.skin_tones_apart}))
      << "cannot start pavix: " << t->error();
  return t;
}

std::unique_ptr<PtyTerminal> PtyApp::started(const Launch& l) {
  auto t = launch(l);
  EXPECT_TRUE(t->wait_for(kPlaceholder, kWait)) << "the prompt never showed\n" << t->screen_text();
  return t;
}

std::unique_ptr<PtyTerminal> PtyApp::started() { return started(Launch{}); }

void PtyApp::wait_box_ready(PtyTerminal& t) {
  // pump returns once the output goes quiet: it is called until the whole moment has passed.
  const auto until = std::chrono::steady_clock::now() + kBoxReady;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    // The cast truncates: with 0.4 ms left it gives 0, and the added millisecond keeps the wait
    // from being zero.
    t.pump(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1));
  }
}

bool PtyApp::wait_idle(PtyTerminal& t) {
  // This also holds before the spinner is first drawn, so look for a sign that the turn began
  // first. False means the time ran out.
  return t.wait_until([&] { return !screen_has(t, "⣥⢛"); }, kWait);
}

void PtyApp::pump_for(PtyTerminal& t, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    t.pump(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1));
  }
}

std::size_t PtyApp::session_records(const fs::path& home, std::string_view type) {
  // Matches only this compact spelling, without spaces, anywhere in a line; a line counts once.
  const std::string needle = "\"type\":\"" + std::string(type) + "\"";
  std::size_t n = 0;
  std::error_code ec;
  // If `home` cannot be opened, `ec` takes the error and the count is 0.
  for (const auto& e : fs::recursive_directory_iterator(home, ec)) {
    if (e.path().extension() != ".jsonl") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

void PtyApp::type(PtyTerminal& t, std::string_view text, std::chrono::milliseconds settle) {
  t.send(text);
  t.pump(settle);
}

bool PtyApp::screen_has(const PtyTerminal& t, std::string_view s) {
  return t.screen_text().find(s) != std::string::npos;
}

// Counts rows, not occurrences: two matches in one row add 1, and text wrapped over two rows is
// not found.
int PtyApp::count_on_screen(const PtyTerminal& t, std::string_view s) {
  int n = 0;
  for (int y = 0; y < t.rows(); ++y)
    if (t.row_text(y).find(s) != std::string::npos) ++n;
  return n;
}

int PtyApp::row_of(const PtyTerminal& t, std::string_view s) {
  for (int y = 0; y < t.rows(); ++y)
    if (t.row_text(y).find(s) != std::string::npos) return y;
  return -1;
}

std::optional<std::pair<int, int>> PtyApp::find_on_screen(const PtyTerminal& t, std::string_view text) {
  for (int y = 0; y < t.rows(); ++y) {
    const std::string row = t.row_text(y);
    const auto at = row.find(text);
    if (at == std::string::npos) continue;
    int column = 0;
    // Skips UTF-8 continuation bytes, turning a byte offset into a count of code points: in `│
    // ab`, `ab` starts at byte 4 but column 2.
    for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(row[i]) & 0xC0) != 0x80 ? 1 : 0;
    return std::make_pair(column, y);
  }
  return std::nullopt;
}

void PtyApp::quit(PtyTerminal& t, std::string_view keys) {
  type(t, keys);
  // Any exit status passes. A failure here returns only from `quit`, so the calling test goes on.
  ASSERT_TRUE(t.wait_exit(kWait).has_value()) << "pavix did not exit\n" << t.screen_text();
}

// Looks only at the newest request and returns the first match. Text content comes back as it is,
// other content as JSON; no request or no match gives an empty string.
std::string PtyApp::tool_result(const std::string& id) const {
  const auto r = server_.requests();
  if (r.empty()) return {};
  for (const auto& m : r.back()["body"]["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id)
      return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  return {};
}

std::string PtyApp::last_request_messages() const {
  const auto r = server_.requests();
  return r.empty() ? std::string() : r.back()["body"]["messages"].dump();
}

}  // namespace tevra::testing
