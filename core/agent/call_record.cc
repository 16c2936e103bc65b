#include "core/agent/call_record.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/siphash.h"
#include "core/base/strings.h"
#include "core/json/json_text.h"
#include "core/json/nlohmann_text.h"

namespace tevra::agent {

CallRecord::CallRecord(std::string id_, std::string name_, std::string raw)
    : id(std::move(id_)), name(std::move(name_)), raw_input(std::move(raw)) {
  // The strict reading decides whether the call has an input at all; the value itself is built
  // once, no deeper than any reader of the call may walk.
  empty_text_ = raw_input.empty();
  nlohmann::json value = json::parse_nlohmann_or_discarded(raw_input);
  // The strict reading only checks the text: the members of the value read above are skimmed,
  // not built a second time (a large input would otherwise be held twice while it is read).
  std::vector<std::string> names;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) names.push_back(key);
  }
  const std::vector<std::string_view> skim(names.begin(), names.end());
  if (auto checked = json::parse_json_text_skimming(raw_input, json::Family::kJsonText, skim); !checked) {
    input = std::unexpected(checked.error().to_string());
    if (!empty_text_) value_ = std::move(value);
  } else if (!value.is_discarded()) {
    input = std::move(value);
    value_is_input_ = true;
  } else {
    nlohmann::json deep = nlohmann::json::parse(raw_input, nullptr, false);
    if (deep.is_discarded()) {
      input = std::unexpected(std::string("invalid JSON"));
    } else {
      input = std::move(deep);
    }
  }
  args_hash_ = input ? tool_args_hash(*input) : stable_str_hash(raw_input);
  // Once a value stands for the text, the text is not kept beside it.
  if (input) std::string().swap(raw_input);
}

const nlohmann::json& CallRecord::history_input() const {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (empty_text_) return kEmpty;
  if (value_is_input_) return *input;
  return value_.is_discarded() ? kEmpty : value_;
}

const nlohmann::json& CallRecord::result_input() const {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  static const nlohmann::json kNone;
  if (empty_text_) return kEmpty;
  if (value_is_input_) return *input;
  return value_.is_discarded() ? kNone : value_;
}

const nlohmann::json* CallRecord::preview_input() const {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (empty_text_) return &kEmpty;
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
