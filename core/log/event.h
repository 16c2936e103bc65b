// One log event and its named fields, as the logging macros build them and the outputs write
// them. Fields are made only after the level check passed, so building them may allocate.
#pragma once

#include <concepts>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "core/log/level.h"

namespace tevra::log {

// Display values (errors, paths, numbers, booleans) are written as they are; string values
// are written between double quotes. Both get the control-character escapes.
enum class FieldStyle : std::uint8_t { kDisplay, kString };

struct Field {
  std::string_view name;  // a literal at every call site
  FieldStyle style = FieldStyle::kDisplay;
  std::string text;
};

struct Event {
  Level level = Level::kInfo;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

namespace detail {

template <class T>
concept HasToStringMember = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};

template <class T>
std::string display_text(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::same_as<U, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_arithmetic_v<U>) {
    return fmt::format("{}", value);
  } else if constexpr (std::same_as<U, std::filesystem::path>) {
    return value.string();
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::same_as<U, std::error_code>) {
    return value.message();
  } else if constexpr (std::derived_from<U, std::exception>) {
    return value.what();
  } else if constexpr (HasToStringMember<U>) {
    return value.to_string();
  } else {
    static_assert(fmt::is_formattable<U>::value, "log field value has no display text");
    return fmt::format("{}", value);
  }
}

}  // namespace detail

// A field written as its display text: numbers and booleans plainly, paths and strings
// unquoted, errors by their to_string()/message()/what().
template <class T>
Field field(std::string_view name, const T& value) {
  return Field{name, FieldStyle::kDisplay, detail::display_text(value)};
}

// A field recorded as a string: written between double quotes.
inline Field str(std::string_view name, std::string_view value) {
  return Field{name, FieldStyle::kString, std::string(value)};
}

}  // namespace tevra::log
