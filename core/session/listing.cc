#include "core/session/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/platform/system.h"
#include "core/session/lines.h"
#include "core/session/session_internal.h"
#include "core/session/record.h"
#include "core/session/writer.h"

namespace tevra::session {

namespace {

namespace fs = std::filesystem;

std::expected<std::string, SessionError> read_at(int fd, std::uint64_t offset, std::uint64_t len,
                                                 const fs::path& path) {
  std::string out(len, '\0');
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io(errno, "cannot read " + path.string()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The summary's state while records are applied.
struct Summarizer {
  SessionSummary& s;
  std::optional<std::string> header_id;
  bool sampled_head = false;

  void apply(const SessionRecord& r) {
    if (const auto* h = std::get_if<rec::Header>(&r)) {
      header_id = h->session_id;
      s.cwd = h->cwd;
      if (h->custom_title) s.title = h->custom_title;
      if (h->project_key) s.project_key = h->project_key;
    } else if (const auto* n = std::get_if<rec::SessionRenamed>(&r)) {
      s.title = n->new_title;
    } else if (const auto* p = std::get_if<rec::ProjectSwitched>(&r)) {
      if (!sampled_head) s.project_key = p->project_key;
    } else if (const auto* u = std::get_if<rec::UserMessage>(&r)) {
      ++s.message_count;
      // A turn is a message the user wrote: the notes the agent adds (that a turn was
      // interrupted, a hook's feedback) are messages, but no turns and no prompts.
      if (u->origin != MessageOrigin::kUserInput) return;
      ++s.turn_count;
      if (!base::trim_ws(u->content).empty()) {
        std::string preview = session_prompt_preview(u->content);
        if (!sampled_head) s.last_prompt = preview;
        if (!s.first_prompt) s.first_prompt = std::move(preview);
      }
    } else if (std::holds_alternative<rec::AssistantText>(r)) {
      ++s.message_count;
    } else if (std::holds_alternative<rec::Cleared>(r)) {
      s.message_count = 0;
      s.turn_count = 0;
      s.first_prompt.reset();
      s.last_prompt.reset();
    }
  }
};

// The pieces of a sample that read as records; the rest is passed over silently.
template <class F>
void for_each_sample_record(std::string_view text, F&& f) {
  for (std::string_view piece : base::split(text, "\n")) {
    if (piece.empty() || !base::utf8_is_valid(piece)) continue;
    if (auto r = session_record_parse_line(piece)) f(*r);
  }
}

std::expected<void, SessionError> summarize_sampled(SessionSummary& s, Summarizer& z) {
  int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io(errno, "cannot open " + s.path.string()));
  auto head = read_at(fd, 0, kListSampleBytes, s.path);
  auto tail = head ? read_at(fd, s.size_bytes > kListSampleBytes ? s.size_bytes - kListSampleBytes : 0,
                             kListSampleBytes, s.path)
                   : head;
  ::close(fd);
  if (!head) return std::unexpected(head.error());
  if (!tail) return std::unexpected(tail.error());

  std::string_view kept(*head);
  if (auto nl = kept.rfind('\n'); nl != std::string_view::npos) kept = kept.substr(0, nl + 1);
  z.sampled_head = true;
  for_each_sample_record(kept, [&](const SessionRecord& r) { z.apply(r); });
  if (!kept.empty()) {
    auto extrapolate = [&](std::uint64_t n) {
      std::uint64_t product = 0;
      if (__builtin_mul_overflow(n, s.size_bytes, &product)) product = UINT64_MAX;
      return product / kept.size();
    };
    s.message_count = extrapolate(s.message_count);
    s.turn_count = extrapolate(s.turn_count);
  } else {
    s.message_count = 0;
    s.turn_count = 0;
  }

  std::string_view t(*tail);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
  std::optional<std::pair<base::Instant, std::string>> tail_title, tail_key;
  bool cleared = false;
  std::uint64_t tail_count = 0, tail_turns = 0;
  for_each_sample_record(t, [&](const SessionRecord& r) {
    if (const auto* n = std::get_if<rec::SessionRenamed>(&r)) {
      if (!tail_title || n->at > tail_title->first) tail_title.emplace(n->at, n->new_title);
    } else if (const auto* p = std::get_if<rec::ProjectSwitched>(&r)) {
      if (!tail_key || p->at > tail_key->first) tail_key.emplace(p->at, p->project_key);
    } else if (const auto* u = std::get_if<rec::UserMessage>(&r)) {
      const bool typed = u->origin == MessageOrigin::kUserInput;
      if (typed && !base::trim_ws(u->content).empty()) {
        std::string preview = session_prompt_preview(u->content);
        if (cleared && !s.first_prompt) s.first_prompt = preview;
        s.last_prompt = std::move(preview);
      }
      if (cleared) {
        ++tail_count;
        if (typed) ++tail_turns;
      }
    } else if (std::holds_alternative<rec::AssistantText>(r)) {
      if (cleared) ++tail_count;
    } else if (std::holds_alternative<rec::Cleared>(r)) {
      s.first_prompt.reset();
      s.last_prompt.reset();
      cleared = true;
      tail_count = 0;
      tail_turns = 0;
    }
  });
  if (cleared) {
    s.message_count = tail_count;
    s.turn_count = tail_turns;
  }
  if (tail_title) s.title = tail_title->second;
  if (tail_key) s.project_key = tail_key->second;
  if (!s.last_prompt) s.last_prompt = s.first_prompt;
  return {};
}

// The warnings go to `warnings`, so that files summarised side by side report in listing order.
std::expected<void, SessionError> summarize_whole(SessionSummary& s, Summarizer& z,
                                                  std::vector<std::string>& warnings) {
  std::string path_text = s.path.string();
  return for_each_line(s.path, [&](std::string_view line, std::uint64_t) {
    if (!base::utf8_is_valid(line)) {
      warnings.push_back("list_sessions: skipping unreadable line in " + path_text);
      return true;
    }
    auto r = session_record_parse_line(line);
    if (!r) {
      warnings.push_back("list_sessions: skipping corrupt line in " + path_text + ": " + r.error().to_string());
      return true;
    }
    z.apply(*r);
    return true;
  });
}

struct Listed {
  SessionSummary summary;
  std::vector<std::string> warnings;
  std::expected<void, SessionError> done;
  std::optional<std::string> header_id;
  bool session = false;  // the log is one of the folder's sessions
};

void summarize(Listed& l) {
  SessionSummary& s = l.summary;
  auto session = log_file_begins_session(s.path);
  if (!session) {
    l.done = std::unexpected(session.error());
    return;
  }
  l.session = *session;
  if (!l.session) return;
  Summarizer z{s};
  l.done = s.size_bytes <= kListWholeReadLimit ? summarize_whole(s, z, l.warnings) : summarize_sampled(s, z);
  l.header_id = z.header_id;
}

}  // namespace

bool log_begins_session(std::string_view line, bool whole) {
  if (!whole || !base::utf8_is_valid(line)) return false;
  auto record = session_record_parse_line(line);
  if (!record) return false;
  const auto* header = std::get_if<rec::Header>(&*record);
  return header != nullptr && !header->background_agent;
}

std::expected<bool, SessionError> log_file_begins_session(const fs::path& path, std::size_t max_line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io(errno, "cannot open " + path.string()));
  std::string line;
  bool whole = false;
  char buf[8192];
  while (line.size() <= max_line) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(line.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(io(err, "cannot read " + path.string()));
    }
    if (n == 0) break;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    const std::size_t nl = got.find('\n');
    line.append(got.substr(0, nl));
    if (nl != std::string_view::npos) {
      whole = true;
      break;
    }
  }
  ::close(fd);
  return whole && line.size() <= max_line && log_begins_session(line, true);
}

