/*
 * Reads a handler's answer using the field tables in output.h.
 */
#include "core/hooks/output.h"

namespace tevra::hooks {

json::ReadResult<HookOutput> hook_output_from_text(std::string_view text) {
  return json::read_json_text<HookOutput>(text);
}

}  // namespace tevra::hooks
