// Bounded copies of what a task-log event talks about: prompts, answers, tool inputs and tool
// results are never logged whole. The agent loop, the turn driver and the dispatcher build these
// when they record an event; trace spans reuse the text preview.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tevra::task_log {

// Byte limits of the previews, per place of use.
inline constexpr std::size_t kPromptPreviewLimit = 2048;
inline constexpr std::size_t kResponsePreviewLimit = 8192;
inline constexpr std::size_t kToolResultPreviewLimit = 2048;
inline constexpr std::size_t kErrorPreviewLimit = 16384;
inline constexpr std::size_t kArgsPreviewBudget = 4096;

// The value that stands in for a secret.
inline constexpr std::string_view kRedacted = "[REDACTED]";

struct TextPreview {
  std::string text;
  std::uint64_t original_size_bytes = 0;
  bool truncated = false;
  friend bool operator==(const TextPreview&, const TextPreview&) = default;
};

struct JsonValuePreview {
  nlohmann::json value;  // objects hold their keys in ascending byte order
  std::uint64_t original_size_bytes = 0;
  bool truncated = false;
  friend bool operator==(const JsonValuePreview&, const JsonValuePreview&) = default;
};

// The binary form of a tool result preview: only its size is kept.
struct BinaryResultPreview {
  std::uint64_t size_bytes = 0;
  friend bool operator==(const BinaryResultPreview&, const BinaryResultPreview&) = default;
};

// Tagged on "kind": "text" (a TextPreview's members beside the tag) or "binary".
struct ToolResultPreview : std::variant<TextPreview, BinaryResultPreview> {
  using variant::variant;
};

// Token counts of one model answer; each only when known.
struct TaskTokenUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  friend bool operator==(const TaskTokenUsage&, const TaskTokenUsage&) = default;
};

// The text cut at the last character boundary not above `limit` bytes, followed by
// "... (total N bytes)" when cut. Bearer tokens and secret assignments ("ak=…", "api_key": "…")
// in the kept text are masked, since prompts, answers and tool output carry them verbatim.
TextPreview text_preview(std::string_view text, std::size_t limit);

// The value redacted and cut to the 4096-byte budget; `original_size_bytes` is the compact size
// of the input before redaction.
JsonValuePreview json_value_preview(const nlohmann::json& value);

// A copy in which every value under a secret key is "[REDACTED]" (and secrets inside strings are
// masked as in text_preview).
nlohmann::json redact_json(const nlohmann::json& value);

// True when the ASCII-lowercased name contains "api_key", "apikey", "password", "token" or
// "secret".
bool is_secret_key(std::string_view name);

// Byte length of the value's compact JSON text as the log writes it.
std::uint64_t compact_json_size(const nlohmann::json& value);

// `text` with bearer tokens and the values of secret assignments replaced by "***". A secret
// whose end lies past the end of `text` is masked to the end, so masking a prefix never leaves
// the start of a secret readable.
std::string mask_secrets(std::string_view text);

// input + output, held at the 64-bit maximum.
TaskTokenUsage task_token_usage(std::uint64_t input_tokens, std::uint64_t output_tokens);

}  // namespace tevra::task_log
