// Keeps the log of facts and works out what they say about resources, so that a bounded set can be
// chosen for injection. push_fact adds entries without repeating live ones; replaced entries stay
// in the log and are skipped through live(). availability_verdict and resource_keys read a fact's
// text with regular expressions, conflict_groups combines them to find resources with opposing
// verdicts, and select_injected_facts favors such facts when room is short. The code unit width
// has to be defined before pcre2.h is included, since it decides which library variant the
// unsuffixed names mean.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/agent/governance/fact_log.h"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>

#include "core/agent/governance/text.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"

namespace tevra::agent::governance {

// Looks for live entries with the same type, scope and content. If the evidence matches too, that
// entry is returned unchanged and the given turn and count are dropped. If only the evidence
// differs, a new entry is added and supersedes the first such match, with no ranking between kinds
// of evidence. The returned reference points into log.entries, so don't hold it across another
// push.
const FactEntry& push_fact(FactLog& log, std::uint32_t turn, FactType type, std::string_view scope,
                           std::string_view content, FactEvidence evidence, std::uint32_t observation_count) {
  std::optional<std::size_t> other_evidence;
  for (std::size_t i = 0; i < log.entries.size(); ++i) {
    const auto& f = log.entries[i];
    if (!f.live() || f.type != type || f.scope != scope || f.content != content) continue;
    if (f.evidence == evidence) return f;
    if (!other_evidence) other_evidence = i;
  }
  log.next_seq += 1;
  FactEntry e;
  e.id = format_seq_id("F", log.next_seq);
  e.turn = turn;
  e.type = type;
  e.scope = std::string(scope);
  e.content = std::string(content);
  e.evidence = evidence;
  e.observation_count = observation_count == 0 ? 1 : observation_count;
  // Has to come before the push, which moves e and its id away.
  if (other_evidence) log.entries[*other_evidence].superseded_by = e.id;
  log.entries.push_back(std::move(e));
  return log.entries.back();
}

const FactEntry& push_confirmed_fact(FactLog& log, std::uint32_t turn, FactType type, std::string_view scope,
                                     std::string_view content) {
  return push_fact(log, turn, type, scope, content, FactEvidence::kConfirmed, 1);
}

const FactEntry& record_scoped_fact(GovernanceState& state, std::uint32_t turn, FactType type,
                                    std::string_view content) {
  const std::string scope = state.default_scope();
  return push_confirmed_fact(state.data.facts, turn, type, scope, content);
}

void mark_superseded(FactLog& log, std::string_view id, std::string_view by) {
  // A fact given as its own replacement is left alone; marking it would retire it with nothing in
  // its place.
  if (id == by) return;
  for (auto& f : log.entries) {
    if (f.live() && f.id == id) {
      f.superseded_by = std::string(by);
      return;
    }
  }
}

// Ids are grouped by marker, not by place in the text: "anchor=tool:b call_id=a" yields a, then b.
// Repeated ids are kept once, and a marker with no id characters after it adds nothing.
std::vector<std::string> fact_pointer_ids(std::string_view content) {
  std::vector<std::string> ids;
  for (std::string_view marker : {std::string_view("call_id="), std::string_view("anchor=tool:")}) {
    std::size_t pos = 0;
    while ((pos = content.find(marker, pos)) != std::string_view::npos) {
      std::size_t start = pos + marker.size();
      std::size_t end = start;
      while (end < content.size() && is_id_char(content[end])) ++end;
      if (end > start) {
        std::string id(content.substr(start, end - start));
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
      }
      pos = end;
    }
  }
  return ids;
}

bool has_tool_pointer(std::string_view content) { return !fact_pointer_ids(content).empty(); }

bool live_fact_points_at(const FactLog& log, std::string_view call_id) {
  for (const auto& f : log.entries) {
    if (!f.live()) continue;
    for (const auto& id : fact_pointer_ids(f.content)) {
      if (id == call_id) return true;
    }
  }
  return false;
}

// Gives ids a numeric order, so that F10 sorts after F9, which text order would reverse. The
// digits must run from the first one to the end of the id: F12 gives 12, while F12a, an id without
// digits and a number too large for 64 bits give 0.
std::uint64_t fact_order_number(std::string_view id) {
  std::size_t i = 0;
  while (i < id.size() && !(id[i] >= '0' && id[i] <= '9')) ++i;
  if (i == id.size()) return 0;
  std::uint64_t n = 0;
  for (std::size_t j = i; j < id.size(); ++j) {
    char c = id[j];
    if (c < '0' || c > '9') return 0;
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// ---- regular expressions ------------------------------------------------------------------------

namespace {

// A compiled pattern with Unicode-aware classes: \b, \s and \d follow Unicode properties, so
// CJK text and U+3000 behave as the rules expect.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // If the pattern does not compile, code_ stays null; find_all then returns nothing and matches
    // returns false.
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &offset, nullptr));
  }
  // Offsets are bytes into the searched text. groups[0] is capture group 1, as the whole match is
  // in start and end. Groups after the last one that took part are absent, so check the size
  // before indexing.
  struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::pair<std::size_t, std::size_t>> groups;
  };
  // All non-overlapping matches, left to right.
  std::vector<Match> find_all(std::string_view text) const {
    std::vector<Match> out;
    if (!code_) return out;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    PCRE2_SIZE start = 0;
    const std::uint32_t options = 0;
    while (start <= text.size()) {
      int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options,
                           md.get(), nullptr);
      if (rc < 0) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      Match m;
      m.start = ov[0];
      m.end = ov[1];
      for (int g = 1; g < rc; ++g) m.groups.push_back({ov[2 * g], ov[2 * g + 1]});
      out.push_back(m);
      // After an empty match the search has to move on or it would find the same one again. It
      // skips a whole character, because a start inside one is an error in UTF mode: at a
      // three-byte character, start moves by 3.
      if (ov[1] == ov[0]) {
        if (ov[1] >= text.size()) break;
        start = ov[1] + 1;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
      } else {
        start = ov[1];
      }
    }
    return out;
  }
  bool matches(std::string_view text) const {
    if (!code_) return false;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    return pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), nullptr) >=
           0;
  }

 private:
  struct Free {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
  };
  std::unique_ptr<pcre2_code, Free> code_;
};

