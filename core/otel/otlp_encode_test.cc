/*
 * Checks the encoder by decoding its output with a separately written reader and comparing the
 * JSON with the span that went in. sample_span supplies a span with awkward values in it; the
 * first test compares it field by field, and the second turns it into a root span and also tries a
 * request without spans.
 */
#include "core/otel/otlp_encode.h"

#include <gtest/gtest.h>

#include "core/otel/otlp_reader.h"

namespace tevra::otel {
namespace {

SpanData sample_span() {
  SpanData s;
  s.context.trace_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  s.context.span_id = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
  s.context.sampled = true;
  // Only the last byte is non-zero, so a parent check that looked at fewer than all eight bytes
  // would take this for a root.
  s.parent_span_id = {0, 0, 0, 0, 0, 0, 0, 9};
  s.name = "tevra.tool_call";
  // The two times differ only in their last three digits, finer than a double can hold at this
  // size, so a detour through floating point would show.
  s.start_ns = 1'700'000'000'000'000'001ULL;
  s.end_ns = 1'700'000'000'000'000'999ULL;
  // The literal for bad is split because b is a hex digit and would otherwise be read as part of
  // the \xff escape.
  s.attributes = {{"tool.name", std::string("read_file")},
                  {"tool.ok", true},
                  {"n", std::int64_t{-5}},
                  {"empty", std::string()},
                  {"bad", std::string("a\xff"
                                      "b")}};
  s.dropped_attributes = 3;
  s.events.push_back({"exception", 42, {{"exception.message", std::string("boom")}}, 0});
  SpanLink link;
  link.context.trace_id = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  link.context.span_id = {8, 8, 8, 8, 8, 8, 8, 8};
  link.context.sampled = true;
  link.context.remote = true;
  s.links.push_back(link);
  // 0xc3 opens a two-byte sequence that never gets its second byte, so the status message needs
  // repair as well.
  s.status = Status::error("it \xc3");
  return s;
}

TEST(OtlpEncode, RoundTripsEveryField) {
  const Attributes resource{{"service.name", std::string("svc")}};
  const SpanData s = sample_span();
  auto decoded = read_otlp_request(encode_export_request(resource, {"pavix.agent", ""}, std::span(&s, 1)));
  ASSERT_TRUE(decoded) << decoded.error();
  const auto& j = *decoded;
  EXPECT_EQ(j["resource"]["service.name"], "svc");
  EXPECT_EQ(j["scopes"], nlohmann::json::array({"pavix.agent"}));
  ASSERT_EQ(j["spans"].size(), 1u);
  const auto& span = j["spans"][0];
  EXPECT_EQ(span["trace_id"], "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(span["span_id"], "a1a2a3a4a5a6a7a8");
  EXPECT_EQ(span["parent_span_id"], "0000000000000009");
  EXPECT_EQ(span["name"], "tevra.tool_call");
  EXPECT_EQ(span["kind"], 1);
  EXPECT_EQ(span["start"], s.start_ns);
  EXPECT_EQ(span["end"], s.end_ns);
  EXPECT_EQ(span["attributes"]["tool.name"], "read_file");
  EXPECT_EQ(span["attributes"]["tool.ok"], true);
  EXPECT_EQ(span["attributes"]["n"], -5);
  EXPECT_EQ(span["attributes"]["empty"], "") << "an empty text is still a text value";
  EXPECT_EQ(span["attributes"]["bad"],
            "a\xef\xbf\xbd"
            "b")
      << "invalid UTF-8 repaired";
  EXPECT_EQ(span["dropped_attributes"], 3);
  ASSERT_EQ(span["events"].size(), 1u);
  EXPECT_EQ(span["events"][0]["name"], "exception");
  EXPECT_EQ(span["events"][0]["time"], 42);
  EXPECT_EQ(span["events"][0]["attributes"]["exception.message"], "boom");
  ASSERT_EQ(span["links"].size(), 1u);
  EXPECT_EQ(span["links"][0]["trace_id"], "09090909090909090909090909090909");
  EXPECT_EQ(span["links"][0]["span_id"], "0808080808080808");
  EXPECT_EQ(span["links"][0]["flags"], 0x301) << "sampled, remote known and remote";
  EXPECT_EQ(span["status"]["code"], 2);
  EXPECT_EQ(span["status"]["message"], "it \xef\xbf\xbd");
  EXPECT_EQ(span["flags"], 0x101) << "sampled, parent known to be local";
}

TEST(OtlpEncode, RootSpanHasNoParentAndNoSpansIsAnEmptyRequest) {
  SpanData s = sample_span();
  // An all-zero parent id stays off the wire, and the reader then keeps its default of an empty
  // string.
  s.parent_span_id = {};
  s.status = Status::ok();
  auto decoded = read_otlp_request(encode_export_request({}, {"pavix.agent", ""}, std::span(&s, 1)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)["spans"][0]["parent_span_id"], "");
  EXPECT_EQ((*decoded)["spans"][0]["status"]["code"], 1);
  // No spans must give zero bytes, even though a scope name is passed.
  EXPECT_EQ(encode_export_request({}, {"pavix.agent", ""}, {}), "");
}

}  // namespace
}  // namespace tevra::otel
