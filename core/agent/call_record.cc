#include "core/agent/call_record.h"

#include <algorithm>
#include <array>
#include <span>

#include "core/base/siphash.h"
#include "core/base/strings.h"
#include "core/json/json_text.h"
#include "core/json/nlohmann_text.h"

namespace tevra::agent {

CallRecord::CallRecord(std::string id_, std::string name_, std::string raw)
    : id(std::move(id_)), name(std::move(name_)), raw_input(std::move(raw)) {
  // The strict reading decides whether the call has an input at all; the value itself is built
  // once, no deeper than any reader of the call may walk.
  nlohmann::json value = json::parse_nlohmann_or_discarded(raw_input);
  if (auto checked = json::parse_json_text(raw_input); !checked) {
    input = std::unexpected(checked.error().to_string());
  } else if (!value.is_discarded()) {
    input = value;
  } else {
    nlohmann::json deep = nlohmann::json::parse(raw_input, nullptr, false);
    if (deep.is_discarded()) {
      input = std::unexpected(std::string("invalid JSON"));
    } else {
      input = std::move(deep);
    }
  }
  if (raw_input.empty()) {
    history_input_ = nlohmann::json::object();
    result_input_ = nlohmann::json::object();
  } else if (value.is_discarded()) {
    history_input_ = nlohmann::json::object();
  } else {
    history_input_ = value;
    result_input_ = std::move(value);
  }
  args_hash_ = input ? tool_args_hash(*input) : stable_str_hash(raw_input);
}

const nlohmann::json* CallRecord::preview_input() const {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (raw_input.empty()) return &kEmpty;
  return input ? &*input : nullptr;
}

void finished_record_set_elapsed(FinishedRecord& rec, MonoTime start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) elapsed = {};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  rec.elapsed_ms = static_cast<std::uint64_t>(ns / 1000000);
  rec.elapsed_sub_ms_nanos = static_cast<std::uint64_t>(ns % 1000000);
}

std::string tool_error_kind(const AgentError& error) {
  switch (error.kind) {
    case AgentError::Kind::kProvider: return "provider";
    case AgentError::Kind::kTool:
      return base::ascii_lowercase(error.message).find("timeout") != std::string::npos ? "timeout" : "tool";
    case AgentError::Kind::kContextExhausted: return "other";
    case AgentError::Kind::kCancelled: return "cancelled";
    case AgentError::Kind::kIo: return "io";
  }
  return "other";
}

std::uint64_t stable_str_hash(std::string_view text) {
  base::SipHasher13 h;
  std::array<std::uint8_t, 8> len{};
  std::uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.write(std::span<const std::uint8_t>(len));
  h.write(text);
  return h.finish();
}

namespace {
void append_canonical(std::string& out, const nlohmann::json& v) {
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      append_canonical(out, item);
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v.items()) {  // nlohmann's object keeps keys in byte order
      if (!first) out += ',';
      first = false;
      out += nlohmann::json(key).dump(-1, ' ', false, kReplace);
      out += ':';
      append_canonical(out, value);
    }
    out += '}';
  } else {
    out += v.dump(-1, ' ', false, kReplace);
  }
}
}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::uint64_t tool_args_hash(const nlohmann::json& input) { return stable_str_hash(canonical_json(input)); }

}  // namespace tevra::agent
