// Every valid spelling of the rules, matchers, events and hooks users write, perturbed by each class
// of character a person cannot tell from another (Unicode's format, separator, mark, private-use,
// unassigned, dash and quote classes, variation selectors, fillers, tag characters, compatibility
// and confusable look-alikes, and their neighbours) and by each change of structure (JSON types,
// members given twice, members nothing reads, zero and negative time limits): each perturbed
// spelling is named at start, or reads exactly as its clean form. None is silent and different.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/odd_characters.h"
#include "core/base/utf8.h"
#include "core/hook_config/matcher.h"
#include "core/permissions/rule.h"
#include "core/permissions/rule_meaning.h"
#include "core/permissions/settings.h"
#include "core/permissions/settings_faults.h"
#include "core/tool_traits/builtin_tool_id.h"

namespace tevra::permissions {
namespace {

using nlohmann::json;

// Sorts the outcome of each perturbed spelling into one of three groups: named by a check,
// behaving as written, or neither, which is the silent difference the tests must not find. A test
// passes when the silent list stays empty; the counts are for its log.
struct Tally {
  std::size_t tried = 0;
  std::size_t named = 0;
  std::size_t as_written = 0;
  std::vector<std::string> silent;
  // A spelling that is both named and unchanged counts as named, so the two counters cannot
  // overlap and can be subtracted from the total. The list stops at 20 texts to keep a failure
  // message readable.
  void count(bool is_named, bool same, const std::string& what) {
    ++tried;
    if (is_named) {
      ++named;
    } else if (same) {
      ++as_written;
    } else if (silent.size() < 20) {
      silent.push_back(what);
    }
  }
  // The silent number comes by subtraction and not from the list's length, so the cap does not
  // distort it: 100 tried, 60 named and 15 as written print 25 silent while the list holds 20.
  std::string summary(std::string_view name) const {
    return std::string(name) + ": spellings tried " + std::to_string(tried) + "; named " + std::to_string(named) +
           "; behaving as written " + std::to_string(as_written) + "; silent " +
           std::to_string(tried - named - as_written);
  }
};

// The characters of each class, spread evenly over the class (at most kPerClass of each), with the
// look-alikes of Unicode's data and the neighbours of the classes: characters beside them that
// belong to none (a braille blank, a middle dot, letters of other scripts).
constexpr std::size_t kPerClass = 32;

// Walks the code points once, sorts them into classes by category or by look-alike kind, then
// samples each class evenly, so that no class is dropped while the tests stay short. Characters
// that fit no class fall out here; the few wanted ones come from the fixed list at the end.
std::vector<char32_t> perturbing_characters() {
  std::map<int, std::vector<char32_t>> classes;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are no Unicode scalar values and have no UTF-8 form, so none can stand in a
    // spelling.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Space and printable ASCII are left out because adding one makes a plainly different
    // spelling. The ASCII control characters, 0x00 to 0x1F and 0x7F, stay in.
    if (c == ' ' || (c > 0x20 && c < 0x7F)) continue;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    // The flag catches characters that draw nothing though their category is a letter's, such as
    // the Hangul filler U+3164.
    const bool ignorable = utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->ignorable;
    switch (cat) {
      case UTF8PROC_CATEGORY_CC:
      case UTF8PROC_CATEGORY_CF:
      case UTF8PROC_CATEGORY_ZS:
      case UTF8PROC_CATEGORY_ZL:
      case UTF8PROC_CATEGORY_ZP:
      case UTF8PROC_CATEGORY_MN:
      case UTF8PROC_CATEGORY_MC:
      case UTF8PROC_CATEGORY_ME:
      case UTF8PROC_CATEGORY_PD:
      case UTF8PROC_CATEGORY_PI:
      case UTF8PROC_CATEGORY_PF:
      case UTF8PROC_CATEGORY_CO:
      case UTF8PROC_CATEGORY_CN: classes[cat].push_back(c); break;
      default:
        // Keys from 100 up lie beyond utf8proc's category numbers, so these groups cannot mix with
        // the category classes. The cases above win over the ranges here: the fullwidth hyphen
        // U+FF0D goes with the dashes, not under 101. Adding the category to 103 gives look-alike
        // letters, digits and signs a sample of their own.
        if (ignorable) {
          classes[100].push_back(c);
        } else if (c >= 0xFF01 && c <= 0xFF5E) {
          classes[101].push_back(c);
        } else if (c >= 0x1D400 && c <= 0x1D7FF && base::ascii_fold(c)) {
          classes[102].push_back(c);
        } else if (base::ascii_fold(c)) {
          classes[103 + static_cast<int>(cat)].push_back(c);
        }
        break;
    }
  }
  std::vector<char32_t> out;
  for (const auto& [key, members] : classes) {
    // Integer division sets the step: 320 members step by 10 and give 32, while 40 members step by
    // 1 and all go in. The floor of 1 matters for a class of fewer than 32, whose step would
    // otherwise be 0 and the loop endless.
    const std::size_t step = std::max<std::size_t>(1, members.size() / kPerClass);
    for (std::size_t i = 0; i < members.size(); i += step) out.push_back(members[i]);
  }
  // Added whatever the sampling picked, since most fit no class above. U+3163 and U+3165 stand on
  // either side of the Hangul filler. A character already sampled is merely tried twice.
  for (char32_t c : {0x2800, 0x00B7, 0x2027, 0x02BC, 0x3163, 0x3165, 0x00E9, 0x4E2D, 0x05D0, 0x0416, 0x00DF}) {
    out.push_back(c);
  }
  return out;
}

// A visible letter, digit or sign that is no look-alike is what the writer wrote: a rule or
// matcher holding one says what it spells.
bool written_letter(std::string_view text, std::string_view clean) {
  // The clean form serves just for its length: a text no longer than it had nothing inserted.
  if (text.size() <= clean.size()) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Utf8Step step = base::utf8_decode_at(text, pos);
    // The clean rules and matchers are ASCII, so the first character from 0x80 up is the inserted
    // one and decides the answer. An inserted ASCII control character is passed over, so it is not
    // excused as something the writer meant.
    if (step.scalar >= 0x80) {
      // The ranges rely on the order of utf8proc's category enum. The sign range also spans the
      // dash and quote categories, which is why odd_kind must report nothing odd as well.
      const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(step.scalar));
      const bool letter = cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
      const bool digit = cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO;
      const bool sign = cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_SO;
      return (letter || digit || sign) && base::odd_kind(step.scalar, 'a') == base::OddKind::kNone;
    }
    pos += step.length;
  }
  return false;
}

