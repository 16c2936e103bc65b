/*
 * Serialises spans into the protobuf wire format by appending bytes to strings. A nested message
 * has its length in front of its content, so messages are built from the inside out: each is
 * encoded into a string of its own, which len_field then copies into the parent.
 * encode_export_request wraps the encoded spans in one scope and one resource. string_field and
 * uint_field omit an empty or zero value, as protobuf does for defaults, while the other field
 * writers write whatever they are given.
 */
#include "core/otel/otlp_encode.h"

#include "core/base/utf8.h"

namespace tevra::otel {

namespace {

// Wire types.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLen = 2;
constexpr std::uint32_t kFixed32 = 5;

// Writes seven bits at a time, lowest first, with the top bit set on every byte but the last. 300
// becomes 0xAC 0x02: its low bits 0x2C plus the top bit, then 300 >> 7 = 2.
void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Field 1 with kLen gives (1 << 3) | 2 = 0x0A; from field 16 on the tag takes two bytes.
void tag(std::string& out, std::uint32_t field, std::uint32_t wire) { varint(out, (field << 3) | wire); }

void len_field(std::string& out, std::uint32_t field, std::string_view bytes) {
  tag(out, field, kLen);
  varint(out, bytes.size());
  out.append(bytes);
}

void string_field(std::string& out, std::uint32_t field, std::string_view text) {
  if (text.empty()) return;
  if (base::utf8_is_valid(text)) {
    len_field(out, field, text);
  } else {
    len_field(out, field, base::utf8_lossy(text));
  }
}

void bytes_field(std::string& out, std::uint32_t field, std::span<const std::uint8_t> bytes) {
  len_field(out, field, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void uint_field(std::string& out, std::uint32_t field, std::uint64_t v) {
  if (v == 0) return;
  tag(out, field, kVarint);
  varint(out, v);
}

void fixed64_field(std::string& out, std::uint32_t field, std::uint64_t v) {
  tag(out, field, kFixed64);
  // Shifting instead of copying memory gives little-endian order on any host.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void fixed32_field(std::string& out, std::uint32_t field, std::uint32_t v) {
  tag(out, field, kFixed32);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// AnyValue: string_value 1, bool_value 2, int_value 3.
std::string any_value(const AttrValue& v) {
  std::string out;
  if (const auto* s = std::get_if<std::string>(&v)) {
    // An empty string is still a string value: write the field even when empty.
    const std::string repaired = base::utf8_is_valid(*s) ? std::string() : base::utf8_lossy(*s);
    // An empty repaired means the text was already valid, since a repair leaves at least one
    // U+FFFD; valid text is then written without a copy.
    len_field(out, 1, repaired.empty() ? std::string_view(*s) : std::string_view(repaired));
  } else if (const auto* b = std::get_if<bool>(&v)) {
    // False is written too, because an AnyValue with no field in it has no value at all, which is
    // not the same as false.
    tag(out, 2, kVarint);
    varint(out, *b ? 1 : 0);
  } else {
    tag(out, 3, kVarint);
    // A negative number becomes its 64-bit two's complement, as protobuf int64 requires, so -5
    // takes ten bytes.
    varint(out, static_cast<std::uint64_t>(std::get<std::int64_t>(v)));
  }
  return out;
}

// KeyValue: key 1, value 2.
void key_values(std::string& out, std::uint32_t field, const Attributes& attributes) {
  for (const auto& kv : attributes) {
    std::string m;
    string_field(m, 1, kv.key);
    len_field(m, 2, any_value(kv.value));
    len_field(out, field, m);
  }
}

// Trace flags in the low byte; bit 8 says whether bit 9 (remote) is known.
std::uint32_t context_flags(const SpanContext& c, bool remote) {
  // A sampled span with a local parent gives 0x101, a sampled remote link 0x301.
  return (c.sampled ? 0x01u : 0u) | 0x100u | (remote ? 0x200u : 0u);
}

std::string encode_span(const SpanData& s) {
  std::string out;
  bytes_field(out, 1, s.context.trace_id);
  bytes_field(out, 2, s.context.span_id);
  bool has_parent = false;
  // An all-zero parent id marks a root span, for which field 4 is left out.
  for (auto b : s.parent_span_id) has_parent = has_parent || b != 0;
  if (has_parent) bytes_field(out, 4, s.parent_span_id);
  string_field(out, 5, s.name);
  uint_field(out, 6, 1);  // SPAN_KIND_INTERNAL
  fixed64_field(out, 7, s.start_ns);
  fixed64_field(out, 8, s.end_ns);
  key_values(out, 9, s.attributes);
  uint_field(out, 10, s.dropped_attributes);
  for (const auto& e : s.events) {
    std::string m;
    fixed64_field(m, 1, e.time_ns);
    string_field(m, 2, e.name);
    key_values(m, 3, e.attributes);
    uint_field(m, 4, e.dropped_attributes);
    len_field(out, 11, m);
  }
  uint_field(out, 12, s.dropped_events);
  for (const auto& l : s.links) {
    std::string m;
    bytes_field(m, 1, l.context.trace_id);
    bytes_field(m, 2, l.context.span_id);
    key_values(m, 4, l.attributes);
    fixed32_field(m, 6, context_flags(l.context, l.context.remote));
    len_field(out, 13, m);
  }
  uint_field(out, 14, s.dropped_links);
  // An unset status is the protobuf default, so the whole message is left out.
  if (s.status.code != StatusCode::kUnset) {
    std::string m;
    string_field(m, 2, s.status.message);
    uint_field(m, 3, static_cast<std::uint64_t>(s.status.code));
    len_field(out, 15, m);
  }
  // The parent of our spans is never remote.
  fixed32_field(out, 16, context_flags(s.context, false));
  return out;
}

}  // namespace

std::string encode_export_request(const Attributes& resource, const InstrumentationScope& scope,
                                  std::span<const SpanData> spans) {
  if (spans.empty()) return {};
  std::string resource_msg;
  key_values(resource_msg, 1, resource);
  std::string scope_msg;
  string_field(scope_msg, 1, scope.name);
  string_field(scope_msg, 2, scope.version);
  std::string scope_spans;
  len_field(scope_spans, 1, scope_msg);
  for (const auto& s : spans) len_field(scope_spans, 2, encode_span(s));
  std::string resource_spans;
  len_field(resource_spans, 1, resource_msg);
  len_field(resource_spans, 2, scope_spans);
  std::string out;
  len_field(out, 1, resource_spans);
  return out;
}

}  // namespace tevra::otel
