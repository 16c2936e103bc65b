/*
 * Runs the path functions over tables of inputs and expected results, with the failing input
 * printed beside a mismatch. The text-only cases use invented paths such as "/proj" that need not
 * exist. The link cases first build a small tree in a temporary folder and compare absolute paths
 * under its real location. No test relies on what another leaves behind.
 */
#include "core/platform/model_path.h"

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

TEST(ResolveToolPath, JoinsExpandsAndNormalises) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::filesystem::path base = "/proj";
  // Passed explicitly, so the outcome does not depend on the HOME of whoever runs the tests.
  const std::filesystem::path home = "/home/me";
  const Case cases[] = {
      {"src/main.rs", "/proj/src/main.rs"},
      {"src/lib/../main.rs", "/proj/src/main.rs"},
      {"./a/./b/", "/proj/a/b"},
      {"", "/proj"},
      {".", "/proj"},
      {"../..", "/"},
      {"../../../x", "/x"},
      {"a/b/../../..", "/"},
      {"/data/x.txt", "/data/x.txt"},
      {"/", "/"},
      {"/..", "/"},
      {"/../etc/passwd", "/etc/passwd"},
      {"//srv//share///f", "/srv/share/f"},
      {"/tmp/", "/tmp"},
      {"...", "/proj/..."},
      {".hidden/./x", "/proj/.hidden/x"},
      // "~" only as the whole first component.
      {"~", "/home/me"},
      {"~/", "/home/me"},
      {"~/notes/../a", "/home/me/a"},
      {"~/../../..", "/"},
      {"~alice/x", "/proj/~alice/x"},
      {"a~/b", "/proj/a~/b"},
      {"x/~/y", "/proj/x/~/y"},
      {"./~", "/proj/~"},
      // A backslash is part of a name on this platform.
      {"src\\lib\\main.rs", "/proj/src\\lib\\main.rs"},
      {"..\\x", "/proj/..\\x"},
      {"C:\\data", "/proj/C:\\data"},
      // Bytes that are not UTF-8 name a real file and stay as they are.
      {"\xff\xfe/x", "/proj/\xff\xfe/x"},
  };
  for (const auto& c : cases) {
    // native() compares the exact text; comparing path objects would go component by component and
    // let a repeated slash through.
    EXPECT_EQ(resolve_tool_path(base, c.text, home).native(), c.want) << "text: " << c.text;
  }
}

TEST(ResolveToolPath, BaseFormsAndMissingHome) {
  EXPECT_EQ(resolve_tool_path("/proj/", "x", std::nullopt).native(), "/proj/x");
  // The base is folded together with the text: "/proj//sub/../x" becomes "/proj/x".
  EXPECT_EQ(resolve_tool_path("/proj//sub/..", "x", std::nullopt).native(), "/proj/x");
  EXPECT_EQ(resolve_tool_path("/", "x", std::nullopt).native(), "/x");
  // Without a home folder "~" is an ordinary name rather than a surprise location.
  EXPECT_EQ(resolve_tool_path("/proj", "~/x", std::nullopt).native(), "/proj/~/x");
  EXPECT_EQ(resolve_tool_path("/proj", "~", std::nullopt).native(), "/proj/~");
  // What a check sees is what an open call would see: nothing after a NUL byte.
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after the NUL in the argument. Without the cut, the ".." would
  // remove the ".env" component and the result would be "/proj/x".
  EXPECT_EQ(resolve_tool_path("/proj", ".env\0/../x"sv, std::nullopt).native(), "/proj/.env");
  // The cut leaves an empty text, so the base comes back and "/etc" plays no part.
  EXPECT_EQ(resolve_tool_path("/proj", "\0/etc"sv, std::nullopt).native(), "/proj");
  // A home given with a trailing slash still joins cleanly.
  EXPECT_EQ(resolve_tool_path("/proj", "~/x", std::filesystem::path("/home/me/")).native(), "/home/me/x");
}