// Compiled once, on first use, and shared afterwards. The English words need word boundaries so
// that "download" does not count as "down". The Chinese terms have none, because Chinese
// characters are word characters here and adjoining text would hide the term.
const Pattern& negative_re() {
  static const Pattern p(
      "(?i)不可用|不可达|不连通|连不上|无法访问|无法连接|访问不了|连接失败|访问失败|请求失败|验证失败|连通失败|"
      "探测失败|超时|拦截|封禁|禁止访问|拒绝连接|连接被拒|失效|过期|不通|勿重试|勿再重试|不要重试|不要再重试|"
      "别再重试|撤销|宕机|挂了|\\b(unavailable|unreachable|blocked|refused|forbidden|failed|failing|fails|"
      "timeout|timed out|down|broken|dead|denied)\\b");
  return p;
}
// Catches a negation in front of a positive term. 未通过 matches nothing in negative_re, and
// positive_re would find 通过 in it and call it available.
const Pattern& negated_positive_re() {
  static const Pattern p("(?i)(?:未|没|无法|不)\\s*(?:可用|可达|连通|成功|通过|正常|有效|连接|访问)");
  return p;
}
const Pattern& positive_re() {
  static const Pattern p(
      "(?i)可用|可达|连通|成功|通过|正常|有效|\\b(available|reachable|working|works|ok|okay|succeeded|success|"
      "successful|connected|healthy|verified)\\b");
  return p;
}
const Pattern& url_re() {
  static const Pattern p("(?i)\\bhttps?://[^\\s\"'<>（）()\\[\\]{}，。；、]+");
  return p;
}
// Group 1 is the host and group 2 the port. A name other than localhost needs at least one dot, so
// "cache:6379" is not matched.
const Pattern& host_port_re() {
  static const Pattern p(
      "(?i)\\b((?:\\d{1,3}\\.){3}\\d{1,3}|localhost|[a-z0-9][a-z0-9-]*(?:\\.[a-z0-9-]+)+):(\\d{1,5})\\b");
  return p;
}

// Loops because marks can be stacked: a closing bracket followed by 。 takes two removals. The set
// holds strings, not chars, because the full-width marks take several bytes.
std::string_view strip_trailing_punct(std::string_view s) {
  static constexpr std::array<std::string_view, 17> kSet{",",  ".",  ";", ":", "!", "?", "。", "，", "；",
                                                         "：", "、", ")", "]", "}", ">", "\"", "'"};
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (auto c : kSet) {
      if (s.ends_with(c)) {
        s.remove_suffix(c.size());
        changed = true;
        break;
      }
    }
  }
  return s;
}

bool is_source_extension(std::string_view ext) {
  static const std::set<std::string, std::less<>> kExt{
      "rs",  "js",   "jsx", "ts",   "tsx", "py",     "go",   "rb",    "java",  "kt",    "c",  "h",    "cc",
      "cpp", "hpp",  "cs",  "md",   "txt", "json",   "yaml", "yml",   "toml",  "lock",  "sh", "bash", "zsh",
      "sql", "html", "css", "scss", "vue", "svelte", "php",  "swift", "scala", "proto", "log"};
  return kExt.contains(ext);
}

}  // namespace

