/*
 * Goes through a hook's outcome and replaces known secrets in its texts in place. The public
 * function picks the alternative held and hands each optional text or JSON value to a `mask`
 * overload. A timeout carries no text and is left alone.
 */
#include "core/hooks/outcome_mask.h"

#include <string>

#include "core/base/known_secrets.h"

namespace tevra::hooks {
namespace {

// An absent text stays absent, so masking cannot turn a missing reason into an empty one.
void mask(std::optional<std::string>& text) {
  if (text) *text = base::mask_known_secrets(*text);
}

// Every string in the value, keys left as they are.
void mask(nlohmann::json& value) {
  if (value.is_string()) {
    value = base::mask_known_secrets(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    // Recurses through arrays and objects; numbers, booleans and nulls end it unchanged.
    for (auto& member : value) mask(member);
  }
}

void mask(std::optional<nlohmann::json>& value) {
  if (value) mask(*value);
}

}  // namespace

void mask_known_secrets(HookOutcome& outcome) {
  if (auto* allow = std::get_if<outcome::Allow>(&outcome)) {
    HookOutput& out = allow->output;
    mask(out.reason);
    mask(out.modified_prompt);
    mask(out.stop_reason);
    mask(out.system_message);
    if (out.hook_specific_output) {
      HookSpecificOutput& specific = *out.hook_specific_output;
      mask(specific.additional_context);
      mask(specific.permission_decision_reason);
      mask(specific.updated_tool_output);
      mask(specific.updated_mcp_tool_output);
      // The decision's `updated_input` is meant for the tool, so only the message is masked.
      if (specific.decision) mask(specific.decision->message);
    }
  } else if (auto* block = std::get_if<outcome::Block>(&outcome)) {
    block->reason = base::mask_known_secrets(block->reason);
  } else if (auto* error = std::get_if<outcome::Error>(&outcome)) {
    error->message = base::mask_known_secrets(error->message);
  }
}

}  // namespace tevra::hooks
