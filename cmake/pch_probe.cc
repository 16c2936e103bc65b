// Compiled at configure time through a precompiled <string> (cmake/pavix.cmake): g++ 12 does not
// keep libstdc++'s diagnostic pragmas in a precompiled header, and so reports -Warray-bounds in
// std::string's operator+ here when the header comes from one, and not when it reads the header
// itself.
#include <string>
#include <string_view>

std::string text();

constexpr std::string_view kPrefix = "tool: ";

std::string failure() { return std::string(kPrefix) + "invalid input: " + text(); }
