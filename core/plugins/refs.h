// Plugin references: "name" or "name@marketplace", the identifier rule that every plugin and
// marketplace name must pass before it names a folder, the `dependencies` lists of manifests
// and catalogue entries, and the completion of a bare dependency with its dependent's
// marketplace.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace tevra::plugins {

struct PluginRef {
  std::string name;
  std::optional<std::string> marketplace;
  bool operator==(const PluginRef&) const = default;
};

// Splits at the at signs into at most three pieces; the third is ignored. Never fails.
PluginRef parse_plugin_ref(std::string_view text);

// Not empty, an ASCII letter or digit first, then ASCII letters, digits, '.', '_' or '-'. Such a
// name can never be "..", hold a separator or begin with a dash.
bool is_valid_plugin_identifier(std::string_view text);

// A `dependencies` member: null or absent is empty; each element normalised.
struct DependencyRefs {
  std::vector<std::string> refs;
  bool operator==(const DependencyRefs&) const = default;
};

// The normalised references of a `dependencies` JSON text (for tests and tools).
json::ReadResult<DependencyRefs> read_dependency_refs(std::string_view json_text);

// A bare dependency gets the dependent's marketplace unless that is "inline" or "managed".
std::string plugin_dependency_qualify(std::string_view dependency, std::string_view dependent);

}  // namespace tevra::plugins

namespace tevra::json {

template <>
struct Codec<plugins::DependencyRefs> {
  static std::string expecting() { return "a sequence"; }
  static Status read(Reader& r, const Value& v, plugins::DependencyRefs& out);
  static void write(Writer& w, const plugins::DependencyRefs& v) { Codec<std::vector<std::string>>::write(w, v.refs); }
};

}  // namespace tevra::json
