/*
 * Reads display choices through an injected lookup function, so the same rules work on the real
 * environment and on a map in a test. A value that is missing or not understood does not raise an
 * error; the choice falls through to the next source and finally to a default. process_env_lookup
 * supplies the lookup over the real environment.
 */
#include "ui/tui/render/theme.h"

#include <cstdlib>
#include <string>

#include "core/base/utf8.h"

namespace tevra::tui {

namespace {

std::string lower_trimmed(std::string_view v) {
  std::string s(base::trim_ws(v));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

bool fullscreen_from_env(const EnvLookup& env) {
  const std::optional<std::string> v = env("PAVIX_FULLSCREEN");
  if (!v || !base::utf8_is_valid(*v)) return true;
  const std::string s = lower_trimmed(*v);
  return !(s == "0" || s == "false" || s == "no" || s == "off");
}

std::optional<std::uint8_t> colorfgbg_background(std::string_view value) {
  const std::size_t semi = value.rfind(';');
  // Without a ";" the whole value is the field; "15;0" yields "0".
  std::string_view field = semi == std::string_view::npos ? value : value.substr(semi + 1);
  if (field.starts_with('+')) field.remove_prefix(1);
  // At most three digits remain, so n stays at or below 999 and cannot overflow before the range
  // check.
  if (field.empty() || field.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

Theme detect_theme(const EnvLookup& env) {
  if (const auto t = env("TEVRA_THEME")) {
    const std::string s = lower_trimmed(*t);
    if (s == "dark") return Theme::kDark;
    if (s == "light") return Theme::kLight;
  }
  if (const auto v = env("COLORFGBG")) {
    if (const auto bg = colorfgbg_background(*v)) return (*bg == 7 || *bg >= 9) ? Theme::kLight : Theme::kDark;
  }
  return Theme::kDark;
}

EnvLookup process_env_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise. The result is copied
    // because later changes to the environment can invalidate the pointer.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace tevra::tui
