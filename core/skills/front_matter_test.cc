/*
 * Runs small documents through the front-matter functions and compares the outcome with what a
 * table row expects. Each row of the first test holds either the complete ParsedSkillFile or the
 * beginning of the error text, so values and failures share one loop. The second test calls
 * split_front_matter directly, because the raw slices and the error kind do not show in the rows
 * of the first.
 */
#include "core/skills/front_matter.h"

#include <gtest/gtest.h>

namespace tevra::skills {
namespace {

using K = FrontMatterError::Kind;

// Sets the three given fields and leaves the others at their defaults. Since rows compare whole
// objects, a row built with this also expects context, effort and model to stay at those defaults.
ParsedSkillFile file(std::string name, std::string description, std::string body) {
  ParsedSkillFile f;
  f.name = std::move(name);
  f.description = std::move(description);
  f.body = std::move(body);
  return f;
}

TEST(FrontMatter, ParsesOrNamesWhatIsWrong) {
  struct Case {
    std::string label;
    std::string text;
    std::variant<ParsedSkillFile, std::string> want;  // the file, or the error's text
  };
  // These three differ from the plain a/b file in a single field each, so an optional setting that
  // gets lost shows up in its own row.
  ParsedSkillFile forked = file("a", "b", "");
  forked.context = SkillContext::kFork;
  ParsedSkillFile efforts = file("a", "b", "");
  efforts.effort = EffortSetting::kOff;
  ParsedSkillFile modelled = file("a", "b", "");
  modelled.model = "inherit";
  // 65536 bytes is the largest body the rows accept; appending one byte gives the 65537 that must
  // be refused, so the pair pins both sides of the limit.
  const std::string big(65536, 'x');
  const std::vector<Case> cases = {
      {"lf", "---\nname: a\ndescription: b\n---\nBody\n", file("a", "b", "Body\n")},
      {"crlf twin keeps its carriage returns", "---\r\nname: a\r\ndescription: b\r\n---\r\nBody\r\n",
       file("a", "b", "Body\r\n")},
      {"an LF closing line anywhere wins over an earlier CRLF one",
       "---\r\nname: a\r\ndescription: b\r\n---\r\nx\n---\ny", "invalid frontmatter yaml: "},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: a\ndescription: b\n---\n", "missing or malformed frontmatter"},
      {"blank first line", "\n---\nname: a\ndescription: b\n---\n", "missing or malformed frontmatter"},
      {"hyphens then a blank", "--- \nname: a\ndescription: b\n---\n", "missing or malformed frontmatter"},
      {"two delimiter lines first", "---\n---\nBody", "missing or malformed frontmatter"},
      {"closing line without a line end", "---\nname: a\ndescription: b\n---", "missing or malformed frontmatter"},
      {"empty front matter", "---\n\n---\nBody", "invalid frontmatter yaml: EOF while parsing a value"},
      {"body of 65536 bytes", "---\nname: a\ndescription: b\n---\n" + big, file("a", "b", big)},
      {"body of 65537 bytes", "---\nname: a\ndescription: b\n---\n" + big + "y",
       "body too large: 65537 bytes (max 65536)"},
      {"null name", "---\nname:\ndescription: b\n---\n", "missing required field: name"},
      {"empty quoted name", "---\nname: ''\ndescription: b\n---\n", "missing required field: name"},
      {"both missing reports name", "---\nother: 1\n---\n", "missing required field: name"},
      {"blank description", "---\nname: a\ndescription: '   '\n---\n", "missing required field: description"},
      {"Fork is not fork", "---\nname: a\ndescription: b\ncontext: Fork\n---\n",
       "unrecognised value for `context`: Fork"},
      {"quoted fork with blanks", "---\nname: a\ndescription: b\ncontext: '  fork '\n---\n", forked},
      {"empty quoted context", "---\nname: a\ndescription: b\ncontext: ''\n---\n", file("a", "b", "")},
      {"bad context before bad effort", "---\nname: a\ndescription: b\ncontext: x\neffort: max\n---\n",
       "unrecognised value for `context`: x"},
      {"effort max", "---\nname: a\ndescription: b\neffort: max\n---\n", "unrecognised value for `effort`: max"},
      {"effort off", "---\nname: a\ndescription: b\neffort: off\n---\n", efforts},
      {"empty quoted model", "---\nname: a\ndescription: b\nmodel: ''\n---\n", file("a", "b", "")},
      {"model inherit is text", "---\nname: a\ndescription: b\nmodel: inherit\n---\n", modelled},
      {"other keys ignored", "---\nname: a\ndescription: b\nversion: 2\nallowed-tools: [x, y]\n---\n",
       file("a", "b", "")},
      {"name written 123", "---\nname: 123\ndescription: b\n---\n", file("123", "b", "")},
      {"a second name", "---\nname: a\nname: c\ndescription: b\n---\n",
       "invalid frontmatter yaml: duplicate entry with key \"name\" at line 2 column 1"},
      {"a list as front matter", "---\n- a\n- b\n---\n",
       "invalid frontmatter yaml: invalid type: sequence, expected struct SkillFrontmatter at line 1 column 1"},
      {"a sequence as a value", "---\nname: [a]\ndescription: b\n---\n",
       "invalid frontmatter yaml: name: invalid type: sequence, expected a string at line 1 column 7"},
      {"unicode blanks trimmed", "---\nname: \"\u3000a\u00a0\"\ndescription: b\n---\n", file("a", "b", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = parse_front_matter(c.text);
    // A failed ASSERT returns from the whole test, so later rows do not run; the label given to
    // SCOPED_TRACE tells which row stopped it.
    if (const auto* want = std::get_if<ParsedSkillFile>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the start is compared, which lets a row end at "invalid frontmatter yaml: " and leave
      // the parser's own detail open.
      EXPECT_TRUE(got.error().to_string().starts_with(std::get<std::string>(c.want))) << got.error().to_string();
    }
  }
}

TEST(FrontMatter, SplitGivesSlicesAndKinds) {
  auto split = split_front_matter("---\nname: a\n---\nrest");
  ASSERT_TRUE(split.has_value());
  // The line end before the closing delimiter belongs to neither slice, hence no trailing newline
  // here.
  EXPECT_EQ(split->yaml, "name: a");
  EXPECT_EQ(split->body, "rest");
  auto crlf = split_front_matter("---\r\nname: a\r\n---\r\nrest");
  ASSERT_TRUE(crlf.has_value());
  // Only the LF is cut off before the closing line, so with CRLF input the carriage return stays
  // at the end of the yaml slice.
  EXPECT_EQ(crlf->yaml, "name: a\r");
  EXPECT_EQ(split_front_matter("nothing").error().kind, K::kMalformed);
  // The front matter is blank here, yet the error is about the body: the size is judged while
  // splitting, and the error carries the body's length, 70000.
  EXPECT_EQ(split_front_matter("---\n\n---\n" + std::string(70000, 'x')).error(),
            (FrontMatterError{K::kBodyTooLarge, {}, {}, 70000}));
}

}  // namespace
}  // namespace tevra::skills
