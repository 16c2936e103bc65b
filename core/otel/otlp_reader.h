// Reads an OTLP ExportTraceServiceRequest body back into JSON for tests: spans with ids in hex,
// attributes as an object, events, links and status. A plain wire-format walk, independent of
// the encoder's code.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tevra::otel {

// {"resource": {attrs}, "scopes": [names], "spans": [{"trace_id", "span_id", "parent_span_id",
// "name", "kind", "start", "end", "attributes", "events": [{"name", "attributes"}], "links":
// [{"trace_id", "span_id", "flags"}], "status": {"code", "message"}, "flags", "dropped_*"}]}.
std::expected<nlohmann::json, std::string> read_otlp_request(std::string_view body);

}  // namespace tevra::otel
