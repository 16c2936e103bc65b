// The product's version string, fixed once at start-up and read by whoever reports it
// (the --version output, session headers, telemetry).
#pragma once

#include <string_view>

namespace tevra::base {

inline constexpr std::string_view kProductVersion = "0.7.63+1981.ge7468a5.dirty";
// The short form reported while no version has been set.
inline constexpr std::string_view kProductVersionShort = "0.7.63";

// Sets the reported version; only the first call takes effect.
void set_product_version(std::string_view version);
// The reported version, or kProductVersionShort when none was set.
std::string_view product_version_string();

}  // namespace tevra::base
