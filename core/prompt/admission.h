// Request admission: the token estimate a model request is admitted on, the degrade levels and
// the attachment texts each level carries, the tool-result clamping (with its on-disk archive
// of the full outputs) when even the most degraded request does not fit, and the turn_request
// session record. The turn driver, compaction and the governance admission use these.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/provider/conversation_ops.h"
#include "core/provider/model_provider.h"

namespace tevra::session {
class SessionWriter;
}

namespace tevra::prompt {

namespace fs = std::filesystem;
using provider::AgentError;
using provider::Message;
using provider::ProviderRequest;

inline constexpr std::uint64_t kDefaultContextWindow = 256000;
inline constexpr std::uint64_t kDefaultOutputReserve = 16384;
inline constexpr std::uint64_t kFramingReserve = 512;
inline constexpr std::uint64_t kAdmissionHeadroom = 4096;
inline constexpr std::uint64_t kArchiveCapBytes = 268435456;
extern const std::string_view kArchiveReadme;

// ---- estimates -------------------------------------------------------------------------------

// What an image costs the model service: it is read by its pixels, not by its base64 text. The
// image is taken as the service scales it (the long side at most 1568 pixels) and costs
// ceil(width * height / 750) tokens, at most 1600; one whose size cannot be read from its header
// costs the most.
inline constexpr std::uint64_t kImageMostTokens = 1600;
std::uint64_t image_tokens(std::uint32_t width, std::uint32_t height);
std::uint64_t image_block_tokens(const provider::block::Image& image);

// Per message ceil(max(bytes of its blocks, 1) / 4), summed; an image block counts as its
// image_block_tokens.
std::uint64_t messages_token_estimate(std::span<const Message> messages);

// The request as the estimate serialises it: an image block without its data (its cost is
// added by its pixels, image_block_tokens, four bytes a token).
nlohmann::json request_estimate_json(const ProviderRequest& request);
// One message's part of the estimate in bytes: its object written compactly, images without
// their data, plus four bytes for each token its images cost.
std::uint64_t message_estimate_bytes(const Message& message);
// The length of `j` written compactly (no spaces, UTF-8 kept, invalid sequences replaced), counted
// without writing the text where it can be.
std::uint64_t compact_json_size(const nlohmann::json& j);
// O + (ceil(B/4) + R) + 512, saturating.
std::uint64_t request_admission_tokens(const ProviderRequest& request);
std::uint64_t request_output_reserve(const ProviderRequest& request);
// The tool-reference term of the estimate: each tool-reference part of a tool result is charged
// the token estimate of the request's tool definition it names (0 for a name it does not offer).
std::uint64_t tool_reference_tokens(const ProviderRequest& request);

// window >= estimate + 4096 (saturating).
bool estimate_fits_with_headroom(std::uint64_t estimate, std::uint64_t window);
bool request_fits_with_headroom(std::uint64_t window, const ProviderRequest& request);
// estimate <= window: the governance check.
bool request_fits_context(std::uint64_t window, const ProviderRequest& request);
// The same, failing with the context_exhausted text.
std::expected<void, AgentError> admit_request(std::uint64_t window, const ProviderRequest& request);

// ---- degrade levels --------------------------------------------------------------------------

using DegradeLevel = std::uint8_t;
inline constexpr DegradeLevel kMaxDegradeLevel = 7;
std::string_view degrade_level_name(DegradeLevel level);

struct RequestAttachments {
  std::optional<Message> skill_listing_full;
  std::optional<Message> skill_listing_compact;
  std::optional<Message> ephemeral_context;
  std::optional<Message> opening_text;  // offered only on the drive's first request
};
struct SelectedAttachments {
  const Message* skill_listing = nullptr;
  const Message* ephemeral_context = nullptr;
  const Message* opening_text = nullptr;
};
SelectedAttachments request_segments_select(const RequestAttachments& set, DegradeLevel level);

// max(3000, window * 4 / 100), with the overflow rule.
std::uint64_t skill_listing_full_budget(std::uint64_t window);

// ---- sizes -----------------------------------------------------------------------------------

std::size_t tool_result_text_len(const provider::ToolResultContent& content);
bool text_longer_than(const provider::ToolResultContent& content, std::size_t n);
std::string truncate_chars(std::string_view text, std::size_t n);
std::vector<Message> messages_to_vec(std::span<const Message> messages);

// ---- clamping --------------------------------------------------------------------------------

// The clamped-output archive of a session log: its side folder's "blobs".
fs::path blobs_dir_path(const fs::path& session_log);
// "<id>.txt" there; none for ids with characters other than ASCII letters, digits, '-', '_'.
std::optional<fs::path> blob_path_for_id(const fs::path& session_log, std::string_view tool_use_id);
bool archive_clamped_tool_output(const fs::path& session_log, std::string_view tool_use_id, std::string_view text);

struct ToolOutcome {
  std::string call_id;
  provider::ToolResultContent content;
  bool is_error = false;
};

struct FollowupAdmission {
  ProviderRequest request;
  DegradeLevel level = 0;
  std::vector<ToolOutcome> outcomes;  // as sent (clamped when clamping ran)
  bool clamped = false;
};

struct FollowupHooks {
  // Builds the follow-up request at a level: the outcomes, cut to `budget` when `truncate`.
  std::function<ProviderRequest(std::span<const ToolOutcome>, bool truncate, std::size_t budget, DegradeLevel)> build;
  std::function<bool(const ProviderRequest&)> fits;                         // usually request_fits_with_headroom
  std::function<bool(std::string_view id, std::string_view text)> archive;  // may be empty
  bool level_stepping = true;
};

// The calling order of a tool follow-up: level stepping, then clamping with the binary search.
std::expected<FollowupAdmission, AgentError> admit_tool_followup(std::span<const ToolOutcome> outcomes,
                                                                 DegradeLevel start_level, const FollowupHooks& hooks);

// The user message carrying one batch of results (provider::tool_results_message), from owned outcomes.
Message tool_results_message_of(std::span<const ToolOutcome> outcomes, bool truncate, std::size_t budget);

// ---- turn_request record ---------------------------------------------------------------------

nlohmann::json request_summary_json(const ProviderRequest& request, bool gov_engaged, DegradeLevel level);

}  // namespace tevra::prompt
