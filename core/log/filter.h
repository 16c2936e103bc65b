// Filter directives: which (target, level) pairs an output lets through. Parsed from texts
// such as "warn,tevra::startup=info"; used by each log output and by the start-up wiring.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/level.h"

namespace tevra::log {

// The filter text used when none is given or the given one does not parse.
inline constexpr std::string_view kDefaultFilterSpec = "warn,tevra::startup=info";

// One directive. An empty target applies to every target; a target also covers the
// targets below it at "::" boundaries ("tevra::governance" covers "tevra::governance::judge").
struct Directive {
  std::string target;
  LevelFilter level = LevelFilter::kTrace;

  friend bool operator==(const Directive&, const Directive&) = default;
};

class Filter {
 public:
  // A filter without directives: lets nothing through.
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // Parses comma-separated directives; empty pieces are skipped. Accepted pieces: a level
  // ("warn", "off"), "target=level", and a bare target (every level of that target).
  // Nothing when any piece is malformed.
  static std::optional<Filter> parse(std::string_view spec);
  // "warn,tevra::startup=info".
  static Filter default_filter();
  // The outputs' rule: no filter text gives the default, an empty one lets nothing
  // through, and one that does not parse is dropped in favour of the default.
  static Filter from_spec(std::optional<std::string_view> spec);

  // The most specific directive covering `target` decides; on equal targets the later wins.
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive could let through; kOff when none can.
  LevelFilter most_verbose() const { return most_verbose_; }

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
  LevelFilter most_verbose_ = LevelFilter::kOff;
};

// True when `directive_target` is empty, equal to `target`, or an ancestor of it at a "::"
// boundary.
bool target_covers(std::string_view directive_target, std::string_view target);

}  // namespace tevra::log
