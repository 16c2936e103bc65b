// Why a channel, reply, watch, sleep or select call did not produce a value. Every blocking or
// fallible call in core/async reports one of these as a value; nothing here throws.
#pragma once

#include <string_view>

namespace tevra::async {

enum class AsyncError {
  kClosed,     // the channel is closed (and drained, for a receiver) or its other side is gone
  kFull,       // try_send found no room
  kEmpty,      // try_recv found nothing queued
  kCancelled,  // the wait's cancel token fired
  kTimedOut,   // the wait's deadline passed
  kDropped,    // a one-shot sender went away without sending
};

// A short lower-case description, e.g. "channel closed".
std::string_view to_string(AsyncError error);

}  // namespace tevra::async
