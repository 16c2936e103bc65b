// Additional workspace roots: the /add-dir operations the agent carries out (add, remove, list,
// clear), the validation of a new root, the shared list the file tools read, and the session
// records a resumed session restores the list from. The slash-command dispatch calls
// add_dir_command.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/vocabulary.h"
#include "core/agent/spawner.h"
#include "core/session/writer.h"
#include "core/tools/tool.h"

namespace tevra::agent::workspace {

namespace fs = std::filesystem;
using provider::AgentError;

struct RootValidation {
  enum class Kind : std::uint8_t { kAccepted, kRejected, kIoError };
  Kind kind = Kind::kRejected;
  fs::path path;        // kAccepted: the canonical path
  std::string message;  // kRejected, kIoError
};

// Trimmed; an absolute path as it is, a relative one joined to the working directory.
fs::path resolve_root_argument(std::string_view argument, const fs::path& working_dir);
// Equal component by component (separators doubled or trailing do not matter).
bool same_root(const fs::path& a, const fs::path& b);
// `inner` lies below `outer` (component-wise prefix, not equal).
bool root_is_under(const fs::path& inner, const fs::path& outer);

RootValidation validate_new_root(std::string_view argument, const fs::path& working_dir,
                                 std::span<const std::string> added_roots);
// validate_new_root with its refusal as the error /add-dir reports.
std::expected<fs::path, AgentError> check_new_root(std::string_view argument, const fs::path& working_dir,
                                                   std::span<const std::string> added_roots);
// The canonical path; for a folder that no longer exists (an added root deleted since) the
// lexical absolute path, so that it can still be removed.
std::expected<fs::path, AgentError> resolve_root_for_removal(std::string_view argument, const fs::path& working_dir);

struct RootsContext {
  fs::path working_dir;
  std::shared_ptr<tools::SharedRoots> roots;
  std::shared_ptr<session::SharedSessionWriter> writer;  // null: nothing is recorded
  protocol::EventSender events;
};

// The agent's own: its working directory and roots, session writer and event sender.
RootsContext roots_context_of(const agent::AgentTaskState& task);

// The working directory, then the added roots.
std::vector<fs::path> roots_list(const RootsContext& context);

// Sends Error "add-dir: " and the error's display text.
void forward_add_dir_error(const protocol::EventSender& events, const AgentError& error);

// One /add-dir command: `argument` is the text after the command name.
void add_dir_command(std::string_view argument, const RootsContext& context);

}  // namespace tevra::agent::workspace
