/*
 * Keeps the files with the user's rules as they were while the model's commands run, by driving
 * the platform's file watch. A command opens a watch before it starts and closes or checks it
 * afterwards; both steps put changes back and then announce them. Put-backs are taken separately
 * for the user and for the model, so telling one side does not use up the news for the other.
 */
#include "core/tools/shell/rule_file_watch.h"

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/permissions/protected_files.h"

namespace tevra::tools::shell {
namespace {

constexpr std::string_view kTarget = log::targets::kCoreToolsRunBash;

std::string describe(const platform::PutBack& p) { return base::utf8_lossy(platform::put_back_text(p)); }

}  // namespace

// Null for a command the user typed; close_rule_watch takes that as nothing to do.
std::shared_ptr<platform::FileWatch> watch_rule_files(const ToolContext& context) {
  if (context.user_command) return nullptr;
  // What a command still running in the background changed is put back before this one starts.
  check_rule_watches(context);
  std::vector<std::filesystem::path> projects = context.project_dirs;
  if (projects.empty()) projects.push_back(context.working_dir);
  return platform::watch_files(permissions::guarded_rule_files(projects), context.rule_files_cleared);
}

void accept_rule_files(const ToolContext& context) {
  if (!platform::watching_files()) return;
  std::vector<std::filesystem::path> projects = context.project_dirs;
  // The list of projects must be built as in watch_rule_files, or a guarded file would miss being
  // noted and a watch still open could undo the user's change.
  if (projects.empty()) projects.push_back(context.working_dir);
  for (const auto& file : permissions::guarded_rule_files(projects)) platform::note_own_write(file);
}

// What is taken here counts as announced, so a later check does not repeat the warning. The result
// of sending is ignored and the loop goes on with the next file.
void announce_put_backs(const protocol::EventSender& events, const async::CancelToken& cancel) {
  for (const platform::PutBack& p : platform::take_unannounced_put_backs()) {
    TEVRA_WARN(kTarget, "a command changed a file that holds the user's rules", log::str("what", describe(p)));
    (void)events.send(protocol::AgentEvent(protocol::ev::Warning{std::string(platform::kPutBackWarningKind),
                                                                 base::utf8_lossy(platform::put_back_warning(p))}),
                      cancel);
  }
}

std::string take_put_back_notice() {
  const std::vector<platform::PutBack> put_backs = platform::take_unreported_put_backs();
  if (put_backs.empty()) return {};
  std::string text =
      "pavix put back files that hold the user's permission rules, hooks, MCP servers or secrets.env (the variables "
      "every command gets), which only the user changes (ask the user to change them): ";
  for (std::size_t i = 0; i < put_backs.size(); ++i) text += (i > 0 ? "; " : "") + describe(put_backs[i]);
  return text + ".";
}

void close_rule_watch(const std::shared_ptr<platform::FileWatch>& watch, const ToolContext& context) {
  if (!watch) return;
  (void)watch->close();
  announce_put_backs(context.events, context.cancel);
}

void check_rule_watches(const ToolContext& context) {
  (void)platform::check_watched_files();
  announce_put_backs(context.events, context.cancel);
}

// Fetching the notice uses it up, so call this only on a result that is really returned to the
// model.
std::string with_put_back_notice(std::string result) {
  std::string notice = take_put_back_notice();
  if (notice.empty()) return result;
  // Parsed without exceptions: text that is no JSON gives a discarded value, which is no object
  // either, and gets the notice appended as text.
  nlohmann::json value = nlohmann::json::parse(result, nullptr, false);
  if (!value.is_object()) return result + "\n\n" + notice;
  value["rule_files_put_back"] = std::move(notice);
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tevra::tools::shell
