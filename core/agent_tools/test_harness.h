// A tool context for the agent-tool tests: a real session log in a temporary folder, the event
// channel a front end would read, and a fresh task list.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/async/channel.h"
#include "core/async/clock.h"
#include "core/session/writer.h"
#include "core/tools/todo_store.h"
#include "core/tools/tool.h"
#include "tests/support/testing/testing.h"

namespace tevra::tools::testing_support {

// The folder is declared first so that it exists before the constructor opens the log in it and is
// destroyed last, after the context that holds the writer.
struct Harness {
  tevra::testing::TempDir dir{"pavix-agent-tools"};
  async::Channel<protocol::AgentEvent> events{64};
  ToolContext ctx;

  Harness() {
    auto w = session::session_writer_create_at(log_path());
    // A constructor cannot report a failed assertion to its test, so a log that cannot be created
    // ends the whole test program.
    if (!w) std::abort();
    ctx.session_writer = std::make_shared<session::SharedSessionWriter>(std::move(*w));
    ctx.events = events.sender;
    ctx.shared.todo_store = std::make_shared<TodoStore>();
    ctx.working_dir = dir.path();
  }
  std::filesystem::path log_path() const { return dir / "session.jsonl"; }
  // Reads the file anew on each call. Lines that do not parse are skipped, so a damaged record
  // shows up as a missing one and not as an error.
  std::vector<session::SessionRecord> records() const {
    std::vector<session::SessionRecord> out;
    std::string text = tevra::testing::read_file(log_path());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // A last line without a newline is still read, up to the end of the text.
      if (end == std::string::npos) end = text.size();
      auto r = session::session_record_parse_line(std::string_view(text).substr(start, end - start));
      if (r) out.push_back(std::move(*r));
      start = end + 1;
    }
    return out;
  }
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.emplace_back(session::session_record_tag(r));
    return out;
  }
  // The next event, waiting at most five seconds.
  std::expected<protocol::AgentEvent, async::AsyncError> next_event() {
    return events.receiver.recv(async::Deadline::after(async::real_clock(), std::chrono::seconds(5)));
  }
  void drain() {
    // try_recv does not wait, so this removes only what is already queued.
    while (events.receiver.try_recv()) {
    }
  }
  ToolCallResult run(const Tool& tool, nlohmann::json input) { return tool.call_boxed(std::move(input), ctx).run(); }
};

}  // namespace tevra::tools::testing_support