// The offset counts bytes. It must not exceed the text's size, or substr throws, and it must not
// split a character; ASCII input meets the second condition at every offset.
std::string with_at(std::string_view text, std::size_t at, char32_t c) {
  std::string out(text.substr(0, at));
  base::utf8_append(out, c);
  out.append(text.substr(at));
  return out;
}

// The places a character goes in a spelling: its start, after its first character, inside its
// pattern, before its last character, its end.
std::vector<std::size_t> places(std::string_view text) {
  // The text must not be empty, or size() - 1 wraps around. `Bash(rm*)` has 9 bytes and gives 0,
  // 1, 4, 8 and 9, then 5, the first place inside the parentheses.
  std::vector<std::size_t> out{0, 1, text.size() / 2, text.size() - 1, text.size()};
  if (const std::size_t open = text.find('('); open != std::string_view::npos) out.push_back(open + 1);
  return out;
}

TEST(SettingsPerturbation, EveryPerturbedRuleIsNamedOrReadsAsItsCleanForm) {
  const std::vector<std::string> rules{"Bash(rm*)",
                                       "Bash(git push*)",
                                       "bash(npm publish*)",
                                       "run_bash(rm -rf*)",
                                       "Bash",
                                       "Write(src/**)",
                                       "Write(.env)",
                                       "Read(secrets/**)",
                                       "read_file(.env)",
                                       "Read",
                                       "WebFetch(domain:example.com)",
                                       "WebSearch",
                                       "mcp__server__tool",
                                       "mcp__files__*",
                                       "Bash(echo (a))"};
  const std::vector<char32_t> chars = perturbing_characters();
  Tally tally;
  for (const std::string& clean : rules) {
    auto clean_rules = parse_permission_rule(clean);
    // A clean form that was itself refused or named would make the comparisons below meaningless,
    // so the test stops there.
    ASSERT_TRUE(clean_rules);
    ASSERT_FALSE(permission_rule_meaning_fault(clean)) << clean;
    for (std::size_t at : places(clean)) {
      for (char32_t c : chars) {
        const std::string spelt = with_at(clean, at, c);
        auto parsed = parse_permission_rule(spelt);
        // Either stage may do the naming: the parser by refusing the text, or the meaning check on
        // a text that parses.
        const bool named = !parsed || permission_rule_meaning_fault(spelt).has_value();
        // A rule that parses differently still passes when the added character is a visible
        // letter, digit or sign, because it then says what it spells.
        tally.count(named, (parsed && *parsed == *clean_rules) || written_letter(spelt, clean),
                    visible_rule_text(spelt));
      }
    }
  }
  std::printf("%s\n", tally.summary("rules").c_str());
  EXPECT_TRUE(tally.silent.empty()) << ::testing::PrintToString(tally.silent);
}

