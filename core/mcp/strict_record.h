// Records read from JSON that refuse keys they do not name (mcp.json entries, their `oauth`
// object, the install_mcp_server input). The record reader skips unknown keys, so these readers
// loop over the members themselves and report a stranger with the reader's usual wording.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/json/reader.h"

namespace tevra::mcp {

// "unknown field `k`, expected one of `a`, `b`", positioned at the end of the key.
inline json::ReadError unknown_field(const json::Reader& r, const json::Member& m,
                                     std::span<const std::string_view> expected) {
  std::string text = "unknown field `" + m.key + "`, expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(expected[i]) + "`";
  }
  json::Value at;
  at.has_position = m.value.has_position;
  at.begin = m.key_end;
  at.end = m.key_end;
  return r.custom(std::move(text), at);
}

}  // namespace tevra::mcp
