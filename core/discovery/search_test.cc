/*
 * Checks the ranking, its filters and tie order, the allow-list and the description cut on small
 * hand-made entry lists. Entries go through the real tokenizer, so the expected scores also depend
 * on how names split: "web_search" counts as the two tokens web and search. A test adds entries to
 * a Fixture, builds a query with the helper and usually compares only the order of the returned
 * names.
 */
#include "core/discovery/search.h"

#include <gtest/gtest.h>

#include "core/discovery/tokens.h"

namespace tevra::discovery {
namespace {

struct Fixture {
  std::vector<SearchEntry> entries;
  std::vector<EntryTokens> tokens;
  void add(std::string name, std::string description, std::string_view kind, std::string keywords = "") {
    // Tokens are made first because the entry below moves name and description away. Pushing to
    // both lists in one call keeps them parallel, as the ranking expects.
    tokens.push_back(
        EntryTokens{discovery_tokenize(name), discovery_tokenize(keywords), discovery_tokenize(description)});
    entries.push_back(SearchEntry{std::move(name), std::move(description), kind});
  }
};

// Required words are put in front of the plain ones in terms; otherwise they would filter but earn
// no points. That is why must is copied first and moved only afterwards.
DiscoveryQuery query(std::vector<std::string> must, std::vector<std::string> must_not, std::vector<std::string> plain) {
  DiscoveryQuery q;
  q.must = must;
  q.must_not = std::move(must_not);
  q.terms = std::move(must);
  q.terms.insert(q.terms.end(), plain.begin(), plain.end());
  return q;
}

std::vector<std::string> names(const std::vector<DiscoveryHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.name);
  return out;
}

TEST(DiscoverySearch, ScoresNameKeywordAndDescriptionAndRanks) {
  Fixture f;
  f.add("web_search", "Search the web", kKindBuiltin);            // web: 3+1, search: 3+1 -> 80
  f.add("web_fetch", "Fetch a page", kKindBuiltin);               // web: 3 -> 30
  f.add("mcp__docs__lookup", "Look things up", kKindMcp, "web");  // web: 4 -> 40
  f.add("grep", "Search file contents", kKindBuiltin);            // search: 1 -> 10
  auto hits = discovery_search_rank(query({}, {}, {"web", "search"}), f.entries, f.tokens);
  EXPECT_EQ(names(hits), (std::vector<std::string>{"web_search", "mcp__docs__lookup", "web_fetch", "grep"}));
  EXPECT_EQ(hits[1].kind, "mcp");
  // A term with an underscore never equals a token.
  EXPECT_TRUE(discovery_search_rank(query({}, {}, {"web_search"}), f.entries, f.tokens).empty());
  // Only must_not terms: nothing scores.
  EXPECT_TRUE(discovery_search_rank(query({}, {"mcp"}, {}), f.entries, f.tokens).empty());
  // The limit cuts; 0 gives nothing.
  auto q = query({}, {}, {"web", "search"});
  q.limit = 2;
  EXPECT_EQ(discovery_search_rank(q, f.entries, f.tokens).size(), 2u);
  q.limit = 0;
  EXPECT_TRUE(discovery_search_rank(q, f.entries, f.tokens).empty());
}

TEST(DiscoverySearch, MustAndMustNotFilter) {
  Fixture f;
  f.add("mcp__docs__search", "Search docs", kKindMcp);
  f.add("mcp__x__y", "Search things", kKindMcp);  // tokens contain "mcp" from the name
  f.add("search_and_read", "Search and read", kKindBuiltin);
  f.add("deploy", "search deploys", kKindSkill);
  // Both names hold the token mcp, which is required and also scores 3. The first adds 3 + 1 for
  // search, giving 70; the second adds 1 from its description, giving 40.
  EXPECT_EQ(names(discovery_search_rank(query({"mcp"}, {}, {"search"}), f.entries, f.tokens)),
            (std::vector<std::string>{"mcp__docs__search", "mcp__x__y"}));
  // must_not matches the kind label even where no token says so.
  Fixture g;
  g.add("lookup", "search", kKindMcp);  // name without the mcp token
  g.add("grep", "search", kKindBuiltin);
  EXPECT_EQ(names(discovery_search_rank(query({}, {"mcp"}, {"search"}), g.entries, g.tokens)),
            (std::vector<std::string>{"grep"}));
  // The two kind labels remove the builtin and the skill, though neither word is among their
  // tokens.
  EXPECT_EQ(names(discovery_search_rank(query({}, {"skill", "builtin"}, {"search"}), f.entries, f.tokens)),
            (std::vector<std::string>{"mcp__docs__search", "mcp__x__y"}));
}

TEST(DiscoverySearch, TiesPutAlwaysOnSkillsFirstThenNames) {
  Fixture f;
  f.add("zeta", "deploy things", kKindBuiltin);
  f.add("beta", "deploy things", kKindSkill);
  f.add("alpha", "deploy things", kKindBuiltin);
  auto q = query({}, {}, {"deploy"});
  // All three score 10 from the description, so names decide, not the order of adding. A skill
  // outside the allow-list gets no preference.
  EXPECT_EQ(names(discovery_search_rank(q, f.entries, f.tokens)), (std::vector<std::string>{"alpha", "beta", "zeta"}));
  // An always-on skill scores x15: 1 point gives 15 against 10.
  q.allow.names.insert("beta");
  EXPECT_EQ(names(discovery_search_rank(q, f.entries, f.tokens)), (std::vector<std::string>{"beta", "alpha", "zeta"}));
  // Terms given twice count twice.
  auto twice = query({}, {}, {"deploy", "deploy"});
  EXPECT_EQ(discovery_search_rank(twice, f.entries, f.tokens).size(), 3u);
}

TEST(DiscoverySearch, AllowListMatchesNameOrShortName) {
  SkillAllowList allow;
  allow.names = {"deploy-web"};
  allow.prefixes = {"deploy-"};
  struct Case {
    std::string name;
    bool want;
  };
  // With both lists filled, "deploy-web" matches by name and by prefix alike. The separate lists
  // prove that each way works alone.
  SkillAllowList names_only{{"deploy-web"}, {}};
  SkillAllowList prefix_only{{}, {"deploy-"}};
  // "deploy" fails because it is shorter than the prefix "deploy-" and is not an allowed name
  // itself.
  const Case cases[] = {{"p:deploy-web", true}, {"deploy-web", true}, {"p:other", false}, {"deploy", false}};
  for (const auto& c : cases) EXPECT_EQ(name_matches_allow_list(allow, c.name), c.want) << c.name;
  EXPECT_TRUE(name_matches_allow_list(names_only, "p:deploy-web"));
  EXPECT_TRUE(name_matches_allow_list(prefix_only, "p:deploy-api"));
  // Only the first colon splits, so the short name is "q:deploy-api", which does not start with
  // "deploy-".
  EXPECT_FALSE(name_matches_allow_list(prefix_only, "p:q:deploy-api"));
  auto from_config = skill_allow_list_from(config::DiscoveryConfig{});
  // This and the next check rest on the default values of DiscoveryConfig; changing those defaults
  // can break them.
  EXPECT_TRUE(name_matches_allow_list(from_config, "nurvle"));
  EXPECT_TRUE(name_matches_allow_list(from_config, "plug:brix-ui"));
}

TEST(DiscoverySearch, DescriptionCutAt80Characters) {
  // The limit is inclusive: 80 characters stay whole, while 81 become 77 and three dots, which is
  // 80 again.
  std::string s80(80, 'a');
  EXPECT_EQ(truncate_description_80(s80), s80);
  EXPECT_EQ(truncate_description_80(s80 + "b"), std::string(77, 'a') + "...");
  // Each character takes three bytes in UTF-8, so counting bytes would cut far too early and
  // inside a character, as 77 is not a multiple of three.
  std::string zh;
  for (int i = 0; i < 81; ++i) zh += "字";
  std::string want;
  for (int i = 0; i < 77; ++i) want += "字";
  EXPECT_EQ(truncate_description_80(zh), want + "...");
}

}  // namespace
}  // namespace tevra::discovery