TEST(SettingsPerturbation, EveryPerturbedMatcherAndEventIsNamedOrSelectsAsItsCleanForm) {
  const std::vector<std::string> matchers{"run_bash",
                                          "run_bash|write_file",
                                          "read_file|glob|grep",
                                          "mcp__github__create_issue",
                                          "mcp__github__.*",
                                          "regex:^(read|write)_file$",
                                          "write_.*"};
  std::vector<std::string> subjects;
  // Matchers are compared by what they select, so the subjects must tell them apart: the built-in
  // tools, two tools of one MCP server and one of another.
  for (tools::BuiltinToolId id : tools::kAllBuiltinToolIds) subjects.emplace_back(tools::builtin_tool_name(id));
  for (const char* mcp : {"mcp__github__create_issue", "mcp__github__list", "mcp__files__read"})
    subjects.push_back(mcp);
  const std::vector<char32_t> chars = perturbing_characters();
  Tally tally;
  for (const std::string& clean : matchers) {
    ASSERT_FALSE(hook_config::hook_matcher_fault("PreToolUse", clean)) << clean;
    for (std::size_t at : places(clean)) {
      for (char32_t c : chars) {
        const std::string spelt = with_at(clean, at, c);
        const bool named = hook_config::hook_matcher_fault("PreToolUse", spelt).has_value();
        // Starting from !named skips the comparison for a matcher already named. The loop ends at
        // the first subject that the two spellings treat differently.
        bool same = !named;
        for (std::size_t k = 0; same && k < subjects.size(); ++k) {
          same = hook_config::hook_matcher_matches(spelt, subjects[k]) ==
                 hook_config::hook_matcher_matches(clean, subjects[k]);
        }
        tally.count(named, same || (!named && written_letter(spelt, clean)), visible_rule_text(spelt));
      }
    }
  }
  for (std::string_view event : hook_config::hook_event_names()) {
    for (std::size_t at : places(event)) {
      for (char32_t c : chars) {
        const std::string spelt = with_at(event, at, c);
        // The inserted character makes spelt differ from event, so the second argument is false
        // here and every event spelling has to be named. A visible letter is no excuse, unlike in
        // a rule or matcher.
        tally.count(hook_config::hook_event_fault(spelt).has_value(), spelt == event, visible_rule_text(spelt));
      }
    }
  }
  std::printf("%s\n", tally.summary("matchers and events").c_str());
  EXPECT_TRUE(tally.silent.empty()) << ::testing::PrintToString(tally.silent);
}

