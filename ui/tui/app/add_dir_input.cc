/*
 * Edits a directory path one key at a time and turns it into an "/add-dir" command. Each key goes
 * through add_dir_keys, which edits the text in app.add_dir_input, completes a folder name on Tab
 * or submits on Enter. The cursor counts characters while the string is cut by bytes, so an insert
 * or erase converts the position first. Inserting or deleting drops the candidates, so the next
 * Tab reads the folder again, while moving the cursor keeps them.
 */
#include "ui/tui/app/add_dir_input.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/utf8.h"
#include "core/platform/paths.h"
#include "ui/tui/render/line_builders.h"

namespace tevra::tui::app {

namespace {

namespace fs = std::filesystem;
using term::KeyCode;
using term::KeyEvent;

constexpr std::size_t kMaxCandidates = 20;

// Walks whole characters, so the offset never splits one: in "é/a" character 1 starts at byte 2. A
// count past the end gives text.size().
std::size_t byte_of(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t c = 0; c < chars && i < text.size(); ++c) i += base::utf8_decode_at(text, i).length;
  return i;
}

}  // namespace

fs::path expand_tilde_path(const fs::path& working_dir, std::string_view text, const std::optional<fs::path>& home) {
  if (text.empty()) return working_dir;
  // Without a home directory "~" falls through and names an entry called "~" under working_dir, as
  // "~name" does in either case.
  if (home && text == "~") return *home;
  if (home && text.starts_with("~/")) return *home / std::string(text.substr(2));
  const fs::path p{std::string(text)};
  return p.is_absolute() ? p : working_dir / p;
}

void add_dir_input_reset(AddDirInput& input) {
  input.suggestions.clear();
  input.candidate_index = 0;
  input.error.reset();
}

void add_dir_complete(AddDirInput& input, const fs::path& working_dir, const std::optional<fs::path>& home) {
  // Candidates still present mean no edit since the last Tab, so this only steps on, wrapping from
  // the last to the first.
  if (!input.suggestions.empty()) {
    input.candidate_index = (input.candidate_index + 1) % input.suggestions.size();
    input.text = input.suggestions[input.candidate_index];
    input.cursor = base::utf8_count(input.text);
    return;
  }
  std::string prefix, fragment;
  if (input.text == "~") {
    prefix = "~/";
  } else if (input.text.empty() || input.text.ends_with('/')) {
    prefix = input.text;
  } else {
    const std::size_t slash = input.text.rfind('/');
    // "src/ui/re" splits into "src/ui/" and "re"; a bare "re" has an empty prefix and is looked up
    // in the working directory.
    prefix = slash == std::string::npos ? std::string() : input.text.substr(0, slash + 1);
    fragment = slash == std::string::npos ? input.text : input.text.substr(slash + 1);
  }
  std::string folder = prefix;
  // The root keeps its slash, since an empty folder would mean the working directory.
  if (folder != "/")
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::vector<std::string> names = read_dir_entries(expand_tilde_path(working_dir, folder, home), fragment);
  // Sorted before the cut, so the names kept are the first in order and not whichever were read
  // first.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxCandidates) names.resize(kMaxCandidates);
  if (names.empty()) return;
  // The prefix goes back as typed, so "~/" stays unexpanded in the text.
  for (const std::string& n : names) input.suggestions.push_back(prefix + n + "/");
  input.candidate_index = 0;
  input.text = input.suggestions.front();
  input.cursor = base::utf8_count(input.text);
}

std::optional<std::string> add_dir_submit(AddDirInput& input, const fs::path& working_dir, const std::optional<fs::path>& home) {
  if (base::trim_ws(input.text).empty()) {
    input.error = "Enter a directory path.";
    return std::nullopt;
  }
  std::string typed = input.text;
  // With a trailing slash lstat would follow a link to its target, and the link would pass as a
  // directory.
  if (typed != "/")
    while (typed.size() > 1 && typed.back() == '/') typed.pop_back();
  const fs::path path = expand_tilde_path(working_dir, typed, home);
  const std::string shown = base::utf8_lossy(path.native());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    input.error = shown + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    input.error = shown + " is not a directory";
    return std::nullopt;
  }
  return "/add-dir " + shown;
}

void add_dir_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (!app.add_dir_input) return;
  AddDirInput& input = *app.add_dir_input;
  const bool plain = term::no_modifiers(k);
  const std::size_t chars = base::utf8_count(input.text);
  input.cursor = std::min(input.cursor, chars);
  const auto home = platform::home_dir();
  if ((k.code == KeyCode::kEsc && plain) || term::is_ctrl_c(k)) {
    // This destroys what `input` refers to, so nothing after it may touch `input`.
    app.add_dir_input.reset();
  } else if (term::is_printable(k)) {
    std::string ch;
    base::utf8_append(ch, k.ch);
    input.text.insert(byte_of(input.text, input.cursor), ch);
    input.cursor += 1;
    add_dir_input_reset(input);
  } else if (k.code == KeyCode::kBackspace && plain) {
    if (input.cursor > 0) {
      // For "aé" with the cursor at 2 this erases bytes 1 to 3, the whole "é".
      const std::size_t from = byte_of(input.text, input.cursor - 1);
      input.text.erase(from, byte_of(input.text, input.cursor) - from);
      input.cursor -= 1;
    }
    add_dir_input_reset(input);
  } else if (k.code == KeyCode::kLeft && plain) {
    input.cursor = input.cursor > 0 ? input.cursor - 1 : 0;
  } else if (k.code == KeyCode::kRight && plain) {
    input.cursor = std::min(input.cursor + 1, chars);
  } else if (k.code == KeyCode::kHome && plain) {
    input.cursor = 0;
  } else if (k.code == KeyCode::kEnd && plain) {
    input.cursor = chars;
  } else if (k.code == KeyCode::kTab && plain) {
    add_dir_complete(input, app.context.working_dir, home);
  } else if (k.code == KeyCode::kEnter && plain) {
    // On failure the box stays open with the text and the error; on success `line` owns its string
    // and outlives the reset.
    if (auto line = add_dir_submit(input, app.context.working_dir, home)) {
      app.add_dir_input.reset();
      actions.send(protocol::cmd::SlashCommand{std::move(*line), {}});
    }
  }
}

}  // namespace tevra::tui::app
