/*
 * Renders a session log as one markdown document and writes it to a newly created file.
 * session_export_markdown settles and checks the target first, then reads the log into records,
 * renders them in one pass, masks the result and only then opens a file, so a failed read leaves
 * no transcript file. During that pass the renderer keeps the tool calls still waiting for a
 * result, matched by id, and a flag that says whether the next message needs a rule above it.
 * Failures come back as ExportError values, marked either as I/O errors or as refusals.
 */
#include "core/session/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "core/base/known_secrets.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/paths.h"
#include "core/session/lines.h"
#include "core/session/session_internal.h"
#include "core/session/protected_path.h"

namespace tevra::session {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExportLogTarget = log::targets::kCoreExport;

ExportError io_error(int code) { return ExportError{true, platform::errno_text(code)}; }
ExportError fail(std::string message) { return ExportError{false, std::move(message)}; }

std::string size_label(std::uint64_t n) {
  char buf[64];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
  }
  return buf;
}

std::string_view status_display(TodoStatus s) {
  switch (s) {
    case TodoStatus::kPending: return "Pending";
    case TodoStatus::kInProgress: return "InProgress";
    case TodoStatus::kCompleted: return "Completed";
  }
  return "Pending";
}

// `separator` is both read and set: a rule is drawn only when the previous visible block was also
// a message. The caller clears it after writing anything else.
void message_block(std::string& out, bool& separator, std::string_view who, base::Instant at, std::string_view text) {
  if (separator) out += "---\n\n";
  out += "## ";
  out += who;
  out += " · ";
  out += base::format_rfc3339_utc(at);
  out += "\n\n";
  out += text;
  // Ends the text with exactly one added newline if it lacks one, so the blank line below always
  // closes the block.
  if (text.empty() || text.back() != '\n') out += "\n";
  out += "\n";
  separator = true;
}

}  // namespace

std::string export_truncate_2048(std::string_view text) {
  if (text.size() <= 2048) return std::string(text);
  std::string_view kept = base::utf8_cut(text, 2048);
  // The count starts from what was kept, not from 2048, so bytes given up to reach a character
  // boundary are included.
  return std::string(kept) + "\n... [+" + std::to_string(text.size() - kept.size()) + " bytes truncated]";
}

std::expected<std::vector<SessionRecord>, ExportError> export_read_session_records(const fs::path& log_path) {
  std::vector<SessionRecord> records;
  bool bad_text = false;
  auto st = for_each_line(log_path, [&](std::string_view line, std::uint64_t) {
    // Invalid UTF-8 stops the read and fails the whole export, while a line that merely does not
    // parse is skipped. The flag carries the reason out of the callback, whose result can only
    // stop or continue.
    if (!base::utf8_is_valid(line)) {
      bad_text = true;
      return false;
    }
    auto r = session_record_parse_line(line);
    if (!r) {
      TEVRA_WARN(kExportLogTarget, "export: skipping corrupt session line: " + r.error().to_string());
      return true;
    }
    records.push_back(std::move(*r));
    return true;
  });
  if (!st) return std::unexpected(io_error(st.error().code));
  if (bad_text) return std::unexpected(ExportError{true, "stream did not contain valid UTF-8"});
  return records;
}