std::string session_prompt_preview(std::string_view text) {
  std::string_view t = base::trim_ws(text);
  std::size_t pos = 0, chars = 0;
  while (pos < t.size() && chars < 60) {
    pos += base::utf8_decode_at(t, pos).length;
    ++chars;
  }
  std::string out(t.substr(0, pos));
  if (pos < t.size()) out += "…";
  return out;
}

std::expected<std::vector<SessionSummary>, SessionError> list_sessions(const fs::path& folder) {
  std::vector<SessionSummary> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(io(ec.value(), "cannot list " + folder.string()));
  }
  // The entries first; a failure part-way is reported after the files listed before it.
  std::vector<Listed> listed;
  std::optional<SessionError> stopped;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      stopped = io(ec.value(), "cannot list " + folder.string());
      break;
    }
    const fs::path path = it->path();
    if (path.extension() != ".jsonl") continue;
    // The entry's own type: a link is skipped whatever it points to.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      stopped = io(errno, "cannot stat " + path.string());
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    Listed& l = listed.emplace_back();
    l.summary.path = path;
    l.summary.size_bytes = static_cast<std::uint64_t>(st.st_size);
    l.summary.modified = base::Instant{} + std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  }
  // The files are read side by side; the results are taken in listing order.
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min<std::size_t>({listed.size() / 16 + 1, platform::usable_cpus(), 8});
  run_pieces(workers, [&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1)) < listed.size();) summarize(listed[i]);
  });
  for (Listed& l : listed) {
    for (const std::string& w : l.warnings) TEVRA_WARN(kSessionLogTarget, w);
    if (!l.done) return std::unexpected(l.done.error());
    if (!l.session) continue;
    SessionSummary& s = l.summary;
    s.id = l.header_id ? *l.header_id : s.path.stem().string();
    if (s.id.empty()) continue;
    out.push_back(std::move(s));
  }
  if (stopped) return std::unexpected(std::move(*stopped));
  return out;
}

