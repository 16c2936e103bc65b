// The real pavix on a pseudo-terminal, for end-to-end tests of its terminal UI: a fixture that
// makes a temporary root with a home and a work folder, starts the scripted model server, writes
// a config pointing at it, and launches the executable through the pty harness. Every wait is
// bounded by `kWait` and reports the screen when it fails; a program still running when the test
// ends is killed and reaped by the terminal's destructor.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/term_harness/term_harness.h"
#include "tests/support/testing/paths.h"

namespace tevra::testing {

// A shell word for `s`, in single quotes.
std::string sh_quote(std::string_view s);

// Model answers for the script: text (in `pieces` deltas, `stall_ms` apart) and one tool call.
nlohmann::json text_answer(const std::string& text, int pieces = 1, int stall_ms = 0);
nlohmann::json tool_answer(const std::string& id, const std::string& name, const nlohmann::json& input);

class PtyApp : public ::testing::Test {
 public:
  static constexpr std::chrono::seconds kWait{15};
  // A decision box takes keys only once the user has stopped typing after it is first drawn (so
  // keys typed ahead cannot answer it), and a letter of its own only with nothing typed behind it;
  // a test that answers one waits this long, typing nothing, after seeing it and after such a
  // letter.
  static constexpr std::chrono::milliseconds kBoxReady{600};
  // Reads the screen for `d`, whatever the program writes meanwhile.
  static void pump_for(PtyTerminal& t, std::chrono::milliseconds d);
  // The prompt's placeholder: once it shows, the program takes input.
  static constexpr const char* kPlaceholder = "Type a task or use / @ ! for commands...";

  struct Launch {
    bool fullscreen = true;
    std::uint16_t columns = 100;
    std::uint16_t rows = 34;
    std::vector<std::string> env;   // extra "NAME=value" entries; they win over the base ones
    std::string args;               // shell words after the program
    std::string before;             // shell text before it (a pipe into it)
    std::filesystem::path dir;      // where it runs; the work folder when empty
    bool skin_tones_apart = false;  // the terminal draws an emoji with a skin tone as its parts
  };

 protected:
  // Makes the folders (home with its .pavix, work) and starts the model server. No config is
  // written: fixtures call `write_config`, or leave it out to meet the first-start screens.
  void SetUp() override;
  void TearDown() override;

  // The config: the fake profile for `model` against the server, then `extra` as it is.
  void write_config(const std::string& extra = "", const std::string& model = "fake-model");
  void script(const nlohmann::json& answers);

  // Starts the program; `started` also waits for the prompt.
  std::unique_ptr<PtyTerminal> launch(const Launch& l);
  std::unique_ptr<PtyTerminal> started(const Launch& l);
  std::unique_ptr<PtyTerminal> started();

  // Reads the screen for kBoxReady: the decision box now on it takes keys afterwards.
  static void wait_box_ready(PtyTerminal& t);
  // Waits until no turn is running: the status row's spinner is gone. Text of an answer shows
  // before its turn ends, and a key such as Ctrl-C means something else while the turn runs.
  static bool wait_idle(PtyTerminal& t);
  // Sends `text` and lets the program answer for a moment.
  static void type(PtyTerminal& t, std::string_view text,
                   std::chrono::milliseconds settle = std::chrono::milliseconds(80));
  static bool screen_has(const PtyTerminal& t, std::string_view s);
  static int count_on_screen(const PtyTerminal& t, std::string_view s);
  // The first row holding `s`, or -1.
  static int row_of(const PtyTerminal& t, std::string_view s);
  // The (column, row) where `text` starts on the screen.
  static std::optional<std::pair<int, int>> find_on_screen(const PtyTerminal& t, std::string_view text);
  // The session-log records of `type` under `home` (every .jsonl below it).
  static std::size_t session_records(const std::filesystem::path& home, std::string_view type);
  // Types `keys` (by default the exit command) and waits for the program to end.
  static void quit(PtyTerminal& t, std::string_view keys = "/exit\r");

  std::vector<nlohmann::json> requests() const { return server_.requests(); }
  // The content of the tool result for `id` in the last request.
  std::string tool_result(const std::string& id) const;
  // The messages of the last request, as JSON text.
  std::string last_request_messages() const;

  fake_model::FakeModelServer server_;
  std::filesystem::path root_, home_, work_;
};

}  // namespace tevra::testing
