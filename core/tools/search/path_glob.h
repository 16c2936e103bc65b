// The glob patterns of the search tools (grep's and search_and_read's `glob` filter, the glob
// tool's `pattern`): `*`, `?`, `[...]`, `{a,b}` and `**`, where `*` and `?` also match "/", so
// "*.rs" selects files at any depth. Not the permission rules' glob, which keeps "/" apart.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tevra::tools::search {

class PathGlob {
 public:
  // The compiled glob, or the compiler's message ("unclosed character class; missing ']'").
  static std::expected<PathGlob, std::string> compile(std::string_view pattern);

  PathGlob(PathGlob&&) noexcept;
  PathGlob& operator=(PathGlob&&) noexcept;
  ~PathGlob();

  // Whether the whole `path` (separators "/") matches; case-sensitive.
  bool matches(std::string_view path) const;

 private:
  explicit PathGlob(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace tevra::tools::search
