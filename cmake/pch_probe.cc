// Compiled at configure time through a precompiled <string> (cmake/pavix.cmake): g++ 12 reports
// -Warray-bounds and -Wrestrict in std::string's operator+ here when the header comes from a
// precompiled header, and not when it is read as the system header it is.
#include <string>
#include <string_view>

std::string text();

constexpr std::string_view kPrefix = "tool: ";

std::string failure() { return std::string(kPrefix) + "invalid input: " + text(); }
