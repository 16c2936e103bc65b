#include "core/tools/file/file_diff.h"

#include <gtest/gtest.h>

#include <random>

namespace tevra::tools {
namespace {

using protocol::FileChangeType;

// Applies an edit script to `a` and checks it yields `b`, and that the script is minimal in the
// sense that no line is both deleted and re-inserted identically next to itself.
std::vector<std::string_view> apply(const std::vector<DiffEdit>& script, const std::vector<std::string_view>& a,
                                    const std::vector<std::string_view>& b) {
  std::vector<std::string_view> out;
  for (const auto& e : script) {
    if (e.op == DiffOp::kEqual) {
      EXPECT_EQ(a[e.old_index], b[e.new_index]);
      out.push_back(a[e.old_index]);
    } else if (e.op == DiffOp::kInsert) {
      out.push_back(b[e.new_index]);
    }
  }
  return out;
}

std::size_t edit_count(const std::vector<DiffEdit>& s) {
  std::size_t n = 0;
  for (const auto& e : s) n += e.op != DiffOp::kEqual;
  return n;
}

// The shortest edit distance by the textbook quadratic table, for cross-checking small cases.
std::size_t lcs_distance(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  return a.size() + b.size() - 2 * t[0][0];
}

TEST(MyersLineDiff, ShortestOnRandomInputs) {
  std::mt19937 rng(7);
  const std::string_view alphabet[] = {"a\n", "b\n", "c\n", "d\n"};
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string_view> a(rng() % 20), b(rng() % 20);
    for (auto& x : a) x = alphabet[rng() % 4];
    for (auto& x : b) x = alphabet[rng() % 4];
    auto script = myers_line_diff(a, b);
    EXPECT_EQ(apply(script, a, b), b);
    EXPECT_EQ(edit_count(script), lcs_distance(a, b)) << "round " << round;
  }
}

TEST(FileDiff, NewFileOfThreeLines) {
  auto d = file_diff_from_contents(std::nullopt, std::string("a\nb\nc\n"), "x.txt", "call-1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->change_type, FileChangeType::kCreated);
  EXPECT_EQ(d->tool_call_id, "call-1");
  ASSERT_EQ(d->hunks.size(), 1u);
  const auto& h = d->hunks[0];
  EXPECT_EQ((std::array{h.old_start, h.old_lines, h.new_start, h.new_lines}),
            (std::array<std::uint64_t, 4>{0, 0, 1, 3}));
  EXPECT_EQ(h.lines, (std::vector<std::string>{"+a", "+b", "+c"}));
  EXPECT_EQ(d->stats, (protocol::DiffStats{3, 0}));
  EXPECT_FALSE(d->truncated);
}

TEST(FileDiff, NoRecordForNoChange) {
  EXPECT_FALSE(file_diff_from_contents(std::string("same\n"), std::string("same\n"), "x", "c"));
  EXPECT_FALSE(file_diff_from_contents(std::nullopt, std::string(), "x", "c"));
  EXPECT_FALSE(file_diff_from_contents(std::nullopt, std::nullopt, "x", "c"));
}

TEST(FileDiff, UnifiedTextFormat) {
  const std::string old_text = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16";
  const std::string new_text = "1\n2\n3\n4\nfive\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n";
  EXPECT_EQ(unified_diff(old_text, new_text, "f"),
            "--- a/f\n+++ b/f\n"
            "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"
            "@@ -13,4 +13,4 @@\n 13\n 14\n 15\n-16\n\\ No newline at end of file\n+16\n");
  // A gap of six equal lines joins two changes into one hunk.
  EXPECT_EQ(unified_diff("a\n1\n2\n3\n4\n5\n6\nb\n", "A\n1\n2\n3\n4\n5\n6\nB\n", "f"),
            "--- a/f\n+++ b/f\n@@ -1,8 +1,8 @@\n-a\n+A\n 1\n 2\n 3\n 4\n 5\n 6\n-b\n+B\n");
  EXPECT_EQ(unified_diff("x\n", "", "f"), "--- a/f\n+++ b/f\n@@ -1 +0,0 @@\n-x\n");
}

TEST(FileDiff, RecordDetails) {
  // Deleted file, CRLF kept out of line texts, the marker is no line.
  auto del = file_diff_from_contents(std::string("a\r\nb"), std::nullopt, "f", "c");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->change_type, FileChangeType::kDeleted);
  EXPECT_EQ(del->hunks.at(0).lines, (std::vector<std::string>{"-a", "-b"}));

  auto bin = file_diff_from_contents(std::string(2'000'000, 'x') + '\0', std::string("y"), "f", "c");
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->is_binary);
  EXPECT_TRUE(bin->hunks.empty());

