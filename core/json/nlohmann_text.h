// JSON text that comes from outside (model service events, tool inputs the model wrote, answers of
// web services, files) parsed into an nlohmann::json no deeper than the record reader allows. Copying,
// comparing, dumping and walking an nlohmann value all recurse, so a value nested thousands deep
// would end the process on the first of them; this is the one place such text becomes a value.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tevra::json {

// The value of `text`, or why it is none: nlohmann's own parse-error text, or "recursion limit
// exceeded at line L column C" where objects and arrays open kMaxDepth levels deep.
std::expected<nlohmann::json, std::string> parse_nlohmann_text(std::string_view text);

// The same as a drop-in for nlohmann::json::parse(text, nullptr, false): a discarded value
// (is_discarded()) on any failure.
nlohmann::json parse_nlohmann_or_discarded(std::string_view text);

}  // namespace tevra::json
