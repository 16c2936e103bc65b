// The requests a headless run has forwarded to its host and not yet seen answered: one table per
// kind of request, shared by the runner (which enters them) and the decision reader (which answers
// them), plus the flags both sides read. Every entry is removed under its table's lock before it
// is answered, so each request is answered exactly once.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol/events.h"
#include "core/async/oneshot.h"

namespace tevra::cli::headless {

inline constexpr std::string_view kPlanClosedFeedback = "headless input closed before plan approval was provided";
inline constexpr std::string_view kPlanModeClosedFeedback =
    "headless input closed before plan-mode approval was provided";

// Request id to the waiting requester's reply slot.
template <class T>
class PendingTable {
 public:
  using Slot = async::OneShotSender<T>;

  // Enters `slot` unless `closed` is already set, checked under the table's lock: the reader sets
  // the flag before it drains, so a request either lands before the drain (and is answered by
  // it) or sees the flag here. Hands the slot back when the input has closed.
  std::optional<Slot> insert_unless_closed(const std::string& id, Slot slot, const std::atomic<bool>& closed) {
    std::lock_guard lock(mu_);
    if (closed.load(std::memory_order_seq_cst)) return std::optional<Slot>(std::move(slot));
    entries_.insert_or_assign(id, std::move(slot));
    return std::nullopt;
  }

  // Removes the entry and answers it while the lock is held. False when no entry has that id.
  bool answer(const std::string& id, T value) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    Slot slot = std::move(it->second);
    entries_.erase(it);
    (void)slot.send(std::move(value));  // a requester that stopped waiting drops it silently
    return true;
  }

  // Takes the entry back without answering it (a request whose event could not be written).
  std::optional<Slot> take(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Slot slot = std::move(it->second);
    entries_.erase(it);
    return std::optional<Slot>(std::move(slot));
  }

  // Answers every entry with `value`, in id order, leaving the table empty; the count answered.
  // `before_answering` runs under the lock once, before the first answer, when there is one:
  // whatever it records is seen by anyone woken by an answer.
  template <class F>
  std::size_t answer_all(const T& value, F&& before_answering) {
    std::lock_guard lock(mu_);
    if (!entries_.empty()) before_answering();
    std::size_t n = 0;
    for (auto& [id, slot] : entries_) {
      (void)slot.send(T(value));
      ++n;
    }
    entries_.clear();
    return n;
  }
  std::size_t answer_all(const T& value) {
    return answer_all(value, [] {});
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;  // never held together with another table's lock
  std::map<std::string, Slot> entries_;
};

// What "allow_session" grants for each permission request still open: what the full-screen UI's
// "don't ask again" grants for it (the request's suggested rules, the folder of a write ...), never
// the whole permission class. Entered by the runner with the request, taken by the reader.
class SessionGrants {
 public:
  void insert(const std::string& id, const protocol::PermissionRequest& request);
  // "allow_session" for request `id` as the decision the agent gets: scoped to what the request
  // suggests, or "allow" for this call alone when it suggests nothing. Other decisions unchanged.
  protocol::Decision resolve(const std::string& id, protocol::Decision decision);

 private:
  std::mutex mu_;  // never held together with another lock
  std::map<std::string, std::optional<protocol::AllowScope>> scopes_;
};

// Everything the runner and the decision reader share.
struct HeadlessPending {
  SessionGrants session_grants;
  PendingTable<protocol::Decision> permissions;
  PendingTable<protocol::UserQuestionReply> questions;
  PendingTable<protocol::PlanDecision> plans;
  PendingTable<protocol::PlanDecision> plan_modes;
  PendingTable<std::optional<protocol::RewindPick>> rewinds;
  // Set once by the reader when its input ends; never cleared.
  std::atomic<bool> input_closed{false};
  // Set when a permission was denied without a human (by the reader's end of input).
  std::atomic<bool> refused{false};
};

// The four answer-all steps the end of input and the ending step share.
void cancel_all_pending_user_questions(HeadlessPending& pending);
void reject_all_pending_plan_approvals(HeadlessPending& pending);
void reject_all_pending_plan_mode_approvals(HeadlessPending& pending);
void cancel_all_pending_rewind_picks(HeadlessPending& pending);

}  // namespace tevra::cli::headless
