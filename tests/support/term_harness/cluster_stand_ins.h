// The harness's emulator (libvterm 0.1.4) measures text one character at a time: a skin-toned
// emoji takes four columns there, a ZWJ family six, an emoji with VS16 one, where terminals that
// draw by grapheme cluster give each of them one glyph two columns wide (one column with VS15).
// So that tests see the screen such a terminal shows, the harness hands the emulator a stand-in
// character of that width for each such cluster and reads the cluster back from its cell.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::testing {

class ClusterStandIns {
 public:
  // The program's output (whole UTF-8 characters) as the emulator gets it. The last cluster of
  // a text run waits for the next call, since a skin tone or a joiner may still follow it.
  std::string translate(std::string_view bytes);
  // What still waits, translated.
  std::string flush();
  // The cluster a stand-in character holds; none for any other character.
  std::optional<std::string> cluster_of(std::uint32_t cp) const;
  // Draws an emoji with a skin tone as its parts side by side (four columns), as tmux 3.3 does:
  // such clusters reach the emulator as they are.
  void set_skin_tones_apart(bool on) { skin_tones_apart_ = on; }

 private:
  enum class State : std::uint8_t { kGround, kEscape, kControlSequence, kString, kStringEscape };
  void take_text(std::string_view text, bool keep_last, std::string& out);
  std::string stand_in_for(std::string_view cluster);

  State state_ = State::kGround;
  bool skin_tones_apart_ = false;
  std::string text_;  // text not yet handed on
  struct Cluster {
    std::string text;
    bool narrow = false;
  };
  std::vector<Cluster> clusters_;  // by id: the stand-in is the id in the plane of its width
  std::map<std::string, std::uint32_t, std::less<>> ids_;
};

}  // namespace tevra::testing
