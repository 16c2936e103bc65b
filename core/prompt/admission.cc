/*
 * Estimates how many tokens a request takes, decides whether it fits the context window, and
 * shrinks tool results when a follow-up does not. The estimate is a quarter of the request's
 * compact JSON length, with images counted by their pixels, plus reserves and the cost of
 * referenced tools. Lengths are added up without writing most of the text, so the size functions
 * must agree with the JSON builders. admit_tool_followup first raises the degrade level, then
 * searches for the largest cut that fits, and can have the full texts archived beside the session
 * log.
 */
#include "core/prompt/admission.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/base/base64.h"
#include "core/base/saturating.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/permissions/part_costs.h"
#include "core/platform/system.h"
#include "core/prompt/attachments.h"
#include "core/session/lines.h"
#include "core/session/record.h"
#include "core/session/writer.h"

namespace tevra::prompt {

namespace pb = provider::block;
using provider::ContentBlock;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

const std::string_view kArchiveReadme =
    "This directory stores the full originals of tool outputs that were clamped (truncated) before entering the "
    "model context and the session jsonl. Files are named <tool_use_id>.txt and are recovered on demand via the "
    "agent's expand_output tool (id=\"tool:<tool_use_id>\"). Safe to delete together with the sibling "
    "<session-id>.jsonl when the session is no longer needed.\n";

namespace {

// Rounds up without the overflow that (b + 3) / 4 has near the maximum: 8 gives 2, 9 gives 2 + 1 =
// 3.
std::uint64_t ceil_div4(std::uint64_t b) { return b / 4 + (b % 4 != 0); }

// Invalid UTF-8 is replaced, not thrown on. string_json_size falls back to this writer so that
// both count such text alike.
std::string dump_compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json effort_json(provider::EffortOverride e) {
  switch (e) {
    case provider::EffortOverride::kInherit: return "inherit";
    case provider::EffortOverride::kOff: return "off";
    default: return nlohmann::json{{"force", std::string(provider::to_string(e))}};
  }
}

std::string_view origin_word(provider::MessageOrigin o) {
  switch (o) {
    case provider::MessageOrigin::kUserInput: return "user_input";
    case provider::MessageOrigin::kSynthetic: return "synthetic";
    case provider::MessageOrigin::kHookFeedback: return "hook_feedback";
  }
  return "user_input";
}

// tool_json_size adds up the length of this object by hand, so a member added or renamed here must
// be changed there too.
nlohmann::json tool_json(const provider::ToolSpec& t) {
  nlohmann::json j{{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}};
  if (t.read_only_hint) j["read_only_hint"] = *t.read_only_hint;
  return j;
}

// Per byte, how many bytes its escape adds (1 for \", \\, \b, \f, \n, \r, \t; 5 for the other
// control characters written \u00XX), with kNotAscii set on bytes outside ASCII.
constexpr std::uint8_t kNotAscii = 0x80;
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 5;
  for (const char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) t[static_cast<unsigned char>(c)] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kNotAscii;
  return t;
}();

// The written length of a JSON string with its quotes. UTF-8 is written as it stands; text that
// is not valid UTF-8 is written alone, so that every invalid sequence counts as the writer
// replaces it.
std::uint64_t string_json_size(std::string_view s) {
  std::uint64_t extra = 0;
  std::uint8_t seen = 0;
  for (const char c : s) {
    const std::uint8_t e = kEscapeExtra[static_cast<unsigned char>(c)];
    // The low seven bits are the extra bytes; the high bit only gathers in seen, so the UTF-8
    // check runs at most once, and not at all for pure ASCII.
    extra += e & 0x7F;
    seen |= e;
  }
  if ((seen & kNotAscii) != 0 && !base::utf8_is_valid(s)) return dump_compact(nlohmann::json(std::string(s))).size();
  // For the three characters a"b this is 2 + 3 + 1 = 6, the length of "a\"b" with its quotes.
  return 2 + s.size() + extra;
}

// Starts at 1 so that 0 has one digit; 1234 is divided three times and gives 4.
std::uint64_t decimal_digits(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// The length of dump_compact(tool_json(t)), without copying the schema.
std::uint64_t tool_json_size(const provider::ToolSpec& t) {
  // {"description":…,"input_schema":…,"name":…} and ,"read_only_hint":… when it is set.
  std::uint64_t n = 2 + 2 + std::string_view(R"("description":"input_schema":"name":)").size();
  // The fixed part is 40: two braces, two commas and 36 bytes of keys and colons. Name "b",
  // description "a" and schema {} add 3 + 3 + 2, which makes 48.
  n += string_json_size(t.description) + compact_json_size(t.input_schema) + string_json_size(t.name);
  if (t.read_only_hint) n += std::string_view(R"(,"read_only_hint":)").size() + (*t.read_only_hint ? 4 : 5);
  return n;
}

// Writes the whole file, readable by the owner only (tool outputs can hold private text).
// Returns the error text, empty on success.
std::string write_private_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("{}: {}", path.native(), std::strerror(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done, and a call interrupted
  // by a signal is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = fmt::format("{}: {}", path.native(), std::strerror(errno));
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fmt::format("{}: {}", path.native(), std::strerror(errno));
  return {};
}

}  // namespace

// Walks the value as dump_compact would write it and adds up the lengths. For {"a":[1,true]} the
// array is 2 brackets + 1 comma + 1 + 4 = 8, and the object is 2 braces + 3 for the key + 1 colon
// + 8 = 14.
std::uint64_t compact_json_size(const nlohmann::json& j) {
  using V = nlohmann::json::value_t;
  switch (j.type()) {
    case V::null: return 4;
    case V::boolean: return j.get<bool>() ? 4 : 5;
    case V::number_unsigned: return decimal_digits(j.get<std::uint64_t>());
    case V::number_integer: {
      const auto v = j.get<std::int64_t>();
      // Negated as unsigned, because the smallest int64 has no positive counterpart:
      // -9223372036854775808 gives 1 + 19 = 20.
      return v < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(v))
                   : decimal_digits(static_cast<std::uint64_t>(v));
    }
    case V::string: return string_json_size(j.get_ref<const std::string&>());
    case V::array: {
      std::uint64_t n = 2 + (j.empty() ? 0 : j.size() - 1);
      for (const auto& v : j) n = base::saturating_add(n, compact_json_size(v));
      return n;
    }
    case V::object: {
      std::uint64_t n = 2 + (j.empty() ? 0 : j.size() - 1);
      for (const auto& [key, v] : j.items())
        n = base::saturating_add(n, base::saturating_add(string_json_size(key) + 1, compact_json_size(v)));
      return n;
    }
    default: return dump_compact(j).size();  // floats, binary values
  }
}

// Scales the longer side down to 1568, keeping the proportions, and counts one token per 750
// pixels, rounded up. 3136 by 750 becomes 1568 by 375, which is 588000 pixels or 784 tokens before
// the clamp.
std::uint64_t image_tokens(std::uint32_t width, std::uint32_t height) {
  constexpr double kLongestSide = 1568;
  double w = width;
  double h = height;
  // A side of zero says nothing about the real size, so the image counts as the largest.
  if (w <= 0 || h <= 0) return kImageMostTokens;
  const double longest = std::max(w, h);
  if (longest > kLongestSide) {
    w = w * kLongestSide / longest;
    h = h * kLongestSide / longest;
  }
  const auto tokens = static_cast<std::uint64_t>(std::ceil(w * h / 750.0));
  return std::clamp<std::uint64_t>(tokens, 1, kImageMostTokens);
}

std::uint64_t image_block_tokens(const pb::Image& image) {
  // The header is near the front: a PNG's or GIF's in the first bytes, a JPEG's frame header after
  // its metadata segments. Only that much of the base64 text is decoded.
  for (const std::size_t chars : {std::size_t{64}, std::size_t{349528}}) {
    // Base64 turns 4 characters into 3 bytes, so the piece is cut to a multiple of four. The first
    // try decodes up to 48 bytes, the second up to 262146.
    const std::size_t take = std::min(image.data.size(), chars) / 4 * 4;
    auto bytes = base::base64_decode(std::string_view(image.data).substr(0, take));
    if (!bytes) break;
    if (auto dims = image_dimensions(*bytes, image.media_type)) return image_tokens(dims->first, dims->second);
    // The whole text has been tried already; a second round would decode the same bytes.
    if (take == image.data.size() / 4 * 4) break;
  }
  return kImageMostTokens;
}

// A rougher count than request_admission_tokens: it takes the content's bytes without the JSON
// around them, and adds no tools, system text or reserves.
std::uint64_t messages_token_estimate(std::span<const Message> messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    std::uint64_t sum = 0;
    for (const auto& b : m.content) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, pb::Text>) {
              sum += x.text.size();
            } else if constexpr (std::is_same_v<T, pb::Thinking>) {
              sum += x.thinking.size() + (x.signature ? x.signature->size() : 0);
            } else if constexpr (std::is_same_v<T, pb::RedactedThinking>) {
              sum += x.data.size();
            } else if constexpr (std::is_same_v<T, pb::ToolUse>) {
              sum += x.id.size() + x.name.size() + compact_json_size(x.input);
            } else if constexpr (std::is_same_v<T, pb::ToolResult>) {
              sum += x.tool_use_id.size() + provider::tool_result_content_text_len(x.content);
            } else {
              // The sum is in bytes and is divided by four below, so an image's tokens enter it
              // times four. This branch takes the one remaining block type; a new type needs a
              // branch of its own.
              sum = base::saturating_add(sum, 4 * image_block_tokens(x));
            }
          },
          b);
    }
    // Rounded up per message and at least 1, so even a message without content counts.
    total = base::saturating_add(total, std::max<std::uint64_t>(1, ceil_div4(sum)));
  }
  return total;
}

