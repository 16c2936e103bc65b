/*
 * Sorts one fixed table of boxes by draw rank and by key rank, then picks from those orders the
 * box to draw at a place or to give the keys. Each lookup walks its order and returns the first
 * match, asking the app's state afresh on every call.
 */
#include "ui/tui/app/boxes.h"

#include <algorithm>
#include <array>

#include "ui/tui/app/add_dir_box.h"
#include "ui/tui/app/btw_box.h"
#include "ui/tui/app/compaction_box.h"
#include "ui/tui/app/effort_box.h"
#include "ui/tui/app/help_box.h"
#include "ui/tui/app/memory_box.h"
#include "ui/tui/app/permission_box.h"
#include "ui/tui/app/plan_box.h"
#include "ui/tui/app/question_box.h"
#include "ui/tui/app/rewind_box.h"

namespace tevra::tui::app {

namespace {

constexpr std::array kBoxes{&kPermissionBox, &kRewindBox,     &kMemoryBox,           &kBtwBox,
                            &kQuestionBox,   &kPlanBox,       &kAddDirBox,           &kHelpBox,
                            &kEffortBox,     &kCompactionBox, &kCompactionSummaryBox};

using Order = std::array<const Box*, kBoxes.size()>;

Order sorted_by(std::uint8_t Box::*rank) {
  Order order = kBoxes;
  // Stable, so boxes of equal rank keep their order in `kBoxes`.
  std::ranges::stable_sort(order, {}, [rank](const Box* box) { return box->*rank; });
  return order;
}

}  // namespace

std::span<const Box* const> boxes_by_draw_rank() {
  static const Order order = sorted_by(&Box::draw_rank);
  return order;
}

std::span<const Box* const> boxes_by_key_rank() {
  static const Order order = sorted_by(&Box::key_rank);
  return order;
}

const Box* drawn_box(const TuiApp& app, BoxPlace place) {
  for (const Box* box : boxes_by_draw_rank()) {
    // Skipping a hidden box lets the next open one of that place be drawn.
    if (box->place == place && box->open(app) && !(box->hidden && box->hidden(app))) return box;
  }
  return nullptr;
}

const Box* pane_owner(const TuiApp& app) { return drawn_box(app, BoxPlace::kPane); }

const Box* key_owner(const TuiApp& app) {
  for (const Box* box : boxes_by_key_rank()) {
    // `hidden` is not asked: a box that left its place still gets the keys.
    if (box->open(app)) return box;
  }
  return nullptr;
}

}  // namespace tevra::tui::app