TEST(NormalizeLexically, RelativePathsKeepWhatTheyCannotResolve) {
  struct Case {
    std::string in;
    std::string want;
  };
  // In "../a/../.." the first ".." stays, "a" is pushed and popped, and the last ".." finds ".."
  // at the back and is kept too.
  const Case cases[] = {
      {"", "."},   {"./", "."},      {"a/..", "."},           {"a/../../b", "../b"},   {"../..", "../.."},
      {"//", "/"}, {"a//b/", "a/b"}, {"/a/./b/../c", "/a/c"}, {"../a/../..", "../.."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_lexically(c.in), c.want) << "in: " << c.in;
}

TEST(RelativeDisplayPath, ShortensOnlyInsideTheFolder) {
  struct Case {
    std::string path, cwd, want;
  };
  // For "/proj//" both slashes go before the equality test, giving "."; for "/" nothing is left of
  // `cwd`, so "/a" is cut after its first slash.
  const Case cases[] = {
      {"/proj/src/a.rs", "/proj/", "src/a.rs"},
      {"/proj/src/a.rs", "/proj", "src/a.rs"},
      {"/proj", "/proj", "."},
      {"/proj", "/proj//", "."},
      {"/other/x", "/proj", "/other/x"},
      {"/project/x", "/proj", "/project/x"},
      {"/Proj/x", "/proj", "/Proj/x"},
      {"/a", "/", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_display_path(c.path, c.cwd), c.want) << c.path << " in " << c.cwd;
  }
}

TEST(PathWithin, WholeComponentsOnly) {
  struct Case {
    std::string path, root;
    bool want;
  };
  // "/pro" is a prefix of the root rather than the reverse and must fail; "relative/x" reaches the
  // branch for a root of "/", which wants a leading slash.
  const Case cases[] = {
      {"/proj", "/proj", true},    {"/proj/a/b", "/proj", true}, {"/project/a", "/proj", false},
      {"/proj/a", "/proj/", true}, {"/anything", "/", true},     {"/pro", "/proj", false},
      {"relative/x", "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.root), c.want) << c.path << " in " << c.root;
}

TEST(ResolveLinksAllowMissing, FollowsLinksKeepsMissingTails) {
  namespace fs = std::filesystem;
  tevra::testing::TempDir tmp("pavix-links");
  // The temporary folder may itself be reached through a link, which the function would resolve;
  // starting from the canonical form keeps that out of the expected values.
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "real/sub");
  fs::create_directories(root / "outside");
  fs::create_directory_symlink(root / "real", root / "via");
  fs::create_directory_symlink("real/sub", root / "rel");  // relative target
  // The target's folder exists but the file does not: the link is followed and the absent last
  // name is kept.
  fs::create_symlink(root / "outside/later.txt", root / "dangling");
  // Relative to "real", where the link is stored, so it leads to "outside/x" beside "real".
  fs::create_symlink("../outside/x", root / "real/up");
  fs::create_symlink("loop-b", root / "loop-a");
  fs::create_symlink("loop-a", root / "loop-b");
  struct Case {
    fs::path in;
    fs::path want;
  };
  // Folding "rel/../x" as text would give "x" directly under the root; following "rel" to
  // "real/sub" first gives "real/x".
  const Case cases[] = {
      {root / "via/sub/f.txt", root / "real/sub/f.txt"},
      {root / "via/new/deeper/f", root / "real/new/deeper/f"},
      {root / "rel/../x", root / "real/x"},  // ".." applies to where the link leads
      {root / "dangling", root / "outside/later.txt"},
      {root / "via/up", root / "outside/x"},
      {root / "missing/../real", root / "real"},
      {root / "./real/./sub/", root / "real/sub"},
      {root / "loop-a/x", root / "loop-a/x"},  // a loop falls back to the lexical form
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_links_allow_missing(c.in), c.want) << c.in;
}

TEST(NormalizeAsOpened, DotsAfterALinkClimbFromWhereItLeads) {
  namespace fs = std::filesystem;
  tevra::testing::TempDir tmp("pavix-opened");
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "usr/bin");
  fs::create_directories(root / "home/proj/a/b");
  // With X11 leading back to "usr/bin", the first ".." gives "usr" and the second the root; text
  // folding would end in "usr/home".
  fs::create_directory_symlink(".", root / "usr/bin/X11");
  // From "c" the climb starts in "proj/a/b", so three steps reach "home", where text folding would
  // reach the root.
  fs::create_directory_symlink("a/b", root / "home/proj/c");
  // A link to a link: "x" has to be followed through X11 to "usr/bin" before climbing.
  fs::create_directory_symlink(root / "usr/bin/X11", root / "home/proj/x");
  const std::string r = root.string();
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {r + "/usr/bin/X11/../../home", r + "/home"},
      {r + "/home/proj/c/../../..", r + "/home"},
      {r + "/home/proj/x/../..", r},
      {r + "/home/proj/x/sub/..", r + "/home/proj/x"},  // no link right before the ".."
      {r + "/home/proj/a/b/../../c", r + "/home/proj/c"},
      {r + "/missing/../home", r + "/home"},  // what does not exist folds as written
      {"a/../b", "b"},
      {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_as_opened(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tevra::platform
