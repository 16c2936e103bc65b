#include "ui/tui/modals/handoffs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "core/base/utf8.h"
#include "core/platform/paths.h"
#include "ui/term/tty.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/modals/background_dispatch.h"
#include "ui/tui/modals/clipboard.h"
#include "ui/tui/modals/selection.h"
#include "ui/tui/render/theme.h"
#include "ui/tui/modals/loop_control.h"

namespace tevra::tui {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int code) { return std::strerror(code); }

std::expected<void, std::string> write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": " + os_error_text(errno));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::vector<std::string> editor_command(const EnvLookup& env) {
  std::string command = "vi";
  for (const char* name : {"VISUAL", "EDITOR"}) {
    auto value = env(name);
    if (value && base::utf8_is_valid(*value) && !base::trim_ws(*value).empty()) {
      command = *value;
      break;
    }
  }
  std::vector<std::string> argv;
  std::istringstream words(command);
  for (std::string word; words >> word;) argv.push_back(word);
  if (argv.empty()) argv.push_back("vi");
  return argv;
}

std::expected<fs::path, std::string> create_edit_file(const fs::path& dir, std::string_view contents) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  for (std::uint32_t attempt = 0; attempt < kEditFileAttempts; ++attempt) {
    std::string name = "tevra-edit-";
    for (int i = 0; i < 6; ++i) name += kChars[pick(rng)];
    name += ".md";
    const fs::path path = dir / name;
    // Exclusive and not through a link: the temporary folder is shared with every other user.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == ELOOP) continue;
      return std::unexpected(os_error_text(errno));
    }
    auto written = write_fd(fd, contents);
    ::close(fd);
    if (!written) {
      std::error_code ec;
      fs::remove(path, ec);
      return std::unexpected(written.error());
    }
    return path;
  }
  return std::unexpected("too many temporary files exist");
}

std::expected<platform::ExitStatus, std::string> run_on_terminal(LoopControl& loop, std::vector<std::string> argv) {
  loop.event_stream().pause();
  const term::SuspendedModes modes = term::suspend_terminal(true);
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  options.stdin_mode = platform::Stdio::inherit;
  options.stdout_mode = platform::Stdio::inherit;
  options.stderr_mode = platform::Stdio::inherit;
  options.foreground_tty = STDIN_FILENO;
  std::expected<platform::ExitStatus, std::string> result = std::unexpected(std::string("not started"));
  if (auto child = platform::Child::spawn(options); !child) {
    result = std::unexpected(child.error().to_string());
  } else if (auto status = child->wait()) {
    result = *status;
  } else {
    result = std::unexpected(std::string("cannot wait for the editor"));
  }
  // An editor that used the alternate screen left it on its way out, for the normal one: the
  // frame goes back where it was drawn (the keyboard flags that follow belong to that screen).
  if (term::mode_on(term::Mode::kAltScreen)) (void)term::set_mode(term::Mode::kAltScreen, true);
  term::resume_terminal(modes);
  loop.event_stream().resume();
  return result;
}

std::expected<void, std::string> open_folder(const fs::path& folder, std::chrono::milliseconds wait) {
  platform::SpawnOptions options;
  options.argv = {"xdg-open", folder.string()};
  auto child = platform::Child::spawn(options);
  if (!child) return std::unexpected(child.error().to_string());
  // Its exit status says nothing useful; one that has not ended in time goes on by itself.
  if (!child->wait(wait)) child->detach();
  return {};
}

void edit_composer(app::TuiApp& app, app::KeyActions& actions, const term::KeyEvent&) {
  auto* loop = dynamic_cast<LoopControl*>(&actions);
  if (loop == nullptr) return;
  const std::vector<std::string> lines = app.composer.lines();
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  std::vector<std::string> argv = editor_command(process_env_lookup());
  auto file = create_edit_file(platform::temp_dir(), text);
  if (!file) return app::push_error_text(app, actions, "[editor] " + file.error());
  argv.push_back(file->string());
  auto status = run_on_terminal(*loop, std::move(argv));
  if (!status) {
    app::push_error_text(app, actions, "[editor] " + status.error());
  } else if (status->success()) {
    auto edited = read_text(*file);
    if (!edited) {
      app::push_error_text(app, actions, "[editor] " + edited.error());
    } else {
      std::string result = std::move(*edited);
      while (!result.empty() && result.back() == '\n') result.pop_back();
      if (result != text) {
        app::replace_composer_text(app, result);
        if (app.seams.refresh_attachments) app.seams.refresh_attachments(app);
      }
    }
  }
  std::error_code ec;
  fs::remove(*file, ec);
  actions.reprint_transcript();
}

void copy_last_answer(app::TuiApp& app, app::KeyActions& actions, const term::KeyEvent&) {
  if (!app.last_assistant_text) return;
  const std::string& text = *app.last_assistant_text;
  (void)term::write_all(term::output_fd(), osc52_sequence(text, false));
  app::push_notice_text(app, actions, "copied " + std::to_string(base::utf8_count(text)) + " chars to clipboard");
}

void paste_clipboard_image(app::TuiApp& app, app::KeyActions& actions, const term::KeyEvent&) {
  // No clipboard image reader on this platform.
  app::push_notice_text(app, actions, "No image found in clipboard");
}

void open_memory_request(app::TuiApp& app, app::KeyActions& actions, const term::KeyEvent&) {
  if (!app.memory_open_request) return;
  const std::uint8_t kind = app.memory_open_request->kind;
  const fs::path path = std::move(app.memory_open_request->path);
  app.memory_open_request.reset();
  std::error_code ec;
  if (kind == 2) {
    fs::create_directories(path, ec);
    if (ec) return app::push_error_text(app, actions, "[memory] " + ec.message());
    if (auto opened = open_folder(path); !opened)
      return app::push_error_text(app, actions, "[memory] " + opened.error());
    app::push_notice_text(app, actions, "⬚ opened " + path.string());
    actions.reprint_transcript();
    return;
  }
  auto* loop = dynamic_cast<LoopControl*>(&actions);
  if (loop == nullptr) return;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return app::push_error_text(app, actions, "[memory] " + ec.message());
  if (!fs::exists(path, ec)) {
    std::ofstream created(path, std::ios::app);
    if (!created) return app::push_error_text(app, actions, "[memory] " + path.string() + ": " + os_error_text(errno));
  }
  std::vector<std::string> argv = editor_command(process_env_lookup());
  argv.push_back(path.string());
  auto status = run_on_terminal(*loop, std::move(argv));
  if (!status) {
    app::push_error_text(app, actions, "[memory] " + status.error());
  } else {
    app::push_notice_text(app, actions, "✎ edited " + path.string());
  }
  actions.reprint_transcript();
}

void install_handoff_hooks(app::KeyHooks& hooks) {
  hooks.background = background_on_ctrl_b;
  hooks.editor = edit_composer;
  hooks.paste_image = paste_clipboard_image;
  hooks.copy_answer = copy_last_answer;
  auto tracker = std::make_shared<ClickTracker>();
  hooks.mouse = [tracker](app::TuiApp& app, app::KeyActions& actions, const term::MouseEvent& event) {
    handle_mouse_event(app, actions, event, *tracker, copy_selection_to_clipboard);
  };
  hooks.open_memory = open_memory_request;
}

}  // namespace tevra::tui