std::vector<SessionSummary> session_summaries_sort_filter(std::vector<SessionSummary> list,
                                                          const std::optional<std::string>& exclude_id) {
  std::stable_sort(list.begin(), list.end(),
                   [](const SessionSummary& a, const SessionSummary& b) { return a.modified > b.modified; });
  std::vector<SessionSummary> out;
  std::unordered_set<std::string> seen;
  for (SessionSummary& s : list) {
    if (exclude_id && s.id == *exclude_id) continue;
    if (!seen.insert(s.id).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<std::vector<SessionSummary>, SessionError> list_all_sessions(
    const fs::path& sessions_root, const std::optional<std::string>& exclude_id) {
  std::vector<SessionSummary> all;
  std::error_code ec;
  fs::directory_iterator it(sessions_root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return all;
    return std::unexpected(io(ec.value(), "cannot list " + sessions_root.string()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io(ec.value(), "cannot list " + sessions_root.string()));
    fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected(io(ec.value(), "cannot stat " + it->path().string()));
    if (!fs::is_directory(st)) continue;
    auto list = list_sessions(it->path());
    if (!list) return std::unexpected(list.error());
    for (auto& s : *list) all.push_back(std::move(s));
  }
  return session_summaries_sort_filter(std::move(all), exclude_id);
}

std::expected<std::vector<SessionSummary>, SessionError> resume_picker_sessions(
    const fs::path& home, const std::vector<std::string>& dirs, const std::optional<std::string>& exclude_id) {
  std::vector<SessionSummary> all;
  std::set<fs::path> taken;
  for (const std::string& dir : dirs) {
    fs::path folder = home / ".pavix" / "sessions" / session_cwd_hash(dir);
    if (!taken.insert(folder).second) continue;
    auto list = list_sessions(folder);
    if (!list) return std::unexpected(list.error());
    for (auto& s : *list) all.push_back(std::move(s));
  }
  return session_summaries_sort_filter(std::move(all), exclude_id);
}

}  // namespace tevra::session
