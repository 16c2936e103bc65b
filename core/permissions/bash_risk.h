// The shell risk classifier: a fixed list of text tests that names the first dangerous pattern in
// a command line (wiping home or root, formatting a disk, powering off, force-pushing ...).
// `run_bash` refuses critical commands outright; the permission question shows the label.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tevra::permissions {

enum class RiskLevel : std::uint8_t { kCritical = 0, kElevated = 1 };

struct RiskAssessment {
  RiskLevel level = RiskLevel::kCritical;
  std::string_view label;  // one of the fixed labels; points at static text
  bool operator==(const RiskAssessment&) const = default;
};

// The first risky pattern found, or nullopt. Pure; never fails.
std::optional<RiskAssessment> bash_risk_classify(std::string_view command);

}  // namespace tevra::permissions
