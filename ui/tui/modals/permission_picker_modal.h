// The permissions picker: the layered allow, ask and deny rules, the extra workspace folders and
// the recent refusals on five tabs of a full-screen view; rules and folders are added (checked
// by the rule parser, with the settings layer chosen) and removed, and a refusal is promoted to an
// allow rule. Nothing is written while it is open: closing with Esc or Enter hands the queued
// edits to the agent, one command per layer. The main loop hands it PermissionsPickerRequest.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/events.h"
#include "ui/term/event.h"
#include "ui/term/terminal.h"

namespace tevra::tui {

class LoopControl;

enum class RuleKind : std::uint8_t { kAllow = 0, kAsk = 1, kDeny = 2, kDirectory = 3 };

struct PendingEdit {
  protocol::PermissionMutation edit;
  protocol::PermissionScope scope = protocol::PermissionScope::kProjectShared;
  bool operator==(const PendingEdit&) const = default;
};

struct PermissionsPickerResult {
  std::vector<PendingEdit> pending;
  std::vector<std::string> dismissed;  // suggested rules of refusals deleted or promoted
};

class PermissionsPicker {
 public:
  enum class Mode : std::uint8_t { kBrowse, kTyping, kChooseScope };
  // What a key did to the picker.
  enum class Step : std::uint8_t { kStay, kSave, kCancel };

  explicit PermissionsPicker(protocol::PermissionsSnapshot snapshot);

  void render(term::Frame& frame, std::uint64_t tick = 0);
  Step handle_key(const term::KeyEvent& key);
  PermissionsPickerResult result() const { return {pending_, dismissed_}; }

  std::size_t tab() const { return tab_; }
  // The highlighted row each of the five tabs keeps (tab 0 to 4); 0 for any other tab.
  friend std::uint64_t picker_tab_value(const PermissionsPicker& picker, std::size_t tab);
  Mode mode() const { return mode_; }
  const std::optional<std::string>& status() const { return status_; }
  const std::vector<PendingEdit>& pending() const { return pending_; }

 private:
  struct Row {
    std::string text;
    protocol::PermissionScope source;
  };
  std::vector<Row>& rows_of(std::size_t tab);
  std::size_t entry_count(std::size_t tab) const;
  void clamp_selection(std::size_t tab);
  Step browse_key(const term::KeyEvent& key);
  Step typing_key(const term::KeyEvent& key);
  Step scope_key(const term::KeyEvent& key);
  void delete_selected();
  void promote_selected();
  void commit_scope();
  void render_main(term::Frame& frame, std::uint64_t tick);
  void render_scope(term::Frame& frame);

  std::vector<Row> allow_, ask_, deny_, dirs_;
  std::vector<protocol::DenialEntry> denials_;
  std::vector<std::string> builtin_;
  std::vector<PendingEdit> pending_;
  std::vector<std::string> dismissed_;
  std::optional<std::string> status_;
  Mode mode_ = Mode::kBrowse;
  std::string text_;  // typed text, or the rule being placed
  RuleKind kind_ = RuleKind::kAllow;
  std::optional<std::string> promoted_rule_;
  std::size_t option_ = 0;
  std::size_t selected_[5] = {0, 0, 0, 0, 0};
  std::size_t tab_ = 0;
};

std::uint64_t picker_tab_value(const PermissionsPicker& picker, std::size_t tab);

// The explanation line of the scope view for a rule ("Bash 命令 `git status`", ...).
std::string permission_rule_explanation(std::string_view rule);

// The main loop's handling of the request: the picker, then the dismissed refusals forgotten and
// one ApplyPermissionEdits command per layer with edits (session, project, local, user).
void handle_permissions_picker_request(LoopControl& loop, protocol::ev::PermissionsPickerRequest& request);

}  // namespace tevra::tui
