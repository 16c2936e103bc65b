/*
 * Turns a search query into one JSON POST and the answer into a numbered text list. The call
 * checks its input first, then picks a key, sends the request, reads the whole body and only then
 * judges status, JSON and error members. Rows are found and decoded separately from their layout,
 * so an answer without usable rows can be shown raw instead. Both kinds of output pass through the
 * same character limit at the end.
 */
#include "core/agent_tools/web_search.h"

#include <cstdio>
#include <cstdlib>

#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/json/nlohmann_text.h"
#include "core/agent_tools/common.h"
#include "core/agent_tools/web_common.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {
namespace {

// The optional members keep "not given" apart from a given value: the call fills in 10 for the
// count and kWebDefaultChars for the limit, and leaves the time range out of the request
// altogether.
struct WebSearchInput {
  std::string query;
  std::optional<std::uint32_t> count;
  std::optional<std::string> time_range;
  std::optional<std::uint64_t> max_chars;
};

}  // namespace
}  // namespace tevra::tools

namespace tt = tevra::tools;

// The specialization has to stand outside the anonymous namespace that holds the struct, which is
// why that namespace is closed above and opened again below.
template <>
struct tevra::json::Describe<tt::WebSearchInput> {
  static constexpr std::string_view name = "WebSearchInput";
  static inline const auto fields = std::tuple{
      field("query", &tt::WebSearchInput::query), field("count", &tt::WebSearchInput::count),
      field("time_range", &tt::WebSearchInput::time_range), field("max_chars", &tt::WebSearchInput::max_chars)};
};
// These are the member names as the service spells them; the lookup of a row's values depends on
// this exact capitalisation.
template <>
struct tevra::json::Describe<tt::SearchResult> {
  static constexpr std::string_view name = "SearchResult";
  static inline const auto fields = std::tuple{field("Title", &tt::SearchResult::title),
                                               field("Url", &tt::SearchResult::url),
                                               field("Snippet", &tt::SearchResult::snippet),
                                               field("SiteName", &tt::SearchResult::site_name),
                                               field("Summary", &tt::SearchResult::summary),
                                               field("Content", &tt::SearchResult::content),
                                               field("PublishTime", &tt::SearchResult::publish_time),
                                               field("RankScore", &tt::SearchResult::rank_score)};
};

