/*
 * Asks one question on the terminal, a pick from a list or a line of text, and returns the answer
 * or a short failure text. Both prompts first check that keys can be read and the question shown,
 * then hold raw mode through RawInput until they return. Input passes from read() through the
 * decoder into a queue, from which next_input hands out one key press or paste at a time. The
 * decoder and queue belong to one prompt and must outlive its loop, since a single read can carry
 * several events.
 */
#include "cli/commands/mcp_prompts.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/base/utf8.h"
#include "ui/term/input_decoder.h"
#include "ui/term/tty.h"

namespace tevra::cli {
namespace {

// Questions are drawn on standard error, so standard output can be redirected without losing them.
constexpr int kIn = 0;
constexpr int kErr = 2;

// Raw mode on standard input for the life of the question; the terminal is put back whatever
// happens.
class RawInput {
 public:
  RawInput() : ok_(term::enable_raw_mode(kIn).has_value()) {}
  ~RawInput() {
    // Undone only if it was enabled; a failed start leaves nothing to put back.
    if (ok_) (void)term::disable_raw_mode();
  }
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

std::expected<void, std::string> need_terminal() {
  if (!::isatty(kIn) || !::isatty(kErr)) return std::unexpected(std::string("not a terminal"));
  return {};
}

void draw(std::string_view bytes) { (void)term::write_all(kErr, bytes); }

// A key press or a paste.
struct Input {
  // Set for a key press; when empty, `paste` holds the input.
  std::optional<term::KeyEvent> key;
  std::string paste;
};

// The next input, or the failure text.
std::expected<Input, std::string> next_input(term::InputDecoder& decoder, std::vector<term::Event>& queued) {
  // Events left from an earlier read are served before reading again, so fast typing keeps its
  // order.
  for (;;) {
    while (!queued.empty()) {
      term::Event event = std::move(queued.front());
      queued.erase(queued.begin());
      if (auto* key = std::get_if<term::KeyEvent>(&event)) {
        // Releases are dropped, or a terminal that reports them would make one key act twice.
        if (key->kind != term::KeyEventKind::kRelease) return Input{*key, {}};
      } else if (auto* paste = std::get_if<term::PasteEvent>(&event)) {
        return Input{std::nullopt, std::move(paste->text)};
      }
    }
    char buf[256];
    const ssize_t n = ::read(kIn, buf, sizeof buf);
    // A signal can interrupt the read without any input being lost, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string(n == 0 ? "end of input" : "read failed"));
    decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    // A lone Esc arrives alone; nothing more is coming for it.
    if (decoder.has_pending()) decoder.flush_pending();
    queued = decoder.take_events();
  }
}

// In raw mode Ctrl-C arrives as a key instead of a signal, so leaving the prompt has to be handled
// here.
bool interrupts(const term::KeyEvent& key) {
  return key.code == term::KeyCode::kEsc ||
         (key.code == term::KeyCode::kChar && (key.modifiers & term::keymod::kControl) &&
          (key.ch == 'c' || key.ch == 'd'));
}

}  // namespace

std::expected<std::size_t, std::string> prompt_choice(std::string_view title, const std::vector<std::string>& items) {
  if (auto ok = need_terminal(); !ok) return std::unexpected(ok.error());
  if (items.empty()) return std::unexpected(std::string("nothing to choose"));
  RawInput raw;
  if (!raw.ok()) return std::unexpected(std::string("not a terminal"));
  term::InputDecoder decoder;
  std::vector<term::Event> queued;
  std::size_t at = 0;
  auto render = [&](bool again) {
    std::string out;
    // The cursor rests below the last item, so going up by the number of items reaches the first
    // one, and each line is then cleared and rewritten.
    if (again) out += "\x1b[" + std::to_string(items.size()) + "A";
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += "\r\x1b[2K";
      out += i == at ? "> " : "  ";
      out += items[i];
      out += "\r\n";
    }
    draw(out);
  };
  draw("? " + std::string(title) + "\r\n");
  render(false);
  for (;;) {
    auto input = next_input(decoder, queued);
    if (!input) return std::unexpected(input.error());
    if (!input->key) continue;
    const term::KeyEvent* key = &*input->key;
    if (interrupts(*key)) return std::unexpected(std::string("interrupted"));
    if (key->code == term::KeyCode::kUp || (key->code == term::KeyCode::kChar && key->ch == 'k')) {
      // Wraps to the last item; at is unsigned, so subtracting from 0 must be avoided.
      at = at == 0 ? items.size() - 1 : at - 1;
      render(true);
    } else if (key->code == term::KeyCode::kDown || key->code == term::KeyCode::kTab ||
               (key->code == term::KeyCode::kChar && key->ch == 'j')) {
      at = (at + 1) % items.size();
      render(true);
    } else if (key->code == term::KeyCode::kEnter) {
      // One line more than the items, to cover the title too; the whole list shrinks to a single
      // line such as `transport: http`.
      draw("\x1b[" + std::to_string(items.size() + 1) + "A\r\x1b[J" + std::string(title) + ": " + items[at] + "\r\n");
      return at;
    }
  }
}

std::expected<std::string, std::string> prompt_text(std::string_view label) {
  if (auto ok = need_terminal(); !ok) return std::unexpected(ok.error());
  RawInput raw;
  if (!raw.ok()) return std::unexpected(std::string("not a terminal"));
  term::InputDecoder decoder;
  std::vector<term::Event> queued;
  std::string answer;
  const std::string head = "? " + std::string(label) + ": ";
  draw(head);
  for (;;) {
    auto input = next_input(decoder, queued);
    if (!input) return std::unexpected(input.error());
    if (!input->key) {
      // Pasted text is taken as typed, without its line breaks.
      for (char c : input->paste) {
        // Dropping line breaks also means that a paste cannot submit the answer; only Enter does.
        if (c != '\n' && c != '\r') answer.push_back(c);
      }
      draw("\r\x1b[2K" + head + answer);
      continue;
    }
    const term::KeyEvent* key = &*input->key;
    if (interrupts(*key)) return std::unexpected(std::string("interrupted"));
    if (key->code == term::KeyCode::kEnter) {
      if (answer.empty()) continue;  // an answer is required
      draw("\r\n");
      return answer;
    }
    if (key->code == term::KeyCode::kBackspace) {
      if (answer.empty()) continue;
      // Steps back over UTF-8 continuation bytes, so a whole character goes: for `é`, bytes C3 A9,
      // the cut moves from A9 to C3.
      std::size_t cut = answer.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(answer[cut]) & 0xC0) == 0x80) --cut;
      answer.resize(cut);
    } else if (key->code == term::KeyCode::kChar && !(key->modifiers & term::keymod::kControl) && key->ch >= 0x20) {
      base::utf8_append(answer, key->ch);
    } else {
      continue;
    }
    // The whole line is redrawn from `answer`, so the screen follows the text after a deletion as
    // well.
    draw("\r\x1b[2K" + head + answer);
  }
}

}  // namespace tevra::cli