// A whole settings file changed in one place of its structure: it is refused as unreadable, or a
// fault is named, or it reads exactly as the clean one.
TEST(SettingsPerturbation, EveryChangeOfStructureIsNamedOrReadsAsTheCleanFile) {
  // json::array is spelt out around single objects because the JSON library may take a bare brace
  // list holding one object as that object itself.
  const json handler = {{"type", "command"}, {"command", "exit 0"}, {"timeout", 5}, {"if", "Bash(rm*)"}};
  const json group = {{"matcher", "run_bash"}, {"hooks", json::array({handler})}};
  const json clean = {
      {"permissions", {{"deny", {"Bash(rm*)"}}, {"ask", {"Bash(git push*)"}}}},
      {"hooks",
       {{"PreToolUse", json::array({group})},
        {"SessionStart", json::array({{{"matcher", "startup"},
                                       {"hooks", json::array({{{"type", "command"}, {"command", "exit 0"}}})}}})}}}};
  const std::string clean_text = clean.dump(2);
  auto clean_read = settings_json_from_str(clean_text);
  ASSERT_TRUE(clean_read);
  ASSERT_TRUE(settings_text_faults(clean_text).empty());

  std::vector<std::pair<std::string, std::string>> variants;  // what, text
  // Changes a fresh copy of the clean file, so a variant differs from it in one place and changes
  // do not add up.
  auto with = [&](const std::string& what, const std::function<void(json&)>& change) {
    json v = clean;
    change(v);
    variants.emplace_back(what, v.dump(2));
  };
  // Each member given a value of every other JSON type.
  const std::vector<json> not_text{nullptr, true, 0, -1, 1.5, json::array(), json::object(), json::array({"x"})};
  // -1 and 1.5 are JSON numbers, kept here so that negative and fractional limits are tried too.
  // Zero follows with the sized limits below.
  const std::vector<json> not_number{nullptr, true, -1, 1.5, "5", "", json::array(), json::object()};
  const std::vector<json> not_list{nullptr, true, 0, 1.5, "x", json::object(), json::object({{"x", 1}})};
  // Holds values that are valid somewhere, such as a rule or a list of handlers, so a misplaced
  // key also carries what its right place would accept.
  const std::vector<json> any{nullptr,
                              true,
                              0,
                              -1,
                              1.5,
                              "",
                              "x",
                              "Bash(rm*)",
                              json::array(),
                              json::object(),
                              json::array({handler}),
                              json::object({{"x", 1}})};
  for (const json& value : not_text) {
    const std::string shown = value.dump();
    // Capturing by reference is sound because `with` runs the change before it returns.
    with("matcher " + shown, [&](json& v) { v["hooks"]["PreToolUse"][0]["matcher"] = value; });
    with("command " + shown, [&](json& v) { v["hooks"]["PreToolUse"][0]["hooks"][0]["command"] = value; });
    with("if " + shown, [&](json& v) { v["hooks"]["PreToolUse"][0]["hooks"][0]["if"] = value; });
    with("a deny rule " + shown, [&](json& v) { v["permissions"]["deny"][0] = value; });
    with("type " + shown, [&](json& v) { v["hooks"]["PreToolUse"][0]["hooks"][0]["type"] = value; });
  }
  for (const json& value : not_number) {
    const std::string shown = value.dump();
    with("timeout " + shown, [&](json& v) { v["hooks"]["PreToolUse"][0]["hooks"][0]["timeout"] = value; });
    with("timeout_ms " + shown, [&](json& v) { v["hooks"]["PreToolUse"][0]["hooks"][0]["timeout_ms"] = value; });
  }
  for (const json& value : not_list) {
    const std::string shown = value.dump();
    with("hooks " + shown, [&](json& v) { v["hooks"]["PreToolUse"][0]["hooks"] = value; });
    with("event " + shown, [&](json& v) { v["hooks"]["PreToolUse"] = value; });
    with("deny " + shown, [&](json& v) { v["permissions"]["deny"] = value; });
    // An object is a group's own JSON type, so it is no change of type here.
    if (!value.is_object()) with("group " + shown, [&](json& v) { v["hooks"]["PreToolUse"][0] = value; });
  }
  for (const json& value : any) {
    const std::string shown = value.dump();
    for (const char* key : {"handlers", "hook", "Hooks", "matchers", "Matcher", "if", "command", "commands", "timeout",
                            "type", "description"}) {
      with(std::string("group key ") + key + " " + shown, [&](json& v) { v["hooks"]["PreToolUse"][0][key] = value; });
      // The variant above adds the key beside a working `hooks`; this one takes `hooks` away,
      // leaving the handlers under a wrong name or gone.
      with(std::string("group ") + key + " in place of hooks " + shown, [&](json& v) {
        json g = v["hooks"]["PreToolUse"][0];
        g.erase("hooks");
        g[key] = value;
        v["hooks"]["PreToolUse"][0] = g;
      });
    }
    for (const char* key : {"url", "server", "tool", "prompt", "model", "headers", "allowedEnvVars", "iff", "timout",
                            "timeouts", "matcher", "hooks", "note"}) {
      with(std::string("handler key ") + key + " " + shown,
           [&](json& v) { v["hooks"]["PreToolUse"][0]["hooks"][0][key] = value; });
    }
  }
  // Time limits of every sign and size.
  for (long long ms : {0LL, -1LL, -1000LL, 1LL, 99LL}) {
    with("timeout_ms " + std::to_string(ms),
         [&](json& v) { v["hooks"]["PreToolUse"][0]["hooks"][0]["timeout_ms"] = ms; });
    // The clean file itself has a `timeout` of 5, so small positive numbers are ordinary in that
    // member and are not tried.
    if (ms <= 0) {
      with("timeout " + std::to_string(ms), [&](json& v) { v["hooks"]["PreToolUse"][0]["hooks"][0]["timeout"] = ms; });
    }
  }
  // Matchers and sources of other events, conditions on events without a tool call.
  for (const char* m : {"clear", "compact", "Startup", "startup ", "start", "resume|clear", "regex:^x"}) {
    with(std::string("SessionStart matcher ") + m, [&](json& v) { v["hooks"]["SessionStart"][0]["matcher"] = m; });
  }
  for (const char* m : {"run_bash, write_file", "Bash(rm*)", "run_bash ", "mcp__github", "\xEF\xBD\x92un_bash"}) {
    with(std::string("matcher ") + m, [&](json& v) { v["hooks"]["PreToolUse"][0]["matcher"] = m; });
  }
  with("if on SessionStart", [&](json& v) { v["hooks"]["SessionStart"][0]["hooks"][0]["if"] = "Bash(rm*)"; });
  // Texts the JSON library does not write: members given twice.
  const std::string twice_event = "{\"hooks\": {\"PreToolUse\": " + clean["hooks"]["PreToolUse"].dump() +
                                  ", \"PreToolUse\": []}}";
  // This text and the four after it lack parts of the clean file, such as its `ask` rule, so none
  // can read as the clean form. They have to be refused or named.
  variants.emplace_back("event given twice", twice_event);
  variants.emplace_back("event given twice, the later with hooks", "{\"hooks\": {\"PreToolUse\": [], \"PreToolUse\": " +
                                                                       clean["hooks"]["PreToolUse"].dump() + "}}");
  variants.emplace_back("matcher given twice",
                        R"J({"hooks": {"PreToolUse": [{"matcher": "run_bash", "matcher": "x", "hooks": []}]}})J");
  variants.emplace_back(
      "timeout given twice",
      R"J({"hooks": {"PreToolUse": [{"hooks": [{"type": "command", "command": "true", "timeout": 1, "timeout": 0}]}]}})J");
  variants.emplace_back("deny given twice", R"J({"permissions": {"deny": ["Bash(rm*)"], "deny": []}})J");
  variants.emplace_back("permissions given twice", R"J({"permissions": {"deny": ["Bash(rm*)"]}, "permissions": {}})J");

  // JSON null is how the format writes an optional member left out: such a file reads as the
  // clean one without it.
  std::vector<SettingsJson> as_written{*clean_read};
  // Each accepted form lacks one member, so a text that loses two is not excused. Erasing
  // `timeout_ms` or `cwd`, which the clean file does not have, merely repeats the clean form.
  for (const char* member : {"if", "timeout", "timeout_ms", "cwd"}) {
    json v = clean;
    v["hooks"]["PreToolUse"][0]["hooks"][0].erase(member);
    as_written.push_back(*settings_json_from_str(v.dump()));
  }
  Tally tally;
  for (const auto& [what, text] : variants) {
    auto read = settings_json_from_str(text);
    const bool named = !read || !settings_text_faults(text).empty();
    bool same = false;
    for (const SettingsJson& form : as_written) {
      // The read check comes first because a refused text has no value to look into. Hooks, deny
      // and ask are the parts the clean file fills.
      same = same || (read && read->hooks == form.hooks && read->permissions.deny == form.permissions.deny &&
                      read->permissions.ask == form.permissions.ask);
    }
    tally.count(named, same, what + ": " + text);
  }
  std::printf("%s\n", tally.summary("structures").c_str());
  EXPECT_TRUE(tally.silent.empty()) << ::testing::PrintToString(tally.silent);
}

}  // namespace
}  // namespace tevra::permissions
