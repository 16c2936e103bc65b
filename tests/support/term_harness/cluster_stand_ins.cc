#include "tests/support/term_harness/cluster_stand_ins.h"

#include <utf8proc.h>

namespace tevra::testing {
namespace {

// Stand-ins come from planes the emulator measures as wide (plane 3) and as narrow (plane 15,
// private use); program output in these tests never holds them.
constexpr std::uint32_t kWideBase = 0x30000;
constexpr std::uint32_t kNarrowBase = 0xF0000;
constexpr std::uint32_t kPlaneSize = 0xFFFE;

void append_utf8(std::string& out, std::uint32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_pictographic(utf8proc_int32_t cp) {
  return utf8proc_get_property(cp)->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}
bool is_regional_indicator(utf8proc_int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// The scalar values of a cluster (the text is whole UTF-8 characters).
std::vector<utf8proc_int32_t> scalars(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Byte length of each extended grapheme cluster of `s`.
std::vector<std::size_t> cluster_lengths(std::string_view s) {
  std::vector<std::size_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_int32_t state = 0, prev = -1;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      n = 1;
      cp = 0xFFFD;
    }
    // The state carried between calls lets utf8proc pair regional indicators and follow ZWJ
    // sequences. For "e", U+0301, "x" the only break is before "x", giving lengths 3 and 1.
    if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, cp, &state)) {
      out.push_back(i - start);
      start = i;
    }
    prev = cp;
    i += static_cast<std::size_t>(n);
  }
  if (start < s.size()) out.push_back(s.size() - start);
  return out;
}

}  // namespace

std::string ClusterStandIns::stand_in_for(std::string_view cluster) {
  const std::vector<utf8proc_int32_t> cps = scalars(cluster);
  if (cps.size() < 2) return std::string(cluster);
  bool vs15 = false, vs16 = false;
  for (std::size_t i = 1; i < cps.size(); ++i) {
    vs15 = vs15 || cps[i] == 0xFE0E;
    vs16 = vs16 || cps[i] == 0xFE0F;
  }
  // A flag, an emoji with a skin tone or in a ZWJ sequence, a keycap or anything with VS16: two
  // columns; an emoji with VS15: one. A letter with combining marks the emulator already joins.
  if (!vs16 && !is_pictographic(cps[0]) && !is_regional_indicator(cps[0])) return std::string(cluster);
  if (skin_tones_apart_ && cps.size() == 2 && cps[1] >= 0x1F3FB && cps[1] <= 0x1F3FF) return std::string(cluster);
  const bool narrow = vs15 && !vs16;
  auto it = ids_.find(cluster);
  if (it == ids_.end()) {
    if (clusters_.size() >= kPlaneSize) return std::string(cluster);
    // The id is the cluster's index in clusters_, so the map entry and the push_back must stay
    // together.
    it = ids_.emplace(std::string(cluster), static_cast<std::uint32_t>(clusters_.size())).first;
    clusters_.push_back(Cluster{std::string(cluster), narrow});
  }
  std::string out;
  append_utf8(out, (narrow ? kNarrowBase : kWideBase) + it->second);
  return out;
}

std::optional<std::string> ClusterStandIns::cluster_of(std::uint32_t cp) const {
  for (const bool narrow : {false, true}) {
    const std::uint32_t base = narrow ? kNarrowBase : kWideBase;
    // The width check rejects an id looked up in the wrong plane: if cluster 2 is wide, U+30002
    // finds it but U+F0002 gives none.
    if (cp >= base && cp - base < clusters_.size() && clusters_[cp - base].narrow == narrow)
      return clusters_[cp - base].text;
  }
  return std::nullopt;
}

// Appends the translated clusters of text to out and leaves the rest in text_. With keep_last,
// "ab" puts "a" in out and keeps "b". Because text_ is overwritten at the end, callers pass a copy
// of it rather than a view.
void ClusterStandIns::take_text(std::string_view text, bool keep_last, std::string& out) {
  const std::vector<std::size_t> lengths = cluster_lengths(text);
  std::size_t pos = 0;
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    if (keep_last && k + 1 == lengths.size()) break;
    out += stand_in_for(text.substr(pos, lengths[k]));
    pos += lengths[k];
  }
  text_.assign(text.substr(pos));
}

std::string ClusterStandIns::translate(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    switch (state_) {
      case State::kGround:
        if (b >= 0x20 && b != 0x7F) {
          text_ += static_cast<char>(b);
          continue;
        }
        // A control byte ends the text run, so even the last cluster goes out now, ahead of the
        // control byte, to keep the output in order.
        if (!text_.empty()) take_text(std::string(text_), false, out);
        if (b == 0x1B) state_ = State::kEscape;
        break;
      case State::kEscape:
        if (b == '[') {
          state_ = State::kControlSequence;
        } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
          state_ = State::kString;
        } else {
          state_ = State::kGround;
        }
        break;
      case State::kControlSequence:
        if (b >= 0x40 && b <= 0x7E) state_ = State::kGround;
        break;
      case State::kString:
        if (b == 0x07) state_ = State::kGround;
        if (b == 0x1B) state_ = State::kStringEscape;
        break;
      case State::kStringEscape:
        // ESC "\" ends the string; an ESC before anything else starts a new sequence.
        state_ = b == '\\' ? State::kGround : State::kEscape;
        if (state_ == State::kEscape) {
          // The ESC is already in out, so this byte is read again as the one following it: in a
          // string cut off by ESC "[", the "[" then opens a control sequence. If i is 0, the
          // unsigned index wraps and the loop's ++i brings it back to 0.
          --i;
          continue;
        }
        break;
    }
    out += static_cast<char>(b);
  }
  if (!text_.empty()) take_text(std::string(text_), true, out);
  return out;
}

std::string ClusterStandIns::flush() {
  std::string out;
  if (!text_.empty()) take_text(std::string(text_), false, out);
  return out;
}

}  // namespace tevra::testing