namespace {

nlohmann::json message_estimate_json(const Message& m) {
  nlohmann::json content = nlohmann::json::array();
  for (const auto& b : m.content) {
    if (const auto* image = std::get_if<pb::Image>(&b)) {
      // Its base64 text is not what the service counts: image_block_tokens is added instead.
      content.push_back(provider::content_block_to_json(ContentBlock{pb::Image{image->media_type, {}}}));
    } else {
      content.push_back(provider::content_block_to_json(b));
    }
  }
  return {{"role", provider::role_word(m.role)}, {"content", std::move(content)}, {"origin", origin_word(m.origin)}};
}

// The estimate's object with an empty message list, or with every message when `messages`; with
// an empty tool list unless `tools`.
nlohmann::json estimate_json(const ProviderRequest& r, bool messages, bool tools_too = true) {
  // With both flags off this is the frame that estimate_json_bytes starts from. Members placed
  // here are therefore measured without further change, whereas the lists are measured element by
  // element.
  nlohmann::json j = nlohmann::json::object();
  j["model"] = r.model;
  // Segments take the place of system_text, which is not written when there are any.
  if (!r.system_segments.empty()) {
    nlohmann::json segs = nlohmann::json::array();
    for (const auto& s : r.system_segments) {
      segs.push_back({{"label", s.label},
                      {"content", s.content},
                      {"cache_scope", s.cache_scope == provider::CacheScope::kGlobal ? "global" : "session"}});
    }
    j["system"] = std::move(segs);
  } else {
    j["system"] = r.system_text.value_or("");
  }
  nlohmann::json msgs = nlohmann::json::array();
  if (messages) {
    for (const auto& m : r.messages) msgs.push_back(message_estimate_json(m));
  }
  j["messages"] = std::move(msgs);
  nlohmann::json tools = nlohmann::json::array();
  if (tools_too) {
    for (const auto& t : r.tools) tools.push_back(tool_json(t));
  }
  j["tools"] = std::move(tools);
  j["max_tokens"] = r.max_tokens;
  j["reasoning_effort"] = effort_json(r.reasoning_effort);
  return j;
}

std::uint64_t message_image_bytes(const Message& m) {
  std::uint64_t bytes = 0;
  for (const auto& b : m.content) {
    if (const auto* image = std::get_if<pb::Image>(&b)) {
      bytes = base::saturating_add(bytes, 4 * image_block_tokens(*image));
    }
  }
  return bytes;
}

// The text length of the messages; nullopt when one cannot be written.
std::optional<std::uint64_t> messages_json_bytes(std::span<const Message> messages) {
  std::uint64_t bytes = 0;
  // This runs inside run_pieces, so a failure is handed back as nullopt and estimate_json_bytes
  // throws again once the pieces are done.
  try {
    for (const auto& m : messages) bytes = base::saturating_add(bytes, message_estimate_bytes(m));
  } catch (...) {
    return std::nullopt;
  }
  return bytes;
}

// A history this long is measured on several threads; the sum does not depend on the order.
constexpr std::size_t kMessagesPerPiece = 1024;

// The length of dump_compact(request_estimate_json(r)) without building it whole: the text is
// the frame's with "[]" for the messages and the tools, plus each message's and tool's text and
// the commas between them. A long history is measured one message at a time. Throws as the whole
// text would.
std::uint64_t estimate_json_bytes(const ProviderRequest& r) {
  // The frame already holds the brackets of both empty lists, so only elements and commas are
  // missing: three tools add their own lengths and two commas.
  std::uint64_t bytes = compact_json_size(estimate_json(r, false, false));
  for (const auto& t : r.tools) bytes = base::saturating_add(bytes, tool_json_size(t));
  if (r.tools.size() > 1) bytes = base::saturating_add(bytes, r.tools.size() - 1);
  const std::span<const Message> messages(r.messages);
  // One piece for each started 1024 messages, held down by the processors and by 8: 3000 messages
  // make 3000 / 1024 + 1 = 3 pieces where three processors are usable.
  const std::size_t pieces = std::min<std::size_t>(
      {messages.size() / kMessagesPerPiece + 1, platform::usable_cpus(), 8});
  std::vector<std::optional<std::uint64_t>> sums(pieces);
  session::run_pieces(pieces, [&](std::size_t i) {
    // Each piece ends where the next begins, so every message is counted once. With 3000 messages
    // in 3 pieces, piece 1 runs from 1000 up to, not including, 2000.
    const std::size_t from = messages.size() * i / pieces;
    const std::size_t to = messages.size() * (i + 1) / pieces;
    // Each piece writes its own slot, so the threads need no lock.
    sums[i] = messages_json_bytes(messages.subspan(from, to - from));
  });
  for (const auto& sum : sums) {
    if (!sum) throw std::runtime_error("message cannot be written as JSON");
    bytes = base::saturating_add(bytes, *sum);
  }
  if (messages.size() > 1) bytes = base::saturating_add(bytes, messages.size() - 1);
  return bytes;
}

}  // namespace

