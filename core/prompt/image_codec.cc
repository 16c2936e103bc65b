// The one place the image libraries are compiled in. Their functions are kept static so that
// another area embedding the same single-header libraries cannot clash with ours at link time.
#include <cmath>
#include <cstring>
#include <numbers>

#include <webp/decode.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include "core/prompt/attachments.h"

namespace tevra::prompt {

namespace {

// Only changes the pointer type for the decoder; the bytes are not copied and must outlive the
// call.
const stbi_uc* as_uc(std::string_view b) { return reinterpret_cast<const stbi_uc*>(b.data()); }

// The encoder hands over its output in pieces through this callback, so each call must append and
// not overwrite. `context` is the string the encoding function passed in.
void append_to_string(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// One flat table for all outputs: output i reads count[i] source samples from start[i] on, with
// weights that begin at offset[i]. The four vectors are filled together and must stay in step.
struct Taps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // count[i] weights for output i, back to back
  std::vector<std::size_t> offset;
};

// The filter taps that map `src` samples onto `dst` samples along one axis.
Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  // When shrinking, the filter widens with the ratio so that skipped-over samples still contribute
  // and fine detail does not alias; going from 100 to 50 gives a support of 6. When enlarging it
  // stays at 3.
  const double stretch = std::max(1.0, scale);
  const double support = 3.0 * stretch;
  for (std::uint32_t o = 0; o < dst; ++o) {
    // Aligns the centres of samples and not their edges. For 4 samples onto 2, scale is 2 and
    // output 0 is centred at 0.5, midway between sources 0 and 1.
    const double center = (o + 0.5) * scale - 0.5;
    long lo = static_cast<long>(std::ceil(center - support));
    long hi = static_cast<long>(std::floor(center + support));
    // Near the borders the window is cut to samples that exist: in the 4 to 2 case output 0 would
    // reach from -5 to 6 and becomes 0 to 3.
    lo = std::max(lo, 0L);
    hi = std::min(hi, static_cast<long>(src) - 1);
    if (hi < lo) hi = lo;
    t.start.push_back(static_cast<std::uint32_t>(lo));
    t.count.push_back(static_cast<std::uint32_t>(hi - lo + 1));
    t.offset.push_back(t.weights.size());
    double sum = 0;
    const std::size_t first = t.weights.size();
    for (long i = lo; i <= hi; ++i) {
      const double w = lanczos3((static_cast<double>(i) - center) / stretch);
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    // Weights are scaled to add up to 1, which keeps a flat colour unchanged even where the border
    // cut the window. A sum near zero is left alone to avoid the division.
    if (std::fabs(sum) > 1e-12) {
      for (std::size_t k = first; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
    }
  }
  return t;
}

}  // namespace

// The media type given by the caller picks the parser; the content is not used to guess it. Only
// header data is read, so a size returned here does not prove that the pixels can be decoded. The
// pair is width, then height.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> image_dimensions(std::string_view bytes,
                                                                                     std::string_view media_type) {
  if (media_type == "image/webp") {
    int w = 0, h = 0;
    if (!WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h)) {
      return std::unexpected(std::string("invalid WebP header"));
    }
    return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  }
  // Has no bounds check, so each use must first make sure that at + 1 lies inside the input.
  auto be16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) << 8 |
           static_cast<std::uint8_t>(bytes[at + 1]);
  };
  if (media_type == "image/png") {
    // The IHDR chunk comes first: width and height, big-endian, at bytes 16 and 20.
    if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::unexpected(std::string("missing PNG header"));
    // Each 32-bit value is joined from two halves: the bytes 00 00 04 00 give 0 << 16 | 0x0400,
    // which is 1024.
    return std::pair{be16(16) << 16 | be16(18), be16(20) << 16 | be16(22)};
  }
  if (media_type == "image/gif") {
    // The sizes follow the six-byte signature, low byte first: 40 01 reads as 0x0140, or 320. The
    // second one ends at byte 10.
    if (bytes.size() < 10) return std::unexpected(std::string("missing GIF header"));
    auto le16 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) |
             static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8;
    };
    return std::pair{le16(6), le16(8)};
  }
  if (media_type == "image/jpeg") {
    // Walk the marker segments up to the first start-of-frame.
    std::size_t i = 2;
    // Starts behind the two-byte start marker. Four bytes must remain, enough for a marker and the
    // segment length after it.
    while (i + 4 <= bytes.size()) {
      if (static_cast<std::uint8_t>(bytes[i]) != 0xFF) return std::unexpected(std::string("corrupt JPEG marker"));
      const std::uint8_t marker = static_cast<std::uint8_t>(bytes[i + 1]);
      // Repeated 0xFF bytes are padding; stepping by one lets the last of them pair with the real
      // marker code.
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      // These markers stand alone without a length field, so reading one would take unrelated
      // bytes as a size.
      if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
        i += 2;
        continue;
      }
      const std::uint32_t len = be16(i + 2);
      // Frame headers fill this range except for C4, C8 and CC, which mark other segments and hold
      // no image size.
      const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (sof) {
        if (i + 9 > bytes.size()) break;
        // Height is stored before width, at offsets 5 and 7 after marker, length and precision, so
        // the reads are swapped to return width first.
        return std::pair{be16(i + 7), be16(i + 5)};
      }
      if (len < 2) return std::unexpected(std::string("corrupt JPEG segment"));
      // The length counts its own two bytes but not the marker: a segment of length 16 moves the
      // position by 18. A length under 2 would contradict that and is rejected above.
      i += 2 + len;
    }
    return std::unexpected(std::string("JPEG has no frame header"));
  }
  // The decoder takes the length as an int, so a larger input must be refused before the cast.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string("image too big to read"));
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(as_uc(bytes), static_cast<int>(bytes.size()), &w, &h, &comp)) {
    const char* why = stbi_failure_reason();
    return std::unexpected(std::string(why ? why : "unreadable image header"));
  }
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// Both decoders end in the same layout: three bytes per pixel, rows packed without padding. The
// pixels are copied into the image and the library's buffer is then released with that library's
// own function.
std::expected<RgbImage, std::string> decode_image_rgb(std::string_view bytes, std::string_view media_type) {
  RgbImage img;
  if (media_type == "image/webp") {
    int w = 0, h = 0;
    std::uint8_t* px = WebPDecodeRGB(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h);
    if (px == nullptr) return std::unexpected(std::string("invalid WebP data"));
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    img.pixels.assign(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    WebPFree(px);
    return img;
  }
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string("image too big to read"));
  int w = 0, h = 0, comp = 0;
  // The final 3 asks for RGB whatever the file holds; `comp` receives the file's own channel
  // count, which is not needed here.
  stbi_uc* px = stbi_load_from_memory(as_uc(bytes), static_cast<int>(bytes.size()), &w, &h, &comp, 3);
  if (px == nullptr) {
    const char* why = stbi_failure_reason();
    return std::unexpected(std::string(why ? why : "cannot decode image"));
  }
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.pixels.assign(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  stbi_image_free(px);
  return img;
}

// Filtering each axis on its own gives the same kernel as a full two-dimensional pass at far lower
// cost. All four sizes must be nonzero, and the source must hold width * height * 3 bytes.
RgbImage resize_lanczos3(const RgbImage& src, std::uint32_t width, std::uint32_t height) {
  // Horizontal pass into floats, then vertical pass into bytes.
  const Taps hx = make_taps(src.width, width);
  const Taps vy = make_taps(src.height, height);
  // Has the new width but still the old height. Floats keep values below 0 or above 255 intact, so
  // rounding and clipping happen once, at the end.
  std::vector<float> mid(static_cast<std::size_t>(width) * src.height * 3);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* row = &src.pixels[static_cast<std::size_t>(y) * src.width * 3];
    float* out = &mid[static_cast<std::size_t>(y) * width * 3];
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      const float* w = &hx.weights[hx.offset[x]];
      const std::uint8_t* p = row + static_cast<std::size_t>(hx.start[x]) * 3;
      for (std::uint32_t k = 0; k < hx.count[x]; ++k, p += 3) {
        acc[0] += w[k] * p[0];
        acc[1] += w[k] * p[1];
        acc[2] += w[k] * p[2];
      }
      out[x * 3 + 0] = acc[0];
      out[x * 3 + 1] = acc[1];
      out[x * 3 + 2] = acc[2];
    }
  }
  RgbImage dst;
  dst.width = width;
  dst.height = height;
  dst.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  // Sums a whole output row at a time, so the intermediate is read row by row in memory order; it
  // must be cleared for each row.
  std::vector<float> acc(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &vy.weights[vy.offset[y]];
    for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
      const float* row = &mid[static_cast<std::size_t>(vy.start[y] + k) * stride];
      for (std::size_t i = 0; i < stride; ++i) acc[i] += w[k] * row[i];
    }
    std::uint8_t* out = &dst.pixels[static_cast<std::size_t>(y) * stride];
    for (std::size_t i = 0; i < stride; ++i) {
      // The negative filter weights can overshoot at sharp edges; clamping turns -3 into 0 and 261
      // into 255, where a bare cast would wrap around.
      out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
    }
  }
  return dst;
}

// The result grows through the append callback, so no output size has to be known beforehand. With
// a zero width or height the encoder writes nothing and the string stays empty.
std::string encode_jpeg(const RgbImage& image, int quality) {
  std::string out;
  stbi_write_jpg_to_func(append_to_string, &out, static_cast<int>(image.width), static_cast<int>(image.height), 3,
                         image.pixels.data(), quality);
  return out;
}

std::string encode_png(const RgbImage& image) {
  std::string out;
  // The last argument is the distance between rows in bytes; rows are packed, so a width of 100
  // gives 300.
  stbi_write_png_to_func(append_to_string, &out, static_cast<int>(image.width), static_cast<int>(image.height), 3,
                         image.pixels.data(), static_cast<int>(image.width * 3));
  return out;
}

}  // namespace tevra::prompt
