/*
 * Splits, checks and completes plugin references, and reads dependency lists from JSON into plain
 * strings. read_dependency_refs hands its text to the JSON layer, whose codec at the end turns
 * each element, a string or an object, into "name" or "name@marketplace" and stops at the first
 * bad one. parse_plugin_ref checks nothing, so the codec applies the identifier rule to each piece
 * itself.
 */
#include "core/plugins/refs.h"

#include "core/skills/install/place.h"

namespace tevra::plugins {
namespace {

struct DependencyObject {
  std::string name;
  std::optional<std::string> marketplace;
};

}  // namespace

PluginRef parse_plugin_ref(std::string_view text) {
  // For "lint@tools@extra", at is 4, rest is "tools@extra" and second is 5, which leaves "tools".
  // With no second at sign, second is npos and substr takes the whole rest.
  std::size_t at = text.find('@');
  if (at == std::string_view::npos) return PluginRef{std::string(text), std::nullopt};
  std::string_view rest = text.substr(at + 1);
  std::size_t second = rest.find('@');
  return PluginRef{std::string(text.substr(0, at)), std::string(rest.substr(0, second))};
}

bool is_valid_plugin_identifier(std::string_view text) { return skills::install::is_identifier(text); }

std::string plugin_dependency_qualify(std::string_view dependency, std::string_view dependent) {
  if (dependency.find('@') != std::string_view::npos) return std::string(dependency);
  PluginRef owner = parse_plugin_ref(dependent);
  if (owner.marketplace && *owner.marketplace != "inline" && *owner.marketplace != "managed") {
    return std::string(dependency) + "@" + *owner.marketplace;
  }
  return std::string(dependency);
}

json::ReadResult<DependencyRefs> read_dependency_refs(std::string_view json_text) {
  return json::read_json_text<DependencyRefs>(json_text);
}

}  // namespace tevra::plugins

namespace tevra::json {

template <>
struct Describe<plugins::DependencyObject> {
  using T = plugins::DependencyObject;
  // clang reads the name as unused here, the type being local to this file.
  [[maybe_unused]] static constexpr std::string_view name = "DependencyRefRaw";
  static inline const auto fields = std::tuple{field("name", &T::name), field("marketplace", &T::marketplace)};
};

Status Codec<plugins::DependencyRefs>::read(Reader& r, const Value& v, plugins::DependencyRefs& out) {
  out.refs.clear();
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kArray) return std::unexpected(r.invalid_type(v, expecting()));
  for (const Value& item : v.items) {
    if (item.kind == Kind::kString) {
      std::string_view text = item.text;
      // Drops a version: "docs@tools@^2.0" has "@^" at 10, leaving "docs@tools". "lint@^1@x" has
      // another at sign behind it, so it stays whole and fails the check below.
      std::size_t range = text.find("@^");
      if (range != std::string_view::npos && text.substr(range + 2).find('@') == std::string_view::npos) {
        text = text.substr(0, range);
      }
      std::size_t at = text.find('@');
      // Splits at the first at sign only: "a@b@c" leaves "b@c" as the marketplace, which is
      // refused.
      bool ok = at == std::string_view::npos ? plugins::is_valid_plugin_identifier(text)
                                             : plugins::is_valid_plugin_identifier(text.substr(0, at)) &&
                                                   plugins::is_valid_plugin_identifier(text.substr(at + 1));
      if (!ok) return std::unexpected(r.custom("invalid dependency ref '" + item.text + "'", item));
      out.refs.emplace_back(text);
      continue;
    }
    plugins::DependencyObject object;
    // The reason read_object failed is dropped for one general message.
    if (item.kind != Kind::kObject || !detail::RecordOps<plugins::DependencyObject>::read_object(r, item, object)) {
      return std::unexpected(r.untagged_no_match("DependencyRefRaw", item));
    }
    if (!plugins::is_valid_plugin_identifier(object.name)) {
      return std::unexpected(r.custom("invalid dependency name '" + object.name + "'", item));
    }
    if (object.marketplace && !plugins::is_valid_plugin_identifier(*object.marketplace)) {
      return std::unexpected(r.custom("invalid dependency marketplace '" + *object.marketplace + "'", item));
    }
    out.refs.push_back(object.marketplace ? object.name + "@" + *object.marketplace : object.name);
  }
  return {};
}

}  // namespace tevra::json