nlohmann::json request_estimate_json(const ProviderRequest& r) { return estimate_json(r, true); }

// The image share is added as four bytes per token, which the later division by four turns back:
// 784 tokens enter as 3136 bytes.
std::uint64_t message_estimate_bytes(const Message& m) {
  return base::saturating_add(compact_json_size(message_estimate_json(m)), message_image_bytes(m));
}

std::uint64_t request_output_reserve(const ProviderRequest& r) {
  // A max_tokens of 0 means that no limit was given, so the default is reserved.
  return r.max_tokens != 0 ? r.max_tokens : kDefaultOutputReserve;
}

// Extra tokens for tools that tool results refer to by name. Each tool costs a quarter of its JSON
// length, and count_tool_result_parts carries the running total from message to message. The two
// lambdas give it access to the blocks: parts_of is null for other blocks and for results held as
// plain text.
std::uint64_t tool_reference_tokens(const ProviderRequest& r) {
  auto parts_of = [](const provider::ContentBlock& b) -> const std::vector<provider::ToolResultPart>* {
    const auto* res = std::get_if<pb::ToolResult>(&b);
    return res == nullptr ? nullptr : std::get_if<std::vector<provider::ToolResultPart>>(&res->content);
  };
  auto ref_name = [](const provider::ToolResultPart& p) -> std::optional<std::string_view> {
    if (const auto* ref = std::get_if<provider::ToolReferencePart>(&p)) return std::string_view(ref->tool_name);
    return std::nullopt;
  };
  // Each tool's size is measured only when some result references a tool.
  const bool referenced = std::any_of(r.messages.begin(), r.messages.end(), [&](const Message& m) {
    return std::any_of(m.content.begin(), m.content.end(), [&](const provider::ContentBlock& b) {
      const auto* parts = parts_of(b);
      return parts != nullptr &&
             std::any_of(parts->begin(), parts->end(), [&](const auto& p) { return ref_name(p).has_value(); });
    });
  });
  if (!referenced) return 0;
  permissions::ToolCostMap costs;
  // Of two tools with the same name, the later one sets the cost.
  for (const auto& t : r.tools) costs.insert_or_assign(t.name, ceil_div4(tool_json_size(t)));
  std::uint64_t total = 0;
  for (const auto& m : r.messages)
    total = permissions::count_tool_result_parts(costs, total, m.content, parts_of, ref_name);
  return total;
}

