// Output and file helpers shared by the built-in subcommands. A command collects what it prints
// in a CommandOutput and the dispatcher writes it once the command has finished, so tests can run
// a command in-process and compare its texts.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/startup/trust_question.h"
#include "core/base/text_fold.h"
#include "core/base/utf8.h"
#include "core/platform/os_error.h"

namespace tevra::cli {

// The texts a command writes to standard output and standard error.
struct CommandOutput {
  std::string out;
  std::string err;
  // Standard output is a terminal: texts from logs, settings, skills, MCP servers and hooks are
  // shown without their control characters and escape sequences (see terminal_text).
  bool terminal = false;
};

// Whether standard output is a terminal.
bool stdout_is_terminal();

// `text` as it may reach the screen: unchanged for a pipe or a file; on a terminal every line
// loses its control characters and escape sequences, so a text a model, a hook or a repository
// wrote cannot retitle, clear or repaint the user's terminal. Line breaks are kept.
std::string terminal_text(std::string_view text, bool terminal);

// Writes the whole text to standard output and flushes; a closed pipe counts as success.
std::expected<void, platform::OsError> print_stdout_text(std::string_view text);
// The same for standard error, where failures are not worth reporting.
void print_stderr_text(std::string_view text);

// The working directory as the text sessions and background tasks are filed under: invalid UTF-8
// replaced, backslashes turned into slashes.
std::expected<std::string, platform::OsError> working_dir_text();

// The file's bytes; nothing when it does not exist; the OS error otherwise (a folder included).
std::expected<std::optional<std::string>, platform::OsError> read_whole_file(const std::filesystem::path& path);

// The folder-trust decision a subcommand takes before it starts a project's MCP server or runs
// the project's hooks: the interactive start's (settle_folder_trust), asked as a numbered question
// when standard input and standard error are terminals. Without an answer the project's entries
// are withheld and the notice that lists them goes to `out.err`. `may_ask` false (a listing that
// starts nothing) never asks.
TrustOutcome subcommand_folder_trust(const std::filesystem::path& home, const std::filesystem::path& cwd,
                                     CommandOutput& out, bool may_ask = true);

// Characters (Unicode scalar values) of `text`, an invalid byte sequence counting as one.
std::size_t char_count(std::string_view text);
// `text` followed by blanks up to `width` characters; longer texts are kept whole.
std::string pad_right(std::string_view text, std::size_t width);
using base::truncate_with_ellipsis;

}  // namespace tevra::cli