  // Invalid UTF-8 is diffed with replacement characters.
  auto bad = file_diff_from_contents(std::string("\xff\n"), std::string("ok\n"), "f", "c");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->hunks.at(0).lines.at(0), "-\xEF\xBF\xBD");
}

TEST(FileDiff, SizeLimitPerSide) {
  std::string exact(1'048'576, 'a');
  for (std::size_t i = 99; i < exact.size(); i += 100) exact[i] = '\n';
  std::string changed = exact;
  changed[0] = 'b';
  auto d = file_diff_from_contents(exact, changed, "f", "c");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->truncated);
  EXPECT_EQ(d->stats, (protocol::DiffStats{1, 1}));

  auto big = file_diff_from_contents(exact + "z", changed, "f", "c");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->truncated);
  EXPECT_TRUE(big->hunks.empty());
  EXPECT_TRUE(big->raw_unified.empty());
  EXPECT_EQ(big->stats, (protocol::DiffStats{}));
}

TEST(FileDiff, FiveHundredLineCap) {
  // Two hunks: the first has 7 lines (3 context, 1 -, 1 +... ), the second pushes past 500.
  std::string old_text, new_text;
  old_text += "head\n";
  new_text += "HEAD\n";
  for (int i = 0; i < 20; ++i) old_text += "same\n", new_text += "same\n";
  for (int i = 0; i < 495; ++i) new_text += "added line number " + std::to_string(i) + "\n";
  auto d = file_diff_from_contents(old_text, new_text, "f", "c");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->truncated);
  ASSERT_EQ(d->hunks.size(), 1u);  // only the hunk before the one that crosses 500
  EXPECT_EQ(d->stats, (protocol::DiffStats{496, 1}));
  EXPECT_EQ(d->raw_unified.size(), 8192u);
  EXPECT_TRUE(d->raw_unified.starts_with("--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n"));

  // Exactly 500 lines stay whole.
  std::string n500;
  for (int i = 0; i < 500; ++i) n500 += "l\n";
  auto full = file_diff_from_contents(std::nullopt, n500, "f", "c");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->truncated);
  EXPECT_EQ(full->hunks.at(0).lines.size(), 500u);
}

TEST(FileDiff, LargeUnrelatedSidesStayLinear) {
  // Sides with every line different, and the same with a few shared lines scattered through:
  // the diff must finish with memory in proportion to the input.
  std::string a, b;
  for (int i = 0; a.size() < 300'000; ++i)
    a += "old line " + std::to_string(i) + " xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
  for (int i = 0; b.size() < 300'000; ++i) b += std::to_string(i) + " new line\n";
  auto d = file_diff_from_contents(a, b, "f", "c");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->truncated);
  EXPECT_GT(d->stats.lines_removed, 5'000u);
  std::string a2, b2;
  for (int i = 0; i < 20'000; ++i) {
    a2 += (i % 7 == 0) ? "shared " + std::to_string(i) + "\n" : "a" + std::to_string(i) + "\n";
    b2 += (i % 5 == 0) ? "shared " + std::to_string(i) + "\n" : "b" + std::to_string(i) + "\n";
  }
  auto mixed = file_diff_from_contents(a2, b2, "f", "c");
  ASSERT_TRUE(mixed);
  // Lines "shared i" for i divisible by 35 are common to both sides and kept.
  EXPECT_EQ(mixed->stats.lines_removed, 20'000u - (20'000u + 34) / 35);
}

}  // namespace
}  // namespace tevra::tools
