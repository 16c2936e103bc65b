/*
 * Parks the calling thread until a source is ready, the token fires or the deadline passes. The
 * select() overloads reduce their arguments to a list of pointers with an optional deadline and
 * token, and select_impl() registers one Waiter with all of them. A wake-up does not say who sent
 * it, so the loop checks everything again after each one.
 */
#include "core/async/wait.h"

#include <vector>

namespace tevra::async {
namespace detail {

WaitScope::WaitScope(const Deadline* deadline, const CancelToken* cancel) : deadline_(deadline), cancel_(cancel) {
  if (cancel_) cancel_->add_waiter(&waiter_);
}

WaitScope::~WaitScope() {
  if (cancel_) cancel_->remove_waiter(&waiter_);
}

std::optional<AsyncError> WaitScope::interrupted() const {
  if (cancel_ && cancel_->is_cancelled()) return AsyncError::kCancelled;
  if (deadline_ && deadline_->expired()) return AsyncError::kTimedOut;
  return std::nullopt;
}

void WaitScope::block() {
  if (deadline_) {
    deadline_->clock().wait_until(waiter_, deadline_->at());
  } else {
    waiter_.wait();
  }
}

std::expected<std::size_t, AsyncError> select_impl(std::span<const Waitable* const> sources, const Deadline* deadline,
                                                   const CancelToken* cancel) {
  auto first_ready = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i]->ready()) return i;
    }
    return std::nullopt;
  };
  if (auto i = first_ready()) return *i;

  WaitScope scope(deadline, cancel);
  // Takes the waiter off the sources on every way out. `added` limits this to those that got it,
  // should an add_waiter() throw part-way. Declared after `scope`, it is destroyed first, while
  // the Waiter still exists.
  struct Parked {
    std::span<const Waitable* const> sources;
    Waiter* waiter;
    std::size_t added = 0;
    ~Parked() {
      for (std::size_t i = 0; i < added; ++i) sources[i]->remove_waiter(waiter);
    }
  } parked{sources, &scope.waiter()};
  for (const Waitable* source : sources) {
    source->add_waiter(&scope.waiter());
    ++parked.added;
  }
  for (;;) {
    // Needed again after registering: a source that turned ready before its add_waiter() sent this
    // waiter no wake-up.
    if (auto i = first_ready()) return *i;
    if (auto why = scope.interrupted()) return std::unexpected(*why);
    scope.block();
  }
}

}  // namespace detail

namespace {
std::vector<const Waitable*> pointers(Sources sources) {
  std::vector<const Waitable*> out;
  out.reserve(sources.size());
  for (const auto& source : sources) out.push_back(&source.get());
  return out;
}
}  // namespace

std::expected<std::size_t, AsyncError> select(Sources sources) {
  // The temporary vector lives until the full expression ends, so it outlasts the span made from
  // it.
  return detail::select_impl(pointers(sources), nullptr, nullptr);
}

std::expected<std::size_t, AsyncError> select(Sources sources, const CancelToken& cancel) {
  return detail::select_impl(pointers(sources), nullptr, &cancel);
}

std::expected<std::size_t, AsyncError> select(Sources sources, const Deadline& deadline) {
  return detail::select_impl(pointers(sources), &deadline, nullptr);
}

std::expected<std::size_t, AsyncError> select(Sources sources, const Deadline& deadline, const CancelToken& cancel) {
  return detail::select_impl(pointers(sources), &deadline, &cancel);
}

std::expected<std::size_t, AsyncError> select(std::span<const Waitable* const> sources, const Deadline* deadline,
                                              const CancelToken* cancel) {
  return detail::select_impl(sources, deadline, cancel);
}

}  // namespace tevra::async
