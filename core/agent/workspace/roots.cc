/*
 * Changes the shared list of extra workspace folders on a typed command and reports the change to
 * the session log and the event channel. add_dir_command picks the operation; a new folder goes
 * through check_new_root and one to remove through resolve_root_for_removal, both aiming at a
 * canonical path so that different spellings meet. A change runs in a fixed order: the list, then
 * the session record, then the RootsChanged event, which reads the list afresh. A refused command
 * leaves the list and the log alone and sends an Error event.
 */
#include "core/agent/workspace/roots.h"

#include <system_error>

#include <fmt/format.h>

#include "core/agent/workspace/log_target.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/prompt/file_readers.h"
#include "core/session/record.h"

namespace tevra::agent::workspace {

namespace {

// Also used for a path that is missing or is not a directory; io_error is kept for one that cannot
// be made canonical.
AgentError rejection(std::string message) {
  AgentError e;
  e.kind = AgentError::Kind::kTool;
  e.message = std::move(message);
  return e;
}

AgentError io_error(std::string message) {
  AgentError e;
  e.kind = AgentError::Kind::kIo;
  e.message = std::move(message);
  return e;
}

// Drops "." parts, doubled and trailing separators; ".." stays as written.
fs::path components_of(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    // Iterating "/a/b/" ends with an empty part, and appending that would put the trailing
    // separator back, making the path differ from "/a/b".
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  // A path that cannot be resolved, such as a root deleted after it was added, is compared as
  // written instead of ending the validation.
  return ec ? p : c;
}

void record(const RootsContext& context, session::SessionRecord rec) {
  // Without a writer the change still takes effect and is still announced.
  if (!context.writer) return;
  // A failed append leaves the change in memory only; a resumed session will not see it.
  if (auto r = context.writer->append(rec); !r) {
    TEVRA_WARN(kLogTarget, "failed to record workspace root change", log::field("e", r.error().to_string()));
  }
}

// The list is read here, so callers change it first; an earlier call would announce the old one. A
// failed send does not undo the change.
void send_roots_changed(const RootsContext& context, protocol::RootChange change) {
  (void)protocol::agent_event_forward(
      context.events, protocol::ev::RootsChanged{roots_list(context), std::move(change)}, "roots change", kLogTarget);
}

}  // namespace

// The result may still hold ".." parts and may name nothing on disk; the callers try to make it
// canonical.
fs::path resolve_root_argument(std::string_view argument, const fs::path& working_dir) {
  return prompt::path_resolve_against(working_dir, argument);
}

bool same_root(const fs::path& a, const fs::path& b) { return components_of(a) == components_of(b); }

bool root_is_under(const fs::path& inner, const fs::path& outer) {
  const fs::path i = components_of(inner);
  const fs::path o = components_of(outer);
  auto ii = i.begin();
  // Walks outer to its end: "/a/b/c" against "/a/b" matches "/", "a" and "b" and leaves "c", so it
  // lies below. "/a/bc" fails at the third part, where a plain text prefix would match, and equal
  // paths leave nothing over.
  for (auto oi = o.begin(); oi != o.end(); ++oi, ++ii) {
    if (ii == i.end() || *ii != *oi) return false;
  }
  return ii != i.end();
}

// The disk is asked first (existence, directory, canonical form), then the rules are applied,
// since the comparisons need the canonical path to see through links and "..". Of the working
// directory, just the folder itself is refused; one inside or above it passes that check.
RootValidation validate_new_root(std::string_view argument, const fs::path& working_dir,
                                 std::span<const std::string> added_roots) {
  const fs::path resolved = resolve_root_argument(argument, working_dir);
  std::error_code ec;
  const auto status = fs::status(resolved, ec);
  if (ec || !fs::exists(status)) {
    // A status of not found can come without an error code, so one is supplied to give the message
    // its reason.
    const auto err = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    return {RootValidation::Kind::kRejected, {}, fmt::format("{}: {}", resolved.string(), err.message())};
  }
  if (!fs::is_directory(status)) {
    return {RootValidation::Kind::kRejected, {}, fmt::format("{} is not a directory", resolved.string())};
  }
  const fs::path canonical = fs::canonical(resolved, ec);
  if (ec) return {RootValidation::Kind::kIoError, {}, fmt::format("{}: {}", resolved.string(), ec.message())};
  if (same_root(canonical, canonical_or_same(working_dir))) {
    return {RootValidation::Kind::kRejected, {}, "already main root"};
  }
  // Equality is tested first because root_is_under is false for equal paths. With "/w/other/a"
  // added, "/w/other/a/b" is refused as a descendant and "/w/other" as an ancestor, which keeps
  // the listed roots from nesting.
  for (const auto& root_text : added_roots) {
    const fs::path existing = canonical_or_same(fs::path(root_text));
    if (same_root(canonical, existing)) return {RootValidation::Kind::kRejected, {}, "already added"};
    if (root_is_under(canonical, existing)) {
      return {RootValidation::Kind::kRejected,
              {},
              fmt::format("{} is descendant of existing root {}", canonical.string(), existing.string())};
    }
    if (root_is_under(existing, canonical)) {
      return {RootValidation::Kind::kRejected,
              {},
              fmt::format("{} is ancestor of existing root {}", canonical.string(), existing.string())};
    }
  }
  return {RootValidation::Kind::kAccepted, canonical, {}};
}

std::expected<fs::path, AgentError> check_new_root(std::string_view argument, const fs::path& working_dir,
                                                   std::span<const std::string> added_roots) {
  RootValidation v = validate_new_root(argument, working_dir, added_roots);
  switch (v.kind) {
    case RootValidation::Kind::kAccepted: return std::move(v.path);
    case RootValidation::Kind::kRejected: return std::unexpected(rejection(std::move(v.message)));
    // Leaves the switch for the return at the end, which builds the I/O error.
    case RootValidation::Kind::kIoError: break;
  }
  return std::unexpected(io_error(std::move(v.message)));
}

std::expected<fs::path, AgentError> resolve_root_for_removal(std::string_view argument, const fs::path& working_dir) {
  const fs::path resolved = resolve_root_argument(argument, working_dir);
  std::error_code ec;
  fs::path canonical = fs::canonical(resolved, ec);
  // Links are resolved the same way as when the root was added, so the result can match the listed
  // text.
  if (!ec) return canonical;
  // The folder may have been deleted after it was added; its recorded path is still canonical
  // text, so the lexical form is what can match it.
  const fs::path lexical = components_of(resolved.lexically_normal());
  // A path such as "." normalises to nothing and leaves nothing to look up, so the error from
  // canonical() is returned instead.
  if (lexical.empty()) return std::unexpected(io_error(fmt::format("{}: {}", resolved.string(), ec.message())));
  return lexical;
}

// The list and the writer are shared with the task, not copied, so a command run with this context
// changes the roots the agent itself uses.
RootsContext roots_context_of(const agent::AgentTaskState& task) {
  return RootsContext{task.config.working_dir, task.config.added_dirs, task.session_writer, task.events};
}

std::vector<fs::path> roots_list(const RootsContext& context) {
  std::vector<fs::path> out{context.working_dir};
  // Without a shared list the result is just the working directory, so it is never empty.
  if (context.roots) {
    for (auto& r : context.roots->snapshot()) out.emplace_back(std::move(r));
  }
  return out;
}

void forward_add_dir_error(const protocol::EventSender& events, const AgentError& error) {
  (void)protocol::agent_event_forward(events, protocol::ev::Error{"add-dir: " + error.to_string()}, "add-dir error",
                                      kLogTarget);
}

// The order of the tests matters: known flags come before the check for any other "--", and what
// remains is a path. Since the text is trimmed, "--remove" without a path has no space after it
// and ends as an unknown flag. A folder whose name starts with "--" can be given as "./--name".
void add_dir_command(std::string_view argument, const RootsContext& context) {
  const std::string_view arg = base::trim_ws(argument);
  if (arg.empty()) {
    (void)protocol::agent_event_forward(context.events, protocol::ev::AddDirInputRequested{}, "add-dir input request",
                                        kLogTarget);
    return;
  }
  if (arg == "--list") {
    send_roots_changed(context, protocol::RootChange{protocol::RootChange::Kind::kListed, {}});
    return;
  }
  if (arg == "--clear") {
    // Clearing is recorded and announced even when the list was already empty.
    if (context.roots) context.roots->clear();
    record(context, session::SessionRecord(session::rec::RootCleared{base::now()}));
    send_roots_changed(context, protocol::RootChange{protocol::RootChange::Kind::kCleared, {}});
    return;
  }
  if (arg.starts_with("--remove ")) {
    // 9 is the length of "--remove " with its space.
    auto path = resolve_root_for_removal(base::trim_ws(arg.substr(9)), context.working_dir);
    if (!path) {
      forward_add_dir_error(context.events, path.error());
      return;
    }
    std::optional<std::string> found;
    if (context.roots) {
      for (auto& r : context.roots->snapshot()) {
        if (same_root(fs::path(r), *path)) {
          found = std::move(r);
          break;
        }
      }
    }
    // found is set just from a non-null list, so the call through roots is valid. remove gets the
    // list's own spelling, not the typed one; if the entry went after the snapshot, the answer is
    // the same as for a root that was not listed.
    if (!found || !context.roots->remove(*found)) {
      (void)protocol::agent_event_forward(context.events,
                                          protocol::ev::Error{fmt::format("add-dir: {} not in roots", path->string())},
                                          "add-dir error", kLogTarget);
      return;
    }
    record(context, session::SessionRecord(session::rec::RootRemoved{base::now(), fs::path(*found)}));
    send_roots_changed(context, protocol::RootChange{protocol::RootChange::Kind::kRemoved, fs::path(*found)});
    return;
  }
  if (arg.starts_with("--")) {
    (void)protocol::agent_event_forward(
        context.events, protocol::ev::Error{fmt::format("add-dir: unknown flag {}", arg)}, "add-dir error", kLogTarget);
    return;
  }
  const auto added = context.roots ? context.roots->snapshot() : std::vector<std::string>{};
  auto v = check_new_root(arg, context.working_dir, added);
  if (!v) {
    forward_add_dir_error(context.events, v.error());
    return;
  }
  // The checks above used a snapshot, so the list can have changed since; add has the final word,
  // and its refusal is reported as a duplicate.
  if (!context.roots || !context.roots->add(v->string())) {
    forward_add_dir_error(context.events, rejection("already added"));
    return;
  }
  // The canonical path is listed, recorded and announced alike, so the record does not depend on
  // how the folder was typed or from where.
  record(context, session::SessionRecord(session::rec::RootAdded{base::now(), *v}));
  send_roots_changed(context, protocol::RootChange{protocol::RootChange::Kind::kAdded, *v});
}

}  // namespace tevra::agent::workspace