Availability availability_verdict(std::string_view raw) {
  // The patterns run in UTF mode, where malformed input would match nothing at all.
  const std::string repaired = base::utf8_is_valid(raw) ? std::string() : base::utf8_lossy(raw);
  const std::string_view text = repaired.empty() ? raw : std::string_view(repaired);
  // Negative patterns have to come first: 不可用 contains 可用, and a text with both kinds of words
  // counts as unavailable.
  if (negative_re().matches(text) || negated_positive_re().matches(text)) return Availability::kUnavailable;
  if (positive_re().matches(text)) return Availability::kAvailable;
  return Availability::kNone;
}

// Returns distinct lowercase keys, those from URLs before those from bare host:port pairs. Only
// the host and any port of a URL are kept, so two paths on one server share a key. No default port
// is filled in, so a URL without a port and one that spells it out get different keys.
std::vector<std::string> resource_keys(std::string_view raw) {
  const std::string repaired = base::utf8_is_valid(raw) ? std::string() : base::utf8_lossy(raw);
  const std::string_view text = repaired.empty() ? raw : std::string_view(repaired);
  std::vector<std::string> keys;
  auto add = [&](std::string k) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  };
  std::vector<std::pair<std::size_t, std::size_t>> url_spans;
  for (const auto& m : url_re().find_all(text)) {
    std::string_view u = strip_trailing_punct(text.substr(m.start, m.end - m.start));
    url_spans.push_back({m.start, m.start + u.size()});
    std::size_t sep = u.find("://");
    if (sep == std::string_view::npos) continue;
    std::string_view rest = u.substr(sep + 3);
    rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    rest = strip_trailing_punct(rest);
    if (!rest.empty()) add(base::ascii_lowercase(rest));
  }
  for (const auto& m : host_port_re().find_all(text)) {
    // A host:port in a URL's path or query belongs to that URL and does not become a key of its
    // own.
    bool inside = std::any_of(url_spans.begin(), url_spans.end(),
                              [&](const auto& s) { return m.start >= s.first && m.end <= s.second; });
    if (inside || m.groups.size() < 2) continue;
    std::string host = base::ascii_lowercase(text.substr(m.groups[0].first, m.groups[0].second - m.groups[0].first));
    std::string_view port = text.substr(m.groups[1].first, m.groups[1].second - m.groups[1].first);
    // "main.rs:42" is a file and line, not a host and port. URL hosts skip this test, so a name
    // ending in .sh still counts there.
    if (auto dot = host.rfind('.');
        dot != std::string::npos && is_source_extension(std::string_view(host).substr(dot + 1))) {
      continue;
    }
    add(host + ":" + std::string(port));
  }
  return keys;
}

