// The shell tools' watch over the files that hold the user's rules (core/permissions/
// protected_files.h) while a command the model started runs: what a command changes there that
// its line did not show, or that the user did not clear, is put back after it, and the model and
// the user are told. Used by run_bash, verify and the background commands' ends.
#pragma once

#include <memory>
#include <string>

#include "core/platform/file_guard.h"
#include "core/tools/tool.h"

namespace tevra::tools::shell {

// A watch for a command of this call: the guarded files of the call's projects, the files the
// user cleared for it left to change. None for a command the user typed: what it changes is the
// user's (the files are taken as good once it ends, see accept_rule_files).
std::shared_ptr<platform::FileWatch> watch_rule_files(const ToolContext& context);

// The files the user's own command may have changed are good as they are now.
void accept_rule_files(const ToolContext& context);

// Tells the user (a warning event each) and the log of the files put back that the user was not
// told of yet, whichever check found them.
void announce_put_backs(const protocol::EventSender& events, const async::CancelToken& cancel);

// What the model is told of the files put back since it was last told; empty when none.
std::string take_put_back_notice();

// Closes a command's watch (none: nothing) and tells the user what it put back.
void close_rule_watch(const std::shared_ptr<platform::FileWatch>& watch, const ToolContext& context);

// The end of a foreground command whose leftovers were kept (shell_run.h): its watch stays open
// with them; what changed up to now is put back and told now.
void check_rule_watches(const ToolContext& context);

// A JSON result with take_put_back_notice() under "rule_files_put_back" when there is one (after
// a blank line when the result is no JSON object).
std::string with_put_back_notice(std::string result);

}  // namespace tevra::tools::shell