std::uint64_t request_admission_tokens(const ProviderRequest& r) {
  // A request that cannot be measured counts as the maximum, so its estimate is at least 2^62
  // tokens and it is refused instead of let through.
  std::uint64_t bytes = kMaxU64;
  try {
    bytes = estimate_json_bytes(r);
  } catch (...) {
    bytes = kMaxU64;
  }
  // Added to the estimate although the tools' own JSON is in it already: the surcharge stands for
  // the references in the results.
  const std::uint64_t surcharge = tool_reference_tokens(r);
  return base::saturating_add(
      base::saturating_add(request_output_reserve(r), base::saturating_add(ceil_div4(bytes), surcharge)),
      kFramingReserve);
}

bool estimate_fits_with_headroom(std::uint64_t estimate, std::uint64_t window) {
  // The headroom is added to the estimate, not taken from the window, because a window smaller
  // than the headroom would wrap around to a huge number.
  return window >= base::saturating_add(estimate, kAdmissionHeadroom);
}

bool request_fits_with_headroom(std::uint64_t window, const ProviderRequest& request) {
  return estimate_fits_with_headroom(request_admission_tokens(request), window);
}

bool request_fits_context(std::uint64_t window, const ProviderRequest& request) {
  // No headroom here: an estimate equal to the window still fits.
  return request_admission_tokens(request) <= window;
}

