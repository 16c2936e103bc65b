/*
 * Turns a query and pre-tokenized entries into a short ranked list. Each entry passes the required
 * terms, then the excluded ones, then scoring, and one without points is dropped; the rest are
 * sorted and cut to the limit. Matching is equality of whole tokens, so query terms must already
 * be lowercased and split the way the tokens are. Nothing is kept between calls.
 */
#include "core/discovery/search.h"

#include <algorithm>
#include <limits>

#include "core/base/utf8.h"

namespace tevra::discovery {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view term) {
  return std::find(list.begin(), list.end(), term) != list.end();
}

bool present(const EntryTokens& t, std::string_view term) {
  return contains(t.name, term) || contains(t.keywords, term) || contains(t.description, term);
}

// The flag is kept beside the score because it also breaks ties after it has raised the
// multiplier.
struct Row {
  std::int32_t score = 0;
  bool always_on = false;
  DiscoveryHit hit;
};

}  // namespace

SkillAllowList skill_allow_list_from(const config::DiscoveryConfig& config) {
  SkillAllowList allow;
  allow.names.insert(config.always_on_skills.begin(), config.always_on_skills.end());
  allow.prefixes = config.always_on_skill_prefixes;
  return allow;
}

std::vector<DiscoveryHit> discovery_search_rank(const DiscoveryQuery& query, const std::vector<SearchEntry>& entries,
                                                const std::vector<EntryTokens>& tokens) {
  std::vector<Row> rows;
  const std::size_t n = std::min(entries.size(), tokens.size());
  for (std::size_t i = 0; i < n; ++i) {
    const SearchEntry& e = entries[i];
    const EntryTokens& t = tokens[i];
    // An empty must list lets every entry through, since all_of over nothing is true.
    if (!std::all_of(query.must.begin(), query.must.end(), [&](const std::string& m) { return present(t, m); })) {
      continue;
    }
    if (std::any_of(query.must_not.begin(), query.must_not.end(),
                    [&](const std::string& m) { return m == e.kind || present(t, m); })) {
      continue;
    }
    std::int64_t points = 0;
    // Only terms score, so a required word earns points only if the caller lists it here too. A
    // word found in all three token lists earns 3 + 4 + 1 = 8.
    for (const auto& term : query.terms) {
      if (contains(t.name, term)) points += 3;
      if (contains(t.keywords, term)) points += 4;
      if (contains(t.description, term)) points += 1;
    }
    if (points == 0) continue;
    Row row;
    // A tool whose name is on the allow-list still gets the plain multiplier; the boost is for
    // skills.
    row.always_on = e.kind == kKindSkill && name_matches_allow_list(query.allow, e.name);
    // Terms come from one query line, so the points stay far below the 32-bit range; clamp anyway.
    std::int64_t score = points * (row.always_on ? 15 : 10);
    row.score = static_cast<std::int32_t>(std::min<std::int64_t>(score, std::numeric_limits<std::int32_t>::max()));
    row.hit = DiscoveryHit{e.name, truncate_description_80(e.description), std::string(e.kind)};
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.score != b.score) return a.score > b.score;
    // Reached for instance when an always-on skill with 2 points (2 x 15) meets another entry with
    // 3 points (3 x 10): both have 30.
    if (a.always_on != b.always_on) return a.always_on;
    return a.hit.name < b.hit.name;
  });
  std::vector<DiscoveryHit> out;
  for (std::size_t i = 0; i < rows.size() && i < query.limit; ++i) out.push_back(std::move(rows[i].hit));
  return out;
}

bool name_matches_allow_list(const SkillAllowList& allow, std::string_view name) {
  std::string_view short_name = name;
  if (auto colon = name.find(':'); colon != std::string_view::npos) short_name = name.substr(colon + 1);
  if (allow.names.contains(name) || allow.names.contains(short_name)) return true;
  // An empty prefix would match every name.
  return std::any_of(allow.prefixes.begin(), allow.prefixes.end(),
                     [&](const std::string& p) { return name.starts_with(p) || short_name.starts_with(p); });
}

std::string truncate_description_80(std::string_view text) {
  if (base::utf8_count(text) <= 80) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  // Stepping by decoded characters keeps the cut off the middle of a multi-byte sequence; 77 plus
  // three dots makes 80.
  for (int i = 0; i < 77 && pos < text.size(); ++i) {
    auto step = base::utf8_decode_at(text, pos);
    pos += step.length;
  }
  out.assign(text.substr(0, pos));
  out += "...";
  return out;
}

}  // namespace tevra::discovery
