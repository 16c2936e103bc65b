#include "ui/term/qr.h"

#include <qrencode.h>

#include <memory>

namespace tevra::term {

std::optional<std::string> qr_text(std::string_view data) {
  // Version 0 lets the encoder pick the smallest version; the string encoder also splits the data
  // into numeric, alphanumeric and byte segments. Data holding a NUL byte goes in one byte segment.
  const std::string copy(data);
  QRcode* raw = copy.find('\0') == std::string::npos
                    ? QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)
                    : QRcode_encodeData(static_cast<int>(copy.size()),
                                        reinterpret_cast<const unsigned char*>(copy.data()), 0, QR_ECLEVEL_L);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(raw, &QRcode_free);
  if (!code) return std::nullopt;
  const int w = code->width;
  auto dark = [&](int x, int y) { return y >= w || (code->data[y * w + x] & 1) != 0; };
  std::string out;
  for (int y = 0; y < w; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < w; ++x) {
      const bool upper_light = !dark(x, y);
      const bool lower_light = !dark(x, y + 1);
      if (upper_light && lower_light) out += "█";
      else if (upper_light) out += "▀";
      else if (lower_light) out += "▄";
      else out += ' ';
    }
  }
  return out;
}

}  // namespace tevra::term