std::string export_render_markdown(const std::vector<SessionRecord>& records, std::string_view fallback_id,
                                   bool include_tools) {
  const rec::Header* header = nullptr;
  // The first header wins. Without one the pointer ends null, the title uses the fallback id and
  // the bullet list is left out.
  for (const SessionRecord& r : records) {
    if ((header = std::get_if<rec::Header>(&r))) break;
  }
  std::string out = "# Ostrel Pavix session ";
  out += header ? std::string_view(header->session_id)
                : (fallback_id.empty() ? std::string_view("<unknown>") : fallback_id);
  out += "\n\n";
  if (header) {
    out += "- **Started**: " + base::format_rfc3339_utc(header->started_at) + "\n";
    out += "- **Profile**: " + header->profile + " (provider=" + header->provider + ", model=" + header->model + ")\n";
    out += "- **CWD**: " + header->cwd.string() + "\n";
    out += "- **Ostrel Pavix version**: " + header->tevra_version + "\n";
    out += "\n";
  }
  out += "---\n\n";

  struct Call {
    std::string name;
    nlohmann::json input;
  };
  // Calls not yet answered, by id. A call prints nothing itself; its name and input appear with
  // its result, so a call that never gets one is absent from the transcript.
  std::map<std::string, Call> calls;
  bool separator = false;
  for (const SessionRecord& r : records) {
    if (const auto* u = std::get_if<rec::UserMessage>(&r)) {
      message_block(out, separator, "User", u->at, u->content);
    } else if (const auto* a = std::get_if<rec::AssistantText>(&r)) {
      message_block(out, separator, "Assistant", a->at, a->text);
    } else if (const auto* c = std::get_if<rec::ToolCallRecord>(&r)) {
      calls.insert_or_assign(c->id, Call{c->name, c->input});
    } else if (const auto* res = std::get_if<rec::ToolResultRecord>(&r)) {
      std::optional<Call> call;
      if (auto it = calls.find(res->id); it != calls.end()) {
        call = std::move(it->second);
        // Each call serves one result; a second result with the same id is shown as "<unknown>".
        calls.erase(it);
      }
      if (include_tools) {
        out += "### 🔧 tool: " + (call ? call->name : std::string("<unknown>")) + "\n\n";
        if (call) {
          out += "```json\n";
          // The replace handler turns invalid UTF-8 in the input into replacement characters,
          // where the default would throw. Masking comes before the cut because a value cut in
          // half would no longer match.
          out += export_truncate_2048(
              base::mask_known_secrets(call->input.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));
          out += "\n```\n\n";
        } else {
          out += "`tool_use_id`: `" + res->id + "`\n\n";
        }
        out += "**Result";
        if (res->is_error) out += " (error)";
        // This is the size of the full recorded content, before masking and truncation.
        out += "** (" + size_label(res->content.size()) + ")\n\n";
        out += "```\n" + export_truncate_2048(base::mask_known_secrets(res->content)) + "\n```\n\n";
      }
      // Cleared even when tools are hidden, so messages on either side of a result have no rule
      // between them in both modes.
      separator = false;
    } else if (const auto* t = std::get_if<rec::TodoItemAdded>(&r)) {
      out += "> todo added: " + t->item.content + "\n\n";
      separator = false;
    } else if (const auto* t = std::get_if<rec::TodoItemUpdated>(&r)) {
      // An update without a new status writes nothing and leaves the flag alone, so the messages
      // around it still count as adjacent.
      if (t->new_status) {
        out += "> todo " + std::string(status_display(*t->new_status)) + ": " + t->new_content.value_or("") + "\n\n";
        separator = false;
      }
    } else if (const auto* t = std::get_if<rec::TodoItemDeleted>(&r)) {
      out += "> todo deleted: " + t->id + "\n\n";
      separator = false;
    } else if (const auto* t = std::get_if<rec::TodoListReset>(&r)) {
      out += "> todo list reset: " + t->new_summary.value_or("(no summary)") + "\n\n";
      separator = false;
    } else if (std::holds_alternative<rec::Cleared>(r)) {
      out += "---\n\n# Session continued\n\n";
      // Calls from before the clear are forgotten; a result arriving after it is rendered without
      // a name or input.
      calls.clear();
      separator = false;
    }
  }
  return out;
}

namespace {

// The candidate names in order: the name itself, then "<stem>-1.<ext>" ... "<stem>-99.<ext>".
fs::path export_candidate(const fs::path& folder, const fs::path& name, int n) {
  if (n == 0) return folder / name;
  // Only the last extension moves behind the number: "a.tar.gz" with n = 1 becomes "a.tar-1.gz".
  std::string stem = name.stem().string();
  if (stem.empty()) stem = "export";
  return folder / (stem + "-" + std::to_string(n) + name.extension().string());
}

// A single write may take only part of the text, so the loop drops what was written and goes on,
// retrying when a signal interrupts. Success is reported only after fsync. The error is built from
// errno here, before the caller's close and unlink can change it.
std::expected<void, ExportError> write_all_synced(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return std::unexpected(io_error(errno));
  return {};
}

}  // namespace

