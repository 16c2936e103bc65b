#include "core/async/cancel_token.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tevra::async {
namespace detail {

struct CancelState {
  std::mutex mu;  // leaf except for Waiter locks taken by waiters.notify_all()
  std::atomic<bool> cancelled{false};
  // Registration order is kept so callbacks run in the order they were added.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The callback being run by cancel(), and on which thread, so unregistering can wait for it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable callback_done;
  WaiterList waiters;
  // The link that cancels this token when its parent is cancelled. Declared last so that it is
  // dropped first, before the rest of this state goes away.
  CancelRegistration parent_link;
};

namespace {

void unregister(CancelState& state, std::uint64_t id) {
  std::unique_lock lock(state.mu);
  if (state.callbacks.erase(id) > 0) return;
  if (state.running_id == id && state.running_thread != std::this_thread::get_id()) {
    state.callback_done.wait(lock, [&] { return state.running_id != id; });
  }
}

void run_callback(std::function<void()>& callback) noexcept {
  try {
    callback();
  } catch (...) {
    // A cancel callback has no one to report to; the remaining callbacks must still run.
  }
}

}  // namespace
}  // namespace detail

CancelRegistration::CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (state_) detail::unregister(*state_, id_);
  state_.reset();
  id_ = 0;
}

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

CancelToken CancelToken::child() const {
  CancelToken child;
  std::weak_ptr<detail::CancelState> weak = child.state_;
  // The parent keeps only a weak reference: a child nobody holds any more simply goes away and
  // its destruction unregisters this link.
  child.state_->parent_link = on_cancel([weak] {
    if (auto state = weak.lock()) CancelToken::cancel_state(state);
  });
  return child;
}

void CancelToken::cancel() const { cancel_state(state_); }

void CancelToken::cancel_state(const std::shared_ptr<detail::CancelState>& state) {
  std::unique_lock lock(state->mu);
  if (state->cancelled.load(std::memory_order_relaxed)) return;
  state->cancelled.store(true, std::memory_order_release);
  state->waiters.notify_all();
  state->running_thread = std::this_thread::get_id();
  while (!state->callbacks.empty()) {
    auto node = state->callbacks.extract(state->callbacks.begin());
    state->running_id = node.key();
    lock.unlock();
    detail::run_callback(node.mapped());
    node = {};  // the callback's captures are destroyed outside the lock too
    lock.lock();
    state->running_id = 0;
    state->callback_done.notify_all();
  }
}

bool CancelToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancelRegistration(state_, id);
    }
  }
  detail::run_callback(callback);
  return CancelRegistration();
}

void CancelToken::add_waiter(detail::Waiter* waiter) const {
  std::lock_guard lock(state_->mu);
  state_->waiters.add(waiter);
}

void CancelToken::remove_waiter(detail::Waiter* waiter) const {
  std::lock_guard lock(state_->mu);
  state_->waiters.remove(waiter);
}

}  // namespace tevra::async
