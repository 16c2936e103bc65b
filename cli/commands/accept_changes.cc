/*
 * Takes over the changes left by earlier sessions in one call and reports each on its own line.
 */
#include "cli/commands/accept_changes.h"

#include "core/base/utf8.h"
#include "core/permissions/obeyed_record.h"

namespace tevra::cli {

RunResult accept_changes(CommandOutput& output) {
  auto accepted = permissions::obeyed_accept_changes();
  if (!accepted) return std::unexpected(CliError("pavix: accept-changes: " + accepted.error()));
  if (accepted->empty()) {
    output.out += "Nothing to accept: no session left the files pavix obeys unlooked at.\n";
    return 0;
  }
  for (const permissions::ObeyedChange& c : *accepted) {
    // A file name may hold bytes that are not UTF-8, so it is made valid text before control
    // sequences are stripped for a terminal.
    output.out += "accepted: " + terminal_text(base::utf8_lossy(c.path.string()), output.terminal) + " (" + c.what +
                  ")\n";
  }
  return 0;
}

}  // namespace tevra::cli