std::expected<void, AgentError> admit_request(std::uint64_t window, const ProviderRequest& request) {
  // The same test as request_fits_context, but the number is kept for the message.
  const std::uint64_t n = request_admission_tokens(request);
  if (n <= window) return {};
  AgentError e;
  e.kind = AgentError::Kind::kContextExhausted;
  e.exhausted = AgentError::ExhaustedKind::kRequestAdmission;
  e.message = fmt::format(
      "context_exhausted: request admission requires {} tokens (serialized-bytes/4 estimate, output_reserve={}, "
      "framing_reserve={}), context window is {}",
      n, request_output_reserve(request), kFramingReserve, window);
  return std::unexpected(std::move(e));
}

std::string_view degrade_level_name(DegradeLevel level) {
  // Indexed by level, so the order of the names is part of their meaning.
  static constexpr std::string_view kNames[] = {"none",        "p6_skill_names", "p6_transient_drop", "p5_summary",
                                                "p4_evidence", "p3_state",       "p2_contract",       "p1_intent"};
  // A level above 7 gets the last name and does not read past the array.
  return kNames[std::min<DegradeLevel>(level, 7)];
}

SelectedAttachments request_segments_select(const RequestAttachments& set, DegradeLevel level) {
  // The result only points into set, which must outlive it. Level 0 takes the full skill listing
  // and level 1 the compact one, or the full one if there is no compact; from level 2 the listing
  // and the ephemeral context are gone, and from level 5 the opening text as well.
  SelectedAttachments s;
  if (level == 0) {
    s.skill_listing = set.skill_listing_full ? &*set.skill_listing_full : nullptr;
  } else if (level == 1) {
    s.skill_listing = set.skill_listing_compact ? &*set.skill_listing_compact
                      : set.skill_listing_full  ? &*set.skill_listing_full
                                                : nullptr;
  }
  if (level <= 1) s.ephemeral_context = set.ephemeral_context ? &*set.ephemeral_context : nullptr;
  if (level <= 4) s.opening_text = set.opening_text ? &*set.opening_text : nullptr;
  return s;
}