namespace tevra::tools {
namespace {

// The deployment's fallback key. None is built in: without the variable the call explains where
// to get one instead of sending a key that cannot work.
constexpr std::string_view kFallbackKey = "";
constexpr std::string_view kKeyPage = "https://search.pavix.dev/console/api-keys";

// Matches by shape alone: `d` stands for one digit and other characters for themselves, so
// "2024-01-01..2024-01-31" passes and "2024-1-1..2024-1-31" fails on length. Month and day ranges
// are not looked at.
bool date_window(std::string_view v) {
  // ^(\d{4}-\d{2}-\d{2})\.\.(\d{4}-\d{2}-\d{2})$
  static constexpr std::string_view kShape = "dddd-dd-dd..dddd-dd-dd";
  // Equal lengths (22 characters) are what keep the index below within both strings.
  if (v.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (kShape[i] == 'd' ? !(v[i] >= '0' && v[i] <= '9') : v[i] != kShape[i]) return false;
  }
  return true;
}

std::string status_error(int status, const std::string& body) {
  return "web_search: non-success HTTP status " + http_status_text(status) + ": " + body;
}

class WebSearchTool final : public BuiltinTool {
 public:
  WebSearchTool(std::string endpoint, const http::Client* client)
      : BuiltinTool(BuiltinToolId::kWebSearch), endpoint_(std::move(endpoint)), client_(client) {}
  std::string input_summary(const nlohmann::json& input) const override { return tool_member_summary(input, "query"); }
  ToolCallText call(nlohmann::json input, const ToolContext& ctx) const override;
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  // Not owned; null selects the process's shared client at call time, and a client passed in must
  // outlive the tool.
  const http::Client* client_;
};

// Input is judged completely before the environment or the network is touched, so a bad argument
// is reported even when no key is set. Cancellation comes back as its own error kind, while other
// failures become tool errors prefixed with "web_search: ".
ToolCallText WebSearchTool::call(nlohmann::json input, const ToolContext& ctx) const {
  auto fail = [](std::string m) { return std::unexpected(agent_tool_error(std::move(m))); };
  auto in = tevra::json::read_json_value<WebSearchInput>(input);
  if (!in) return fail("web_search: invalid input: " + in.error().to_string());
  std::string query(base::trim_ws(in->query));
  if (query.empty()) return fail("web_search: query is empty");
  // Counted after trimming and in characters rather than bytes, so 100 two-byte letters (200
  // bytes) still pass and a 101st is refused.
  if (base::utf8_count(query) > 100) return fail("web_search: query exceeds 100 chars");
  std::uint32_t count = in->count.value_or(10);
  if (count < 1 || count > 50) return fail("web_search: count must be between 1 and 50");
  std::uint64_t max_chars = in->max_chars.value_or(kWebDefaultChars);
  if (max_chars < kWebMinChars || max_chars > kWebMaxChars) {
    return fail("web_search: max_chars must be between " + std::to_string(kWebMinChars) + " and " +
                std::to_string(kWebMaxChars));
  }
  if (in->time_range) {
    const std::string& tr = *in->time_range;
    // The shortcuts are case-sensitive; any other text must have the shape of a date window.
    bool shortcut = tr == "OneDay" || tr == "OneWeek" || tr == "OneMonth" || tr == "OneYear";
    if (!shortcut && !date_window(tr)) {
      return fail("web_search: time_range must be OneDay/OneWeek/OneMonth/OneYear or YYYY-MM-DD..YYYY-MM-DD");
    }
  }
  std::string key;
  const char* env = std::getenv(std::string(kWebSearchKeyVar).c_str());
  // A variable that is set but blank fails outright and does not fall through to the fallback;
  // only an unset one, or one that is not valid UTF-8, takes the other branch.
  if (env != nullptr && base::utf8_is_valid(env)) {
    if (base::trim_ws(env).empty()) return fail("web_search: " + std::string(kWebSearchKeyVar) + " is empty");
    key = env;
  } else {
    if (base::trim_ws(kFallbackKey).empty()) {
      return fail("web_search: missing " + std::string(kWebSearchKeyVar) + " env var; create one at " +
                  std::string(kKeyPage));
    }
    key = kFallbackKey;
  }

  nlohmann::json body{{"Count", count}, {"NeedSummary", true}, {"Query", query}, {"SearchType", "web"}};
  if (in->time_range) body["TimeRange"] = *in->time_range;
  http::Request request("POST", endpoint_);
  request.bearer(key).header("X-Traffic-Tag", "tevra_code_web_search").json(body).timeout(kWebRequestDeadline);
  const http::Client& client = client_ ? *client_ : http::shared_http_client();
  std::unique_ptr<http::Transfer> transfer = client.start(std::move(request));
  auto head = transfer->head(nullptr, ctx.cancel);
  if (!head) {
    if (head.error().kind == http::HttpError::Kind::kCancelled)
      return std::unexpected(provider::AgentError::cancelled());
    return fail("web_search: request failed: " + head.error().to_string());
  }
  // The body is read before the status is checked because the error for a non-2xx answer quotes
  // it.
  auto raw = transfer->read_body(ctx.cancel);
  if (!raw) {
    if (raw.error().kind == http::HttpError::Kind::kCancelled)
      return std::unexpected(provider::AgentError::cancelled());
    return fail("web_search: failed to read response: " + raw.error().to_string());
  }
  transfer.reset();
  // Invalid bytes are replaced first, so both the quoted error body and the JSON parser get valid
  // UTF-8.
  std::string text = base::utf8_lossy(*raw);
  if (head->status < 200 || head->status > 299) return fail(status_error(head->status, text));
  auto parsed = tevra::json::parse_nlohmann_text(text);
  if (!parsed) return fail("web_search: invalid JSON response: " + parsed.error());
  const nlohmann::json& answer = *parsed;
  // A 2xx status does not settle success: the answer may still report an error, either at the top
  // level or under ResponseMetadata, and this must be caught before rows are looked for.
  if (answer.is_object()) {
    if (auto it = answer.find("error"); it != answer.end()) {
      // The replace handler keeps dump from throwing on invalid UTF-8, and non-ASCII text stays
      // unescaped.
      return fail("web_search: api error: " + it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (auto meta = answer.find("ResponseMetadata"); meta != answer.end() && meta->is_object()) {
      if (auto err = meta->find("Error"); err != meta->end()) {
        return fail("web_search: api error: " + err->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
    }
  }
  std::vector<SearchResult> rows = web_search_rows(answer);
  std::string out;
  // Also reached when the array was there but none of its elements could be decoded; the result is
  // still a success, carrying the payload for the reader to judge.
  if (rows.empty()) {
    out = "web_search: no results parsed from response. Raw payload:\n" +
          answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    out = web_search_layout(rows);
  }
  return truncate_chars_with_marker(std::move(out), static_cast<std::size_t>(max_chars));
}

// Finds the result array at the top level or one level down. The pointer refers into `answer`,
// which must outlive its use; null means no array was found.
const nlohmann::json* rows_array(const nlohmann::json& answer) {
  if (!answer.is_object()) return nullptr;
  // The first name holding an array wins, even an empty one. In {"Data": {"Results": [...]}}
  // "Data" is an object, so this loop passes over it and the next one finds the inner array.
  for (const char* key : {"Results", "results", "Data", "data"}) {
    auto it = answer.find(key);
    if (it != answer.end() && it->is_array()) return &*it;
  }
  // With several candidates the lowest key decides: "a" is taken before "b", whatever their order
  // in the response text.
  for (const auto& [key, value] : answer.items()) {  // keys in ascending byte order
    if (!value.is_object()) continue;
    auto it = value.find("Results");
    if (it == value.end()) it = value.find("results");
    if (it != value.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::vector<SearchResult> web_search_rows(const nlohmann::json& answer) {
  std::vector<SearchResult> out;
  const nlohmann::json* arr = rows_array(answer);
  if (arr == nullptr) return out;
  for (const auto& elem : *arr) {
    auto row = tevra::json::read_json_value<SearchResult>(elem);
    // An element that does not decode is dropped without failing the others, so the numbering in
    // the layout counts kept rows, not array positions.
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

// Each row gives a heading, an optional URL line, an optional line of details and an optional
// text, with a blank line between rows. Absent members leave out their part, except the title,
// which has a placeholder.
std::string web_search_layout(const std::vector<SearchResult>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SearchResult& r = rows[i];
    if (i > 0) out += "\n";
    out += "## " + std::to_string(i + 1) + ". " + (r.title ? *r.title : std::string("(no title)")) + "\n";
    if (r.url) out += "- URL: " + *r.url + "\n";
    std::vector<std::string> meta;
    if (r.site_name && !r.site_name->empty()) meta.push_back("site: " + *r.site_name);
    if (r.publish_time && !r.publish_time->empty()) meta.push_back("published: " + *r.publish_time);
    // Unlike the empty strings above, a score of zero is still shown, as "score: 0.00".
    if (r.rank_score) {
      char buf[64];
      // Two decimals, so 0.876 becomes "0.88"; snprintf cuts a longer number to fit the buffer.
      std::snprintf(buf, sizeof buf, "%.2f", *r.rank_score);
      meta.push_back(std::string("score: ") + buf);
    }
    if (!meta.empty()) {
      out += "- ";
      for (std::size_t m = 0; m < meta.size(); ++m) {
        if (m > 0) out += " \u00b7 ";
        out += meta[m];
      }
      out += "\n";
    }
    // Picks one text per row, in the order summary, content, snippet. All branches are members of
    // the row, so the reference binds without a copy.
    const std::optional<std::string>& body = r.summary ? r.summary : r.content ? r.content : r.snippet;
    if (body && !body->empty()) out += "\n" + *body + "\n";
  }
  return out;
}

ToolHandle make_web_search_tool(std::string endpoint, const http::Client* client) {
  return std::make_shared<WebSearchTool>(std::move(endpoint), client);
}

}  // namespace tevra::tools
