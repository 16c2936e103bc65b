#include "core/json/nlohmann_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/json_text.h"

namespace tevra::json {
namespace {

// nlohmann's own DOM builder with a depth count in front: the parse stops at the first container
// that would open too deep, before anything below it is built.
class BoundedDom : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  explicit BoundedDom(nlohmann::json& out) : Base(out, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return Base::parse_error(position, last_token, ex);
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

// Where the first container kMaxDepth levels deep opens, as the record reader reports it. The
// text before it has already parsed, so strings are the only thing to step over.
std::string too_deep_message(std::string_view text) {
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      case '[':
      case '{':
        if (++depth >= kMaxDepth) {
          return std::string(syntax_message(SyntaxCode::kRecursionLimitExceeded)) + " at line " + std::to_string(line) +
                 " column " + std::to_string(i - line_start + 1);
        }
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return std::string(syntax_message(SyntaxCode::kRecursionLimitExceeded));
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_nlohmann_text(std::string_view text) {
  nlohmann::json out;
  BoundedDom dom(out);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &dom);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (dom.too_deep()) return std::unexpected(too_deep_message(text));
  if (!ok || out.is_discarded()) {
    return std::unexpected(dom.error().empty() ? std::string("invalid JSON") : dom.error());
  }
  return out;
}

nlohmann::json parse_nlohmann_or_discarded(std::string_view text) {
  auto parsed = parse_nlohmann_text(text);
  if (!parsed) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(*parsed);
}

}  // namespace tevra::json