// Files each fact under the resources it names, with one verdict for its whole text, and keeps
// just the resources that have both an available and an unavailable fact. Groups come out in key
// order; within a group facts run newest first, which select_injected_facts relies on, and
// verdicts[i] belongs to facts[i].
std::vector<ConflictGroup> conflict_groups(const std::vector<FactEntry>& facts) {
  std::map<std::string, std::vector<std::pair<const FactEntry*, Availability>>> by_key;
  for (const auto& f : facts) {
    Availability v = availability_verdict(f.content);
    if (v == Availability::kNone) continue;
    for (auto& key : resource_keys(f.content)) {
      auto& list = by_key[key];
      bool dup = std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first->id == f.id; });
      if (!dup) list.push_back({&f, v});
    }
  }
  std::vector<ConflictGroup> out;
  for (auto& [key, list] : by_key) {
    bool avail = false, unavail = false;
    for (const auto& e : list) {
      avail |= e.second == Availability::kAvailable;
      unavail |= e.second == Availability::kUnavailable;
    }
    if (!avail || !unavail) continue;
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      if (a.first->turn != b.first->turn) return a.first->turn > b.first->turn;
      return fact_order_number(a.first->id) > fact_order_number(b.first->id);
    });
    ConflictGroup g;
    g.resource = key;
    for (const auto& e : list) {
      g.facts.push_back(*e.first);
      g.verdicts.push_back(e.second);
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Takes live facts that are global or belong to the active goal, and returns environment pins,
// global facts, goal facts, then pointers. max_facts bounds the first three together; pointers
// come on top, up to kMaxPointerFacts, but are dropped too when max_facts is 0. The left-out
// counts cover environment and pointer facts, not ordinary ones.
InjectionSelection select_injected_facts(const GovernanceState& state, std::uint64_t max_facts,
                                         std::uint64_t max_env_pins) {
  const auto& active = state.data.goals.active_goal_id;
  std::vector<const FactEntry*> pointers, candidates;
  for (const auto& f : state.data.facts.entries) {
    if (!f.live()) continue;
    if (f.scope != "global" && !(active && f.scope == *active)) continue;
    (has_tool_pointer(f.content) ? pointers : candidates).push_back(&f);
  }
  InjectionSelection sel;
  std::vector<const FactEntry*> env;
  for (auto* f : candidates) {
    if (f->type == FactType::kEnvContract) env.push_back(f);
  }
  if (max_facts == 0) {
    sel.env_pins_left_out = env.size();
    sel.pointers_left_out = pointers.size();
    return sel;
  }
  std::set<std::string> pinned;
  {
    std::vector<FactEntry> copy;
    for (auto* f : candidates) copy.push_back(*f);
    // Pins the newest fact of each verdict for a contested resource. Ids are stored because the
    // groups hold copies that do not outlive the loop.
    for (const auto& g : conflict_groups(copy)) {
      bool got_avail = false, got_unavail = false;
      for (std::size_t i = 0; i < g.facts.size(); ++i) {
        if (g.verdicts[i] == Availability::kAvailable && !got_avail) {
          pinned.insert(g.facts[i].id);
          got_avail = true;
        } else if (g.verdicts[i] == Availability::kUnavailable && !got_unavail) {
          pinned.insert(g.facts[i].id);
          got_unavail = true;
        }
      }
    }
  }
  std::size_t keep_env = std::min<std::uint64_t>(env.size(), max_env_pins);
  std::vector<const FactEntry*> env_pins(env.end() - static_cast<std::ptrdiff_t>(keep_env), env.end());
  // Without this cap the subtraction for room below could wrap.
  if (env_pins.size() > max_facts) env_pins.resize(max_facts);
  for (auto* f : env_pins) sel.facts.push_back(*f);
  const std::uint64_t room = max_facts - env_pins.size();
  std::vector<const FactEntry*> globals, goals;
  for (auto* f : candidates) {
    if (f->type == FactType::kEnvContract) continue;
    (f->scope == "global" ? globals : goals).push_back(f);
  }
  // Holds back up to 2 places for goal facts, gives globals what they can use of the rest, then
  // hands leftovers to goals. With room 10 and 5 goal facts, 12 globals get 8 and goals 2, while 3
  // globals get 3 and goals 5.
  const std::uint64_t goal_share = std::min<std::uint64_t>({room, goals.size(), 2});
  const std::uint64_t global_k = std::min<std::uint64_t>(room - goal_share, globals.size());
  const std::uint64_t goal_k = std::min<std::uint64_t>(room - global_k, goals.size());
  // With no pinned fact in the list, takes the first k in log order. Otherwise pinned facts get
  // places first, so the sort below is needed to put the result back in turn order.
  auto choose = [&](const std::vector<const FactEntry*>& list, std::uint64_t k) {
    std::vector<const FactEntry*> chosen;
    bool any_pinned = std::any_of(list.begin(), list.end(), [&](auto* f) { return pinned.contains(f->id); });
    if (!any_pinned) {
      for (std::size_t i = 0; i < list.size() && chosen.size() < k; ++i) chosen.push_back(list[i]);
      return chosen;
    }
    for (auto* f : list) {
      if (chosen.size() < k && pinned.contains(f->id)) chosen.push_back(f);
    }
    for (auto* f : list) {
      if (chosen.size() < k && !pinned.contains(f->id)) chosen.push_back(f);
    }
    std::stable_sort(chosen.begin(), chosen.end(), [](auto* a, auto* b) {
      if (a->turn != b->turn) return a->turn < b->turn;
      return fact_order_number(a->id) < fact_order_number(b->id);
    });
    return chosen;
  };
  for (auto* f : choose(globals, global_k)) sel.facts.push_back(*f);
  for (auto* f : choose(goals, goal_k)) sel.facts.push_back(*f);
  std::size_t keep_ptr = std::min(pointers.size(), kMaxPointerFacts);
  for (std::size_t i = pointers.size() - keep_ptr; i < pointers.size(); ++i) sel.facts.push_back(*pointers[i]);
  sel.env_pins_left_out = env.size() - env_pins.size();
  sel.pointers_left_out = pointers.size() - keep_ptr;
  return sel;
}

}  // namespace tevra::agent::governance
