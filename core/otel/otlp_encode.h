// Our own OTLP/HTTP protobuf encoder: ExportTraceServiceRequest and the messages below it, with
// the field numbers of the OTLP trace protos. Every string is repaired to valid UTF-8 (U+FFFD),
// since one bad string makes a collector refuse the whole request. Used by the batch exporter.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/otel/trace.h"

namespace tevra::otel {

struct InstrumentationScope {
  std::string name;
  std::string version;
};

// One resource and one scope holding `spans`; with no spans, an empty request (a valid no-op).
std::string encode_export_request(const Attributes& resource, const InstrumentationScope& scope,
                                  std::span<const SpanData> spans);

}  // namespace tevra::otel
