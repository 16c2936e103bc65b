// The expand_output tool: brings back what governance took out of the visible context, a
// finalized goal output's payload, a folded or clamped tool result, or a folded user message,
// paged by characters. Registered for the model only while governance is on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/agent/governance/snapshot_store.h"
#include "core/tools/tool.h"

namespace tevra::agent::governance {

inline constexpr std::uint64_t kExpandDefaultLimit = 30000;

// A content of c characters at offset o, at most l characters, with the range header when cut.
std::string page_content(std::string_view content, std::uint64_t offset, std::uint64_t limit);

// The whole call on its inputs; the error text is the tool's error result.
std::expected<std::string, std::string> expand_output(const OutputStore& store,
                                                      const std::filesystem::path& session_log,
                                                      const nlohmann::json& input);

tools::ToolHandle make_expand_output_tool(std::shared_ptr<const OutputStore> store);

}  // namespace tevra::agent::governance