std::expected<ExportOutcome, ExportError> session_export_markdown(const fs::path& log_path, const fs::path& cwd,
                                                                  const std::optional<fs::path>& output,
                                                                  bool include_tools, base::Instant now,
                                                                  const std::optional<fs::path>& home) {
  std::string stem = log_path.stem().string();
  fs::path target;
  if (output) {
    target = output->is_absolute() ? *output : cwd / *output;
  } else {
    const std::optional<fs::path> folder = home ? home : platform::home_dir();
    if (!folder) return std::unexpected(fail("export: no home dir"));
    // The log's stem matters here because it becomes part of the file name; with an explicit
    // output, an invalid one is just replaced by an empty fallback id.
    if (stem.empty() || !base::utf8_is_valid(stem)) {
      return std::unexpected(fail("export: cannot derive session id from " + log_path.string()));
    }
    target = *folder / ".pavix" / "exports" /
             (stem + "-" + base::format_compact_dash(now, std::chrono::minutes(0)) + ".md");
  }
  // Checked before any folder is created, so a path refused here leaves nothing behind on disk.
  if (auto reason = dangerous_dir_reason(target)) {
    return std::unexpected(fail("export: protected path denied: " + target.string() + " (" + *reason + ")"));
  }
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  if (auto st = platform::ensure_private_dir(parent); !st) return std::unexpected(io_error(st.error().code));
  std::error_code ec;
  // Resolves links in the parent, which must exist by now. The file is later opened under this
  // resolved folder, the same one the second check judges.
  fs::path folder = fs::canonical(parent, ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  // A path ending in a slash, "." or ".." names a folder, not a file to create.
  if (!target.has_filename() || target.filename() == "." || target.filename() == "..") {
    return std::unexpected(fail("export: invalid output path: " + target.string()));
  }
  const fs::path name = target.filename();
  // A link in the parent may lead into a protected folder that the path as written did not show,
  // so the resolved path is judged again.
  if (auto reason = dangerous_dir_reason(folder / name)) {
    return std::unexpected(fail("export: protected path denied: " + (folder / name).string() + " (" + *reason + ")"));
  }

  auto records = export_read_session_records(log_path);
  if (!records) return std::unexpected(records.error());
  // Masked whole as well as before each cut (a cut must not keep the start of a value): a prompt,
  // an answer, a todo or a log an earlier version wrote may hold a value known to be secret.
  const std::string text = base::mask_known_secrets(
      export_render_markdown(*records, base::utf8_is_valid(stem) ? stem : std::string(), include_tools));
  // The message count comes from a second read, so a corrupt line is warned about twice. A failure
  // here still comes before any output file exists.
  auto again = export_read_session_records(log_path);
  if (!again) return std::unexpected(again.error());
  std::uint64_t count = 0;
  for (const SessionRecord& r : *again) {
    if (std::holds_alternative<rec::UserMessage>(r) || std::holds_alternative<rec::AssistantText>(r)) ++count;
  }
  // Each name is created exclusively and without following a link: a file or link that is there
  // already, or appears while the transcript is made, is never written through; the next "-N"
  // name is tried instead. A failed write leaves no half transcript behind.
  for (int n = 0; n <= 99; ++n) {
    const fs::path path = export_candidate(folder, name, n);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name moves on to the next candidate; any other open error ends the export at
      // once.
      if (errno == EEXIST) continue;
      return std::unexpected(io_error(errno));
    }
    auto written = write_all_synced(fd, text);
    ::close(fd);
    if (!written) {
      ::unlink(path.c_str());
      return std::unexpected(written.error());
    }
    return ExportOutcome{path, text.size(), count};
  }
  return std::unexpected(fail("export: too many filename conflicts"));
}

}  // namespace tevra::session