std::uint64_t skill_listing_full_budget(std::uint64_t window) {
  // Four percent of the window, dividing first where the product would overflow. A window of
  // 200000 gives 8000; below 75000 the floor of 3000 holds.
  std::uint64_t scaled = window > kMaxU64 / 4 ? kMaxU64 / 100 : window * 4 / 100;
  return std::max<std::uint64_t>(3000, scaled);
}

std::size_t tool_result_text_len(const provider::ToolResultContent& content) {
  return provider::tool_result_content_text_len(content);
}

// Compares strictly, so a text of exactly n bytes is not longer. In a list of parts only the text
// parts count.
bool text_longer_than(const provider::ToolResultContent& content, std::size_t n) {
  if (auto* s = std::get_if<std::string>(&content)) return s->size() > n;
  std::size_t total = 0;
  for (const auto& p : std::get<std::vector<provider::ToolResultPart>>(content)) {
    if (auto* t = std::get_if<provider::ToolResultTextPart>(&p)) total += t->text.size();
  }
  return total > n;
}

std::string truncate_chars(std::string_view text, std::size_t n) { return std::string(base::utf8_cut(text, n)); }

std::vector<Message> messages_to_vec(std::span<const Message> messages) {
  return std::vector<Message>(messages.begin(), messages.end());
}

// ---- archive ---------------------------------------------------------------------------------

fs::path blobs_dir_path(const fs::path& session_log) {
  fs::path parent = session_log.parent_path();
  // A log path without a folder has an empty parent; "." keeps the result relative to the current
  // folder. "/s/abc.jsonl" gives "/s/abc/blobs".
  if (parent.empty()) parent = ".";
  return parent / session_log.stem() / "blobs";
}

std::optional<fs::path> blob_path_for_id(const fs::path& session_log, std::string_view id) {
  if (id.empty()) return std::nullopt;
  // The id becomes a file name, so only letters, digits, '-' and '_' pass. Without dots and
  // separators it cannot name a place outside the blobs folder.
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return blobs_dir_path(session_log) / (std::string(id) + ".txt");
}

