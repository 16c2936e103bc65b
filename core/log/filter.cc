/*
 * Turns filter text into a list of directives and decides from them whether a target may log at a
 * level. `parse` cuts the text at commas and hands each trimmed piece to `parse_directive`; one
 * bad piece rejects the whole text, and `from_spec` then uses the default. `enabled` later scans
 * the list for the longest covering target and compares the level with that directive alone.
 */
#include "core/log/filter.h"

#include "core/log/targets.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace tevra::log {

namespace {

std::string_view trim_ascii(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Targets are module-like paths; anything else (blanks, brackets, quotes) marks a piece that
// was not meant as a directive, so the whole filter text falls back to the default.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

std::optional<Directive> parse_directive(std::string_view piece) {
  // Splits at the first '=', so "a=b=c" leaves "b=c" as the level text, which is no level name,
  // and the piece is rejected.
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    // Level names are tried before targets, so a bare "warn" or "off" is a threshold for
    // everything and cannot name a target.
    if (auto level = parse_level_filter(piece)) return Directive{"", *level};
    if (valid_target(piece)) return Directive{std::string(piece), LevelFilter::kTrace};
    return std::nullopt;
  }
  const auto target = trim_ascii(piece.substr(0, eq));
  const auto level = parse_level_filter(trim_ascii(piece.substr(eq + 1)));
  if (!valid_target(target) || !level) return std::nullopt;
  return Directive{std::string(target), *level};
}

}  // namespace

bool target_covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  const auto rest = target.substr(directive_target.size());
  // A plain prefix is not enough: "tevra::startup" covers "tevra::startup::phase", but
  // "tevra::startupx" leaves "x" and is refused.
  return rest.empty() || rest.starts_with("::");
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  for (const auto& d : directives_) {
    if (d.level < most_verbose_) most_verbose_ = d.level;
  }
}

std::optional<Filter> Filter::parse(std::string_view spec) {
  std::vector<Directive> directives;
  while (true) {
    const auto comma = spec.find(',');
    // Without a comma `comma` is npos, and `substr` then takes all the remaining text as the last
    // piece.
    const auto piece = trim_ascii(spec.substr(0, comma));
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d) return std::nullopt;
      directives.push_back(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return Filter(std::move(directives));
}

Filter Filter::default_filter() {
  return Filter({Directive{"", LevelFilter::kWarn}, Directive{std::string(targets::kStartup), LevelFilter::kInfo}});
}

Filter Filter::from_spec(std::optional<std::string_view> spec) {
  if (!spec) return default_filter();
  if (auto parsed = parse(*spec)) return std::move(*parsed);
  return default_filter();
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target_covers(d.target, target)) continue;
    // Covering targets are all prefixes of the same `target`, so the longer one is the more
    // specific. `>=` instead of `>` is what lets a later directive win over an earlier one with
    // the same target.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && level_passes(level, best->level);
}

}  // namespace tevra::log
