/*
 * Turns an AsyncError into a fixed phrase; the views point at string literals, so they stay valid
 * for the whole run.
 */
#include "core/async/error.h"

namespace tevra::async {

std::string_view to_string(AsyncError error) {
  switch (error) {
    case AsyncError::kClosed: return "channel closed";
    case AsyncError::kFull: return "channel full";
    case AsyncError::kEmpty: return "channel empty";
    case AsyncError::kCancelled: return "cancelled";
    case AsyncError::kTimedOut: return "timed out";
    case AsyncError::kDropped: return "sender dropped";
  }
  // With no default case above, compilers can warn about an unhandled enumerator; only a value
  // outside the enum gets here.
  return "unknown async error";
}

}  // namespace tevra::async