// True means that a file for this id is in the blobs folder, which the caller may then point to.
// Every refusal or failure gives false, and the output can still be cut without a copy.
bool archive_clamped_tool_output(const fs::path& session_log, std::string_view id, std::string_view text) {
  if (session_log.stem() == "disabled-session" || session_log.filename() == "disabled-session") return false;
  auto blob = blob_path_for_id(session_log, id);
  if (!blob) {
    TEVRA_WARN(log::targets::kCoreSession, "ingress blob: refusing to archive under a non-conforming tool_use_id",
               log::str("tool_use_id", id));
    return false;
  }
  std::error_code ec;
  // An id is archived once: an existing file is kept without comparing the text, and it counts as
  // done even when the cap has been reached.
  if (fs::exists(*blob, ec)) return true;
  const fs::path dir = blob->parent_path();
  std::uint64_t used = 0;
  {
    // On the first archive the folder does not exist yet; the error leaves used at 0 and the
    // folder is made further down.
    fs::directory_iterator it(dir, ec), end;
    if (!ec) {
      for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        // The status of the entry itself, so a link is skipped and the size of its target does not
        // count towards the cap.
        auto st = it->symlink_status(e2);
        if (e2 || st.type() != fs::file_type::regular) continue;
        auto sz = it->file_size(e2);
        if (!e2) used += sz;
      }
    }
  }
  if (used + text.size() > kArchiveCapBytes) {
    TEVRA_WARN(log::targets::kCoreSession,
               "ingress blob: per-session total cap reached; skipping archive (clamp-only fallback)",
               log::str("tool_use_id", id), log::field("blob_bytes", text.size()),
               log::field("cap_bytes", kArchiveCapBytes));
    return false;
  }
  auto fail = [&](const std::string& err) {
    TEVRA_WARN(log::targets::kCoreSession,
               "ingress blob: archive failed; falling back to clamp-only (no recovery hint)",
               log::str("tool_use_id", id), log::str("error", err));
    return false;
  };
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  const fs::path readme = dir / "README.txt";
  // The result is ignored on purpose: a missing README does not stop the archive.
  if (!fs::exists(readme, ec)) (void)write_private_file(readme, kArchiveReadme);
  // Written under another name and then renamed, because the check above takes any file with the
  // final name as complete. A write cut short must not leave one there.
  const fs::path tmp = dir / (std::string(id) + ".txt.tmp");
  if (auto w = write_private_file(tmp, text); !w.empty()) {
    fs::remove(tmp, ec);
    return fail(w);
  }
  fs::rename(tmp, *blob, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(ec.message());
  }
  return true;
}

// ---- follow-up admission ---------------------------------------------------------------------

Message tool_results_message_of(std::span<const ToolOutcome> outcomes, bool truncate, std::size_t budget) {
  std::vector<provider::ToolOutcomeView> views;
  views.reserve(outcomes.size());
  // The views point at the contents, so the outcomes must stay alive and unmoved until the message
  // is built.
  for (const auto& o : outcomes) views.push_back({o.call_id, &o.content, o.is_error});
  return provider::tool_results_message(views, truncate, budget);
}

