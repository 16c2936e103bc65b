// The entry's two choices from the environment: full screen or inline, and the theme.
#include "ui/tui/render/theme.h"

#include <gtest/gtest.h>

#include <map>

namespace tevra::tui {
namespace {

// The lookup owns its map, moved into the closure, so it stays usable after the caller's map is
// gone. A missing name gives nullopt, which the functions under test distinguish from an empty
// value.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Theme, FullScreenChoice) {
  struct Case {
    std::optional<std::string> value;
    bool fullscreen;
  };
  // An empty value still means full screen, and "\xff" stands for text that is not UTF-8.
  const Case cases[] = {{" Off ", false}, {"0", false}, {"FALSE", false},     {"no", false}, {"1", true},
                        {"yes", true},    {"", true},   {std::nullopt, true}, {"\xff", true}};
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    // The variable is set only when the case has a value, so nullopt tests a truly unset variable.
    if (c.value) vars["PAVIX_FULLSCREEN"] = *c.value;
    EXPECT_EQ(fullscreen_from_env(env_of(vars)), c.fullscreen) << c.value.value_or("(unset)");
  }
}

TEST(Theme, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> theme;
    std::optional<std::string> colorfgbg;
    Theme expected;
  };
  // "0;256" is out of range and "0;+" has no digits, so both end at the dark default. "blue" is no
  // known theme and leaves the decision to COLORFGBG, where 15 means light, while a valid theme
  // wins over any background.
  const Case cases[] = {
      {std::nullopt, "15;0", Theme::kDark},
      {std::nullopt, "0;15", Theme::kLight},
      {std::nullopt, "0;7", Theme::kLight},
      {std::nullopt, "0;8", Theme::kDark},
      {std::nullopt, "0;default", Theme::kDark},
      {std::nullopt, "0;+7", Theme::kLight},
      {std::nullopt, "0;256", Theme::kDark},
      {std::nullopt, "0;+", Theme::kDark},
      {std::nullopt, std::nullopt, Theme::kDark},
      {" LIGHT ", "15;0", Theme::kLight},
      {"dark", "0;15", Theme::kDark},
      {"blue", "0;15", Theme::kLight},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.theme) vars["TEVRA_THEME"] = *c.theme;
    if (c.colorfgbg) vars["COLORFGBG"] = *c.colorfgbg;
    EXPECT_EQ(detect_theme(env_of(vars)), c.expected) << c.theme.value_or("-") << " " << c.colorfgbg.value_or("-");
  }
}

}  // namespace
}  // namespace tevra::tui
