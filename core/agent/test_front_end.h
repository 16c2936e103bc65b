// Test support: a front end on its own thread that answers the agent's questions and keeps every
// event it saw. Included by the agent tests only.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/vocabulary.h"
#include "core/async/join_thread.h"

namespace tevra::agent::testing_support {

// Plays the user's side of the agent in tests. After start(), a thread takes events from the
// receiver one at a time until recv yields none, and handle() notes the kind of each, keeps what
// tests look at and answers questions through the two callbacks. The accessors return copies made
// under the mutex that handle() holds, so a test may read them while the thread runs. The
// callbacks are read without that protection when they are called, so set them before start().
class FakeFrontEnd {
 public:
  // nullopt drops the responder without an answer.
  std::function<std::optional<Decision>(const PermissionRequest&)> on_permission = [](const PermissionRequest&) {
    return std::optional<Decision>(Decision::deny());
  };
  std::function<std::optional<PlanDecision>(const std::string&)> on_plan = [](const std::string&) {
    return std::optional<PlanDecision>(PlanDecision::approve());
  };

  explicit FakeFrontEnd(EventReceiver events) : events_(std::move(events)) {}
  ~FakeFrontEnd() { stop(); }

  void start() {
    thread_ = async::JoinThread("fake-front-end", async::CancelToken(), [this](const async::CancelToken& stop) {
      for (;;) {
        auto e = events_.recv(stop);
        if (!e) return;
        handle(std::move(*e));
      }
    });
  }
  void stop() { thread_.join(); }

  std::vector<std::string> kinds() const {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  std::vector<PermissionRequest> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> plans() const {
    std::lock_guard lock(mu_);
    return plans_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::vector<ev::Warning> warnings() const {
    std::lock_guard lock(mu_);
    return warnings_;
  }
  std::vector<ev::SpaceSwitchApplied> space_switches() const {
    std::lock_guard lock(mu_);
    return space_switches_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    kinds_.clear();
    asked_.clear();
    plans_.clear();
    errors_.clear();
    warnings_.clear();
  }

 private:
  void handle(AgentEvent e) {
    // Held while the callbacks run too: a callback that calls an accessor or clear() on this
    // object would lock the same non-recursive mutex twice.
    std::lock_guard lock(mu_);
    kinds_.emplace_back(agent_event_kind(e));
    if (auto* ask = std::get_if<ev::PermissionAsk>(&e)) {
      // Recorded before the callback runs, so a question whose responder is dropped still shows up
      // in asked().
      asked_.push_back(ask->request);
      if (auto d = on_permission(ask->request)) (void)ask->responder.send(*d);
    } else if (auto* plan = std::get_if<ev::PlanReady>(&e)) {
      plans_.push_back(plan->plan);
      if (auto d = on_plan(plan->plan)) (void)plan->responder.send(*d);
    } else if (auto* mode = std::get_if<ev::PlanModeRequested>(&e)) {
      // Shares plans_ and on_plan with PlanReady; only kinds() tells a reason from a plan.
      plans_.push_back(mode->reason);
      if (auto d = on_plan(mode->reason)) (void)mode->responder.send(*d);
    } else if (auto* err = std::get_if<ev::Error>(&e)) {
      errors_.push_back(err->message);
    } else if (auto* w = std::get_if<ev::Warning>(&e)) {
      warnings_.push_back(*w);
    } else if (auto* applied = std::get_if<ev::SpaceSwitchApplied>(&e)) {
      space_switches_.push_back(*applied);
    }
  }

  EventReceiver events_;
  mutable std::mutex mu_;
  std::vector<std::string> kinds_;
  std::vector<PermissionRequest> asked_;
  std::vector<std::string> plans_;
  std::vector<std::string> errors_;
  std::vector<ev::Warning> warnings_;
  std::vector<ev::SpaceSwitchApplied> space_switches_;
  // Declared last, so it is destroyed before the receiver, mutex and lists that its function
  // reaches through `this`.
  async::JoinThread thread_;
};

}  // namespace tevra::agent::testing_support