// Works in two stages. The first keeps the results whole and raises the degrade level until the
// request fits; the second stays at the level reached and looks for one byte limit, shared by all
// results, that makes it fit. The error is returned only when even the smallest limit is too much.
std::expected<FollowupAdmission, AgentError> admit_tool_followup(std::span<const ToolOutcome> outcomes,
                                                                 DegradeLevel start_level, const FollowupHooks& hooks) {
  DegradeLevel level = start_level;
  while (true) {
    ProviderRequest r = hooks.build(outcomes, false, 0, level);
    if (hooks.fits(r)) {
      if (level > start_level) {
        TEVRA_INFO(log::targets::kGovernanceAdmission, "admission yield outcome",
                   log::str("level", degrade_level_name(level)), log::field("steps", level - start_level));
      }
      return FollowupAdmission{std::move(r), level, {outcomes.begin(), outcomes.end()}, false};
    }
    // Without level stepping, or at the highest level, cutting is all that remains.
    if (!hooks.level_stepping || level >= kMaxDegradeLevel) break;
    ++level;
    TEVRA_INFO(log::targets::kGovernanceAdmission, "admission yield step", log::str("level", degrade_level_name(level)),
               log::field("estimate", request_admission_tokens(r)));
  }
  std::size_t hi = 0;
  for (const auto& o : outcomes) hi = std::max(hi, tool_result_text_len(o.content));
  // hi is the longest result and lo the smallest limit that is tried. A longest result of 5000
  // bytes gives 256, one of 100 gives 100, and results without text give 1.
  std::size_t lo = std::min<std::size_t>(std::max<std::size_t>(hi, 1), 256);
  auto exhausted = [](std::size_t n) {
    AgentError e;
    e.kind = AgentError::Kind::kContextExhausted;
    e.exhausted = AgentError::ExhaustedKind::kToolFollowup;
    e.message = fmt::format("context_exhausted: tool follow-up cannot fit after reducing each result to {} bytes", n);
    return std::unexpected(std::move(e));
  };
  // Tried before the search: if the smallest limit does not fit there is nothing to look for, and
  // if it does, best starts from a limit known to fit.
  if (!hooks.fits(hooks.build(outcomes, true, lo, level))) return exhausted(lo);
  std::size_t best = lo;
  // A binary search for the largest limit that fits; it relies on a smaller limit fitting whenever
  // a larger one does. From 256 and 5000 the first mid is 2628: if it fits, the search goes on
  // from 2629, otherwise up to 2627. Each step builds a whole request, so halving keeps their
  // number small.
  while (hi >= lo) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (hooks.fits(hooks.build(outcomes, true, mid, level))) {
      best = mid;
      lo = mid + 1;
    } else {
      // Keeps the unsigned hi from wrapping below zero.
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  // The real cutting is done once, on a copy and after the search, so the trial requests archive
  // nothing.
  std::vector<ToolOutcome> cut(outcomes.begin(), outcomes.end());
  for (auto& o : cut) {
    if (!text_longer_than(o.content, best)) continue;
    // Archived before the content is cut, while the full text is still there. The id is passed on
    // only when that worked, so no hint points to a file that was not written.
    const bool archived = hooks.archive && hooks.archive(o.call_id, provider::tool_result_content_text(o.content));
    o.content = provider::tool_result_content_truncate(std::move(o.content), best,
                                                       archived ? std::optional<std::string>(o.call_id) : std::nullopt);
  }
  // Built without truncation, as the results in cut are already short.
  ProviderRequest r = hooks.build(cut, false, 0, level);
  return FollowupAdmission{std::move(r), level, std::move(cut), true};
}

// ---- turn_request ----------------------------------------------------------------------------

nlohmann::json request_summary_json(const ProviderRequest& r, bool gov_engaged, DegradeLevel level) {
  std::vector<std::string> names;
  for (const auto& t : r.tools) names.push_back(t.name);
  // Sorted, so that the order in which the tools were registered does not change the summary.
  std::sort(names.begin(), names.end());
  bool snapshot = false;
  for (const auto& m : r.messages) {
    // Only synthetic user messages are searched; the same tag typed by the user does not count as
    // a snapshot.
    if (m.role != provider::Role::kUser || m.origin != provider::MessageOrigin::kSynthetic) continue;
    for (const auto& b : m.content) {
      if (auto* t = std::get_if<pb::Text>(&b); t && t->text.find("<current_request_snapshot>") != std::string::npos) {
        snapshot = true;
      }
    }
  }
  nlohmann::json j = nlohmann::json::object();
  j["degrade_level"] = level;
  j["gov_engaged"] = gov_engaged;
  j["has_current_request_snapshot"] = snapshot;
  j["max_tokens"] = r.max_tokens;
  j["messages_count"] = r.messages.size();
  j["model"] = r.model;
  j["reasoning_effort"] = effort_json(r.reasoning_effort);
  // Holds system_text only; a request made of segments shows up through its segment count.
  j["system"] = r.system_text.value_or("");
  j["system_segment_count"] = r.system_segments.size();
  j["tool_count"] = r.tools.size();
  j["tools"] = names;
  return j;
}

}  // namespace tevra::prompt
