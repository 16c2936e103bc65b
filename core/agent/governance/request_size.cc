/*
 * Computes a request's admission tokens while serialising only messages it has not measured
 * before. Everything but the messages is copied into a frame and sized as JSON; each message's
 * size then comes from the cache, looked up by a fingerprint of its content. The byte total is
 * turned into tokens, and the tool reference surcharge, output reserve and framing reserve are
 * added. Sums saturate, so a huge request stays huge instead of wrapping round to a small figure.
 */
#include "core/agent/governance/request_size.h"

#include <functional>
#include <limits>
#include <map>
#include <string_view>

#include "core/base/saturating.h"
#include "core/prompt/admission.h"
#include "core/provider/conversation_ops.h"

namespace tevra::agent::governance {

namespace pb = provider::block;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Rounds up without the overflow that (b + 3) / 4 would meet near kMax: 8 gives 2, 9 gives 2 + 1 =
// 3.
std::uint64_t ceil_div4(std::uint64_t b) { return b / 4 + (b % 4 != 0); }

std::string dump_compact(const nlohmann::json& j) {
  // The replace handler substitutes invalid UTF-8; the default handler would throw in the middle
  // of a fingerprint.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A running fingerprint: every piece is fed with its length, so boundaries count.
struct Fingerprint {
  std::uint64_t h = 0x243F6A8885A308D3ull;
  std::uint64_t length = 0;
  void add(std::string_view s) {
    const std::uint64_t n = s.size();
    h = mix(h ^ n);
    h = mix(h ^ std::hash<std::string_view>{}(s));
    // The extra one counts the piece itself, so an empty string still moves the length.
    length += n + 1;
  }
  void add_tag(std::uint64_t t) {
    h = mix(h ^ (t + 0x51));
    length += 1;
  }
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
  }
};

}  // namespace

std::uint64_t MessageSizeCache::message_bytes(const provider::Message& m) {
  // Whatever can change a message's size must be fed in here, or two messages of different sizes
  // would share one entry.
  Fingerprint f;
  f.add_tag(static_cast<std::uint64_t>(m.role));
  f.add_tag(static_cast<std::uint64_t>(m.origin));
  for (const auto& b : m.content) {
    // Text and RedactedThinking both feed a single string; this tag alone keeps them apart.
    f.add_tag(100 + b.index());
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, pb::Text>) {
            f.add(x.text);
          } else if constexpr (std::is_same_v<T, pb::Thinking>) {
            f.add(x.thinking);
            // Tells a missing signature from an empty one.
            f.add_tag(x.signature.has_value());
            if (x.signature) f.add(*x.signature);
          } else if constexpr (std::is_same_v<T, pb::RedactedThinking>) {
            f.add(x.data);
          } else if constexpr (std::is_same_v<T, pb::ToolUse>) {
            f.add(x.id);
            f.add(x.name);
            f.add(dump_compact(x.input));
          } else if constexpr (std::is_same_v<T, pb::ToolResult>) {
            f.add(x.tool_use_id);
            f.add_tag(x.is_error);
            if (auto* s = std::get_if<std::string>(&x.content)) {
              // Tags 0, 1 and 2 separate a plain string from a list part with the same text.
              f.add_tag(0);
              f.add(*s);
            } else {
              for (const auto& p : std::get<std::vector<provider::ToolResultPart>>(x.content)) {
                if (auto* t = std::get_if<provider::ToolResultTextPart>(&p)) {
                  f.add_tag(1);
                  f.add(t->text);
                } else {
                  f.add_tag(2);
                  f.add(std::get<provider::ToolReferencePart>(p).tool_name);
                }
              }
            }
          } else {
            // Takes every remaining block type; one without these two members fails to compile
            // here.
            f.add(x.media_type);
            f.add(x.data);
          }
        },
        b);
  }
  const Key key{f.h, f.length};
  if (auto it = sizes_.find(key); it != sizes_.end()) return it->second;
  const std::uint64_t bytes = prompt::message_estimate_bytes(m);
  // Folded variants of old messages pile up over a long session; start over now and then.
  if (sizes_.size() >= kMaxEntries) sizes_.clear();
  // Clearing comes before the insert, so the map never exceeds kMaxEntries.
  sizes_.emplace(key, bytes);
  return bytes;
}

std::uint64_t cached_request_admission_tokens(const provider::ProviderRequest& request, MessageSizeCache& cache) {
  // A field that starts to count in the estimate JSON must be copied here too, or the result
  // drifts from the plain estimate.
  provider::ProviderRequest frame;
  frame.model = request.model;
  frame.system_segments = request.system_segments;
  frame.tools = request.tools;
  frame.system_text = request.system_text;
  frame.max_tokens = request.max_tokens;
  frame.reasoning_effort = request.reasoning_effort;
  std::uint64_t bytes = 0;
  try {
    bytes = prompt::compact_json_size(prompt::request_estimate_json(frame));
  } catch (...) {
    // A frame that cannot be sized counts as the maximum, which still leaves 2^62 tokens after the
    // division.
    bytes = kMax;
  }
  // "[]" becomes "[m1,m2,...]": the message bytes plus one comma between each pair.
  for (const auto& m : request.messages) bytes = base::saturating_add(bytes, cache.message_bytes(m));
  // The guard keeps 0 - 1 from wrapping on an empty list.
  if (request.messages.size() > 1) bytes = base::saturating_add(bytes, request.messages.size() - 1);
  // Already in tokens, so it joins after the division by four.
  const std::uint64_t surcharge = prompt::tool_reference_tokens(request);
  const std::uint64_t body = base::saturating_add(ceil_div4(bytes), surcharge);
  return base::saturating_add(base::saturating_add(prompt::request_output_reserve(request), body),
                              prompt::kFramingReserve);
}

}  // namespace tevra::agent::governance
