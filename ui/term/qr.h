// A QR code (Model 2, error correction level L, smallest version) drawn as text with half-block
// characters: each line covers two module rows, light modules shown as blocks, no quiet zone.
// Used by the sign-in screen for the authorization URL.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tevra::term {

// The QR code library, opened by the first code drawn: only the sign-in screen draws one, so no
// other run maps it.
inline constexpr const char* kQrLibraryName = "libqrencode.so.4";

// ceil(w / 2) lines of w characters joined by "\n" (no final one), w = 17 + 4 * version; nullopt
// when no version can hold the data. The error, naming the library, when `library` cannot be
// opened or lacks an entry point.
std::expected<std::optional<std::string>, std::string> qr_text(std::string_view data,
                                                               const char* library = kQrLibraryName);

}  // namespace tevra::term
