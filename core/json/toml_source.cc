#include "core/json/toml_node.h"
#include "core/json/toml_source.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>

#include <toml++/toml.h>

namespace tevra::json {

namespace {

void place(Value& v, const toml::source_region& src, bool keep) {
  if (!keep || src.begin.line == 0) return;
  v.has_position = true;
  v.begin = Position{src.begin.line, src.begin.column};
  v.end = src.end.line ? Position{src.end.line, src.end.column} : v.begin;
}

template <class T>
std::string to_text(const T& x) {
  std::ostringstream os;
  os << x;
  return os.str();
}

Value convert(const toml::node& node, bool keep) {
  Value out;
  switch (node.type()) {
    case toml::node_type::table: {
      out.kind = Kind::kObject;
      const auto& table = *node.as_table();
      std::vector<std::pair<toml::source_position, Member>> members;
      for (auto&& [key, child] : table) {
        Member m;
        m.key = std::string(key.str());
        if (keep && key.source().begin.line) {
          m.key_end = Position{key.source().end.line, key.source().end.column};
        }
        m.value = convert(child, keep);
        members.emplace_back(key.source().begin, std::move(m));
      }
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return a.first.line != b.first.line ? a.first.line < b.first.line
                                            : a.first.column < b.first.column;
      });
      for (auto& [pos, m] : members) out.members.push_back(std::move(m));
      break;
    }
    case toml::node_type::array: {
      out.kind = Kind::kArray;
      for (const toml::node& child : *node.as_array()) out.items.push_back(convert(child, keep));
      break;
    }
    case toml::node_type::string:
      out = Value::of_string(std::string(node.as_string()->get()));
      break;
    case toml::node_type::integer: out = Value::of_int(node.as_integer()->get()); break;
    case toml::node_type::floating_point:
      out = Value::of_float(node.as_floating_point()->get());
      break;
    case toml::node_type::boolean: out = Value::of_bool(node.as_boolean()->get()); break;
    case toml::node_type::date:
      out.kind = Kind::kDateTime;
      out.text = to_text(node.as_date()->get());
      break;
    case toml::node_type::time:
      out.kind = Kind::kDateTime;
      out.text = to_text(node.as_time()->get());
      break;
    case toml::node_type::date_time:
      out.kind = Kind::kDateTime;
      out.text = to_text(node.as_date_time()->get());
      break;
    case toml::node_type::none: break;
  }
  place(out, node.source(), keep);
  return out;
}

}  // namespace

Value from_toml(const toml::node& node, bool keep_positions) {
  return convert(node, keep_positions);
}

ReadResult<Value> parse_toml_text(std::string_view text, bool keep_positions, Family family) {
  try {
    toml::table root = toml::parse(text);
    Value v = convert(root, keep_positions);
    return v;
  } catch (const toml::parse_error& e) {
    ReadError err;
    err.family = family;
    err.message = std::string(e.description());
    if (e.source().begin.line) err.position = Position{e.source().begin.line, e.source().begin.column};
    return std::unexpected(std::move(err));
  } catch (const std::exception& e) {
    ReadError err;
    err.family = family;
    err.message = e.what();
    return std::unexpected(std::move(err));
  }
}

}  // namespace tevra::json
