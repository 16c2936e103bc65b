/*
 * Pins down the glob dialect through pairs of glob and path, then checks that unfinished syntax is
 * refused when the glob is compiled. The pairs matter most where this dialect differs from others:
 * "*" and "?" cross slashes, and matching is case-sensitive and covers the whole path.
 */
#include "core/tools/search/path_glob.h"

#include <gtest/gtest.h>

namespace tevra::tools::search {
namespace {

TEST(PathGlob, StarAndQuestionCrossSlashes) {
  struct Case {
    const char* glob;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"*.rs", "a.rs", true},
      {"*.rs", "src/a/b.rs", true},
      {"src/*.rs", "src/a/b.rs", true},
      {"src/*.rs", "lib/a.rs", false},
      {"**/*.js", "app.js", true},
      {"**/*.js", "dist/app.js", true},
      {"src/**/*.ts", "src/a.ts", true},
      {"src/**/*.ts", "src/x/y/a.ts", true},
      {"a?c", "a/c", true},
      {"*.{rs,ts}", "x/y.ts", true},
      {"*.{rs,ts}", "x/y.js", false},
      {"*.{a,{b,c}}", "f.c", true},
      {"[ab].txt", "b.txt", true},
      {"[!ab].txt", "c.txt", true},
      {"[!ab].txt", "a.txt", false},
      {"src", "src", true},
      {"src", "src/x", false},
      {"*.RS", "a.rs", false},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"x,y", "x,y", true},
      {"f(1)+.txt", "f(1)+.txt", true},
  };
  for (const auto& c : cases) {
    auto g = PathGlob::compile(c.glob);
    // The streamed part is evaluated only when the assertion fails, so error() is never called on
    // a glob that compiled.
    ASSERT_TRUE(g) << c.glob << ": " << g.error();
    EXPECT_EQ(g->matches(c.path), c.want) << c.glob << " vs " << c.path;
  }
}

TEST(PathGlob, MalformedPatternsAreRefused) {
  // One case for each construct left open: a class, a brace group and a trailing backslash.
  for (const char* bad : {"[abc", "{a,b", "x\\"}) {
    EXPECT_FALSE(PathGlob::compile(bad)) << bad;
  }
  EXPECT_EQ(PathGlob::compile("[abc").error(), "unclosed character class; missing ']'");
}

}  // namespace
}  // namespace tevra::tools::search
