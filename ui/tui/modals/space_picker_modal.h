// The space picker behind `/space`: the spaces (host projects) the account may work in, two lines
// each on the alternate screen. Without a host channel the choice is handed to the agent and
// takes effect after a restart; with one, the space is prepared through the host while a spinner
// turns (Esc cancels), and the prepared bundle is handed to the agent. Also the transcript
// notices of a recorded or applied switch. The main loop hands it SpacePickerRequest,
// SpaceSwitched and SpaceSwitchApplied.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/host/host_error.h"
#include "core/host/host_tools.h"
#include "core/protocol/events.h"
#include "ui/term/event.h"
#include "ui/term/terminal.h"

namespace tevra::tui {

class LoopControl;

struct SpaceRow {
  std::string key;
  std::string title;     // the display name, else the key
  std::string subtitle;  // the key when it differs from the title, scope, role, joined by " · "
  bool current = false;
  bool operator==(const SpaceRow&) const = default;
};
SpaceRow format_space_row(const protocol::Space& space, const std::optional<std::string>& current);

using SpaceBundlePtr = std::shared_ptr<protocol::SpaceBundle>;
using SpacePrepareResult = host::HostResult<SpaceBundlePtr>;

// How the picker closed.
struct SpacePickerOutcome {
  enum class Kind : std::uint8_t { kClosed, kPlainSelection, kAlreadyCurrent, kLiveSwitchSent };
  Kind kind = Kind::kClosed;
  std::string key;    // kPlainSelection
  std::string title;  // kAlreadyCurrent, kLiveSwitchSent
};

// The open picker: rows, selection, paging and the live switch's state; drawing and keys
// without I/O.
class SpacePicker {
 public:
  enum class State : std::uint8_t { kList, kPreparing, kError };
  // What a key asks of the runner.
  struct Action {
    enum class Kind : std::uint8_t { kStay, kClose, kPrepare, kCancelPrepare };
    Kind kind = Kind::kStay;
    std::string key;  // kPrepare
  };

  SpacePicker(const std::vector<protocol::Space>& spaces, std::optional<std::string> current, bool live,
              bool light_theme);

  void render(term::Frame& frame);
  // A key press; a key that closes the picker fills `outcome`.
  Action handle_key(const term::KeyEvent& key, SpacePickerOutcome& outcome);
  // The spinner's ticker.
  void tick();
  // A finished project-list refresh: the rows are replaced only in the list, keeping the
  // selected space.
  void apply_refresh(host::HostResult<host::HostProjectList> refreshed);
  // A finished preparation: the bundle to hand over, or none when the picker stays open.
  SpaceBundlePtr apply_prepared(SpacePrepareResult result);

  State state() const { return state_; }
  const std::vector<SpaceRow>& rows() const { return rows_; }
  std::size_t selected() const { return selected_; }
  const std::optional<std::string>& status() const { return status_; }
  const std::string& preparing_title() const { return preparing_title_; }
  bool cancel_requested() const { return cancel_requested_; }

 private:
  void set_rows(const std::vector<protocol::Space>& spaces);
  void clamp();

  std::vector<SpaceRow> rows_;
  std::optional<std::string> current_;
  bool live_ = false;
  bool light_ = false;
  State state_ = State::kList;
  std::string preparing_title_;
  std::uint64_t spinner_ = 0;
  bool cancel_requested_ = false;
  std::string error_;
  std::optional<std::string> status_;
  std::size_t selected_ = 0;
  std::size_t offset_ = 0;
  std::size_t page_ = 1;
};

// Runs the picker until it closes.
std::expected<SpacePickerOutcome, term::TermError> run_space_picker(LoopControl& loop, SpacePicker& picker);

// The main loop's handling of the three events.
void handle_space_picker_request(LoopControl& loop, protocol::ev::SpacePickerRequest& request);
void handle_space_switched(LoopControl& loop, const protocol::ev::SpaceSwitched& switched);
void handle_space_switch_applied(LoopControl& loop, const protocol::ev::SpaceSwitchApplied& applied);

}  // namespace tevra::tui
