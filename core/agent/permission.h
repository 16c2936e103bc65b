// Permission questions to the front end and the session grants they leave: building a request
// with its preview, matching a call against the session allow list, and the ask round trip.
// Used by the tool-call dispatcher.
#pragma once

#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/vocabulary.h"
#include "core/async/cancel_token.h"
#include "core/permissions/engine.h"
#include "core/protocol/session_scope.h"

namespace tevra::agent {

// How the permissions view lists a grant: each rule of a BashRules grant on its own, the other
// grants as one rule-like text ("Bash(git *)", "Write(src/**)", "WebFetch(domain:h)", ...).
std::vector<std::string> allow_scope_rule_texts(const AllowScope& scope);

// The grants of a session, without duplicates. They grow with the answers to permission
// questions and shrink only through the permissions view.
class SessionAllowList {
 public:
  // False when the scope was already there.
  bool add(AllowScope scope);
  std::vector<AllowScope> snapshot() const;
  // Every grant's texts, in the order the grants were made.
  std::vector<std::string> rule_texts() const;
  // Takes away the grant listed as `text` (for a BashRules grant, that one rule); false when no
  // grant is listed so.
  bool remove_rule_text(std::string_view text);

 private:
  mutable std::mutex mu_;
  std::vector<AllowScope> scopes_;
};

// What a grant is matched against.
struct PermissionCall {
  std::string_view tool_name;
  PermissionClass permission_class = PermissionClass::kRead;
  const nlohmann::json& input;
  std::string_view working_dir;
  std::span<const std::string> added_dirs;
};

// The input's `path` (else `file_path`), made absolute against the working folder, lies under
// the working folder or an added folder; false when the input names no path.
bool write_target_inside_roots(const nlohmann::json& input, std::string_view working_dir,
                               std::span<const std::string> added_dirs);

// `path` lies under `prefix` component by component, both taken as written; a ".." after the
// prefix that climbs out of it never matches.
bool path_within_prefix(std::string_view path, std::string_view prefix);

// Whether one grant covers the call.
bool allow_scope_grants(const AllowScope& scope, const PermissionCall& call);
// Whether any grant of the list covers the call.
bool session_scope_allows(const PermissionCall& call, const SessionAllowList& list);

// The preview for a call (FileRead previews are made by the dispatcher's read check).
// `rules` gives the allow rules behind a shell command's suggestions.
PermissionPreview build_permission_preview(std::string_view tool_name, const nlohmann::json& input,
                                           std::string_view input_summary, std::string_view working_dir,
                                           std::span<const std::string> added_dirs,
                                           const permissions::PermissionRuleSet* rules);

// `permission_summary` of the input, written "[{subject}] {summary}" when there is a subject.
std::string permission_input_summary(const nlohmann::json& input, const std::optional<std::string>& subject);

// "perm-" followed by a fresh UUID v4.
std::string new_permission_request_id();

// What "allow for the session" grants for a request (core/protocol/session_scope.h); nullopt when
// the request has no scope (the answer then allows this call alone). Never the whole class.
using protocol::session_scope_of;

enum class AskOutcome { kAllowedNow, kAllowedForSession, kDenied };

// Sends PermissionAsk and waits for the answer (unbounded, but ended by `cancel`); a session
// answer adds its grant to `list`: the scope it names, or for a plain "allow for the session"
// the request's session_scope_of (the call alone when there is none), whichever front end sent it. Refusals and lost answers are written to the denial log.
AskOutcome ask_permission(PermissionRequest request, const nlohmann::json& input, SessionAllowList& list,
                          const EventSender& events, const async::CancelToken& cancel);

}  // namespace tevra::agent
