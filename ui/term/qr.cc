/*
 * Encodes data through a QR library opened at run time and draws the module grid as text. The
 * entry points come first, then the encoder is chosen by whether the data holds a NUL, and the
 * grid is walked two module rows at a time. Library trouble comes back as an error, a failed
 * encoding as an empty optional.
 */
#include "ui/term/qr.h"

#include <qrencode.h>

#include <memory>

#include "core/base/shared_library.h"

namespace tevra::term {
namespace {

struct QrLibrary {
  decltype(&::QRcode_encodeString) encode_string = nullptr;
  decltype(&::QRcode_encodeData) encode_data = nullptr;
  decltype(&::QRcode_free) free = nullptr;
};

std::expected<QrLibrary, std::string> open_qr_library(const std::string& name) {
  return base::open_shared_library<QrLibrary>(name, "cannot use the QR code library " + name + ": ",
                                              [](base::SymbolBinder& bind, QrLibrary& lib) {
                                                bind(lib.encode_string, "QRcode_encodeString");
                                                bind(lib.encode_data, "QRcode_encodeData");
                                                bind(lib.free, "QRcode_free");
                                              });
}

}  // namespace

std::expected<std::optional<std::string>, std::string> qr_text(std::string_view data, const char* library) {
  // The default name is the only one outside the tests.
  static auto* const opened = new base::OpenedLibraries<QrLibrary>(&open_qr_library);
  auto lib = opened->get(library);
  if (!lib) return std::unexpected(lib.error());
  const QrLibrary& qr = **lib;
  // Version 0 lets the encoder pick the smallest version; the string encoder also splits the data
  // into numeric, alphanumeric and byte segments. Data holding a NUL byte goes in one byte segment.
  const std::string copy(data);
  // A C string ends at its first NUL, so data holding one needs the call that takes a length.
  QRcode* raw = copy.find('\0') == std::string::npos
                    ? qr.encode_string(copy.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)
                    : qr.encode_data(static_cast<int>(copy.size()), reinterpret_cast<const unsigned char*>(copy.data()),
                                     0, QR_ECLEVEL_L);
  // The code must be released by the library that allocated it; unique_ptr skips the deleter for
  // null, so the check can follow.
  std::unique_ptr<QRcode, decltype(qr.free)> code(raw, qr.free);
  if (!code) return std::nullopt;
  const int w = code->width;
  // Bit 0 is set for a dark module. The width is odd, so the last text line also asks for row w,
  // which is past the data: with w = 21, y = 20 asks for row 21. The bounds test comes first and
  // counts that row as dark, leaving the lower half blank.
  auto dark = [&](int x, int y) { return y >= w || (code->data[y * w + x] & 1) != 0; };
  std::string out;
  for (int y = 0; y < w; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < w; ++x) {
      const bool upper_light = !dark(x, y);
      const bool lower_light = !dark(x, y + 1);
      if (upper_light && lower_light)
        out += "█";
      else if (upper_light)
        out += "▀";
      else if (lower_light)
        out += "▄";
      else
        out += ' ';
    }
  }
  return out;
}

}  // namespace tevra::term
