#include "core/permissions/bash_made.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "core/base/strings.h"
#include "core/permissions/bash_settle.h"
#include "core/permissions/shell_text.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

// Programs that write files a later command may run: copies and links of what they are given,
// what they read from their input (tee), unpack (gunzip: the name without its ending; tar, unzip:
// any name below their folder; split: names made from a prefix) or download.
constexpr std::string_view kMakers =
    "ln link cp mv install rsync tee gunzip gzip bunzip2 bzip2 unxz xz unzstd zstd unlzma lzma uncompress "
    "tar bsdtar unzip cpio 7z 7za ar pax curl wget split csplit";

}  // namespace

void MadeNames::note(Entry e) {
  const bool writes_out = e.program == "redirect";
  const bool maker = word_in_list(kMakers, e.program) ||
                     (e.program == "dd" && std::any_of(e.args.begin(), e.args.end(),
                                                       [](const ShellWord& a) { return a.text.starts_with("of="); }));
  if (writes_out || maker) entries_.push_back(std::move(e));
}

const std::vector<std::string>& MadeNames::names(const ShellSettling& line) const {
  if (names_) return *names_;
  names_.emplace();
  collect(line, false, *names_, links_);
  if (const ShellSettling* outer = line.outer(); outer != nullptr) {
    for (const std::string& m : outer->made_.names(*outer)) names_->push_back(m);
    links_.insert(links_.end(), outer->made_.links_.begin(), outer->made_.links_.end());
  }
  return *names_;
}

const std::vector<std::string>& MadeNames::every_name(const ShellSettling& line) const {
  if (every_names_) return *every_names_;
  every_names_.emplace();
  std::vector<std::string> links;
  collect(line, true, *every_names_, links);
  if (const ShellSettling* outer = line.outer(); outer != nullptr) {
    for (const std::string& m : outer->made_.every_name(*outer)) every_names_->push_back(m);
  }
  return *every_names_;
}

void MadeNames::collect(const ShellSettling& line, bool every, std::vector<std::string>& out,
                        std::vector<std::string>& made_links) const {
  auto absolute = [](const std::string& name, const std::string& folder) {
    if (name.starts_with("/")) return platform::normalize_as_opened(name);
    return folder.empty() ? std::string() : platform::normalize_as_opened(folder + "/" + name);
  };
  // The names a word may give where its command runs ("" for one the line does not settle).
  auto places = [&](const ShellWord& w, const std::vector<std::string>& folders) {
    std::vector<std::string> names;
    for (const ShellWord& s : line.settle_each(w, folders)) {
      if (s.expands || s.globs) return std::vector<std::string>{""};
      std::string text = s.text;
      if (s.tilde && (text == "~" || text.starts_with("~/")) && !line.home().empty())
        text = std::string(line.home()) + text.substr(1);
      if (text.starts_with("/")) {
        names.push_back(absolute(text, ""));
        continue;
      }
      for (const std::string& f : folders) names.push_back(absolute(text, f));
    }
    return names;
  };
  auto add = [&](const ShellWord& w, const std::vector<std::string>& folders, const std::string& below = {}) {
    for (std::string name : places(w, folders)) {
      if (!name.empty() && !below.empty())
        name += "/" + std::string(below.substr(below.rfind('/') == std::string::npos ? 0 : below.rfind('/') + 1));
      out.push_back(std::move(name));
    }
  };
  auto made_so_far = [&](const std::string& place) {
    return std::any_of(out.begin(), out.end(),
                       [&](const std::string& m) { return m.empty() || place == m || place.starts_with(m + "/"); });
  };
  // What a copy takes names another program when it lies outside the folders the line starts in (a
  // system program, a file named by "~" or ".." or reached after a cd), is not settled, or is a
  // name the line made before: a copy of the project's own file runs the project's own code, as
  // the file does.
  auto foreign = [&](const ShellWord& source, const std::vector<std::string>& folders) {
    if (every) return true;
    for (const std::string& place : places(source, folders)) {
      if (place.empty() || through_process_files(place) || made_so_far(place)) return true;
      if (std::none_of(line.start_folders().begin(), line.start_folders().end(),
                       [&](const std::string& s) { return place == s || place.starts_with(s + "/"); })) {
        return true;
      }
    }
    return false;
  };
  auto operands = [](const std::vector<ShellWord>& args) {
    std::vector<const ShellWord*> out_operands;
    bool only = false;
    for (const ShellWord& a : args) {
      if (only || a.text == "-" || !a.text.starts_with("-")) {
        out_operands.push_back(&a);
      } else if (a.text == "--") {
        only = true;
      }
    }
    return out_operands;
  };
  // The value of an option among `args` ("-C dir", "-Cdir", "--directory=dir"); nullptr when none.
  std::deque<ShellWord> values;
  auto option_value = [&](const std::vector<ShellWord>& args, std::string_view shorts,
                          std::string_view longs) -> const ShellWord* {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      for (std::string_view l : base::split(longs, " ")) {
        if (!l.empty() && t.starts_with(std::string(l) + "=")) {
          values.push_back(word_tail(args[k], l.size() + 1));
          return &values.back();
        }
        if (!l.empty() && t == l && k + 1 < args.size()) return &args[k + 1];
      }
      if (t.size() >= 2 && t[0] == '-' && t[1] != '-' && shorts.find(t[1]) != std::string_view::npos) {
        if (t.size() > 2) {
          values.push_back(word_tail(args[k], 2));
          return &values.back();
        }
        if (k + 1 < args.size()) return &args[k + 1];
      }
    }
    return nullptr;
  };
  for (const Entry& e : entries_) {
    const std::vector<std::string> folders = line.folders_of(e.simple);
    const std::string& p = e.program;
    const std::vector<const ShellWord*> ops = operands(e.args);
    // Written whatever it held: what a command writes out, tee's copies of its input, a download.
    if (p == "redirect") {
      for (const ShellWord& t : e.targets) add(t, folders);
    } else if (p == "tee") {
      for (const ShellWord* o : ops) add(*o, folders);
    } else if (p == "curl" || p == "wget") {
      const ShellWord* named = p == "curl" ? option_value(e.args, "o", "--output")
                                           : option_value(e.args, "O", "--output-document");
      if (named != nullptr) {
        add(*named, folders);
      } else if (p == "wget" || std::any_of(e.args.begin(), e.args.end(), [](const ShellWord& a) {
                   return a.text == "-O" || a.text == "--remote-name" || a.text == "--remote-name-all";
                 })) {
        // A name the server gives, in the folder it saves to.
        const ShellWord* folder = p == "wget" ? option_value(e.args, "P", "--directory-prefix")
                                              : option_value(e.args, "", "--output-dir");
        if (folder != nullptr) {
          add(*folder, folders);
        } else {
          for (const std::string& f : folders) out.push_back(f);
        }
      }
    } else if (word_in_list("gunzip gzip bunzip2 bzip2 unxz xz unzstd zstd unlzma lzma uncompress", p)) {
      // The name without its ending, beside it.
      for (const ShellWord* o : ops) {
        ShellWord stem = *o;
        const std::size_t dot = stem.text.rfind('.');
        if (dot == std::string::npos || dot == 0 || stem.text.find('/', dot) != std::string::npos) continue;
        stem = word_tail(*o, 0);
        stem.text.resize(dot);
        stem.shape = stem.text;
        if (stem.quoting.size() > dot) stem.quoting.resize(dot);
        add(stem, folders);
      }
    } else if (p == "split" || p == "csplit") {
      // Names made from a prefix (xaa, yyab ...): any name in the prefix's folder.
      const ShellWord* prefix = ops.size() >= 2 ? ops.back() : nullptr;
      std::string folder_of_prefix = prefix == nullptr ? std::string() : prefix->text;
      const std::size_t slash = folder_of_prefix.rfind('/');
      folder_of_prefix = slash == std::string::npos ? "." : folder_of_prefix.substr(0, slash + (slash == 0 ? 1 : 0));
      ShellWord dir;
      dir.text = dir.shape = folder_of_prefix;
      add(dir, folders);
    } else if (word_in_list("tar bsdtar unzip cpio 7z 7za ar pax", p)) {
      // Any name below the folder it unpacks into, when the archive is not the project's own (read
      // from the input, made on the line, from elsewhere).
      const bool bundle = !e.args.empty() && !e.args[0].text.starts_with("-");  // tar xzf ARCHIVE
      if ((p == "tar" || p == "bsdtar") && std::none_of(e.args.begin(), e.args.end(), [&](const ShellWord& a) {
            return a.text == "--extract" || a.text == "--get" ||
                   ((&a == &e.args[0] || (a.text.starts_with("-") && !a.text.starts_with("--"))) &&
                    a.text.find('x') != std::string::npos);
          })) {
        continue;
      }
      const ShellWord* archive = p == "unzip" ? (ops.empty() ? nullptr : ops.front())
                                 : bundle && e.args[0].text.find('f') != std::string::npos && e.args.size() > 1
                                     ? &e.args[1]
                                     : option_value(e.args, "f", "--file");
      const bool from_input = archive == nullptr || archive->text == "-";
      if (!from_input && !foreign(*archive, folders)) continue;
      const ShellWord* into = p == "unzip" ? option_value(e.args, "d", "") : option_value(e.args, "C", "--directory");
      const bool absolute_names = std::any_of(e.args.begin(), e.args.end(), [](const ShellWord& a) {
        return a.text == "-P" || a.text == "--absolute-names";
      });
      if (absolute_names) {
        out.emplace_back();
      } else if (into != nullptr) {
        add(*into, folders);
      } else {
        for (const std::string& f : folders) out.push_back(f);
      }
    } else if (p == "dd") {
      const bool from_outside = std::any_of(e.args.begin(), e.args.end(), [&](const ShellWord& a) {
        return a.text.starts_with("if=") && foreign(word_tail(a, 3), folders);
      });
      const bool from_input = std::none_of(e.args.begin(), e.args.end(),
                                           [](const ShellWord& a) { return a.text.starts_with("if="); });
      for (const ShellWord& a : e.args) {
        if ((from_outside || from_input) && a.text.starts_with("of=")) add(word_tail(a, 3), folders);
      }
    } else {
      // ln, link, cp, mv, install, rsync: SOURCE... DEST, -t DEST SOURCE..., ln -s TARGET.
      const ShellWord* target_dir = option_value(e.args, "t", "--target-directory");
      std::vector<const ShellWord*> sources;
      for (const ShellWord* o : ops) {
        if (o != target_dir) sources.push_back(o);
      }
      // The words option values took (-S suffix, -m mode ...) are no operands.
      sources.erase(std::remove_if(sources.begin(), sources.end(),
                                   [&](const ShellWord* o) {
                                     const auto at = static_cast<std::size_t>(o - e.args.data());
                                     return at > 0 && word_in_list(
                                                          "-S --suffix -m --mode -o --owner -g --group -t "
                                                          "--target-directory",
                                                          e.args[at - 1].text);
                                   }),
                    sources.end());
      if (sources.empty()) continue;
      const bool single = target_dir == nullptr && sources.size() == 1;  // ln -s TARGET: a link here
      const ShellWord* dest = target_dir != nullptr ? target_dir : sources.back();
      if (!single && target_dir == nullptr) sources.pop_back();
      if (std::none_of(sources.begin(), sources.end(), [&](const ShellWord* w) { return foreign(*w, folders); })) {
        continue;
      }
      const std::size_t before = out.size();
      if (single) {
        ShellWord here;
        here.text = here.shape = ".";
        add(here, folders, sources.front()->text);
      } else {
        add(*dest, folders);
        for (const ShellWord* o : sources) add(*dest, folders, o->text);
      }
      const bool links = p == "ln" || p == "link" || std::any_of(e.args.begin(), e.args.end(), [](const ShellWord& a) {
                           return a.text == "-s" || a.text == "-l" || a.text == "--symbolic-link" || a.text == "--link";
                         });
      if (links) made_links.insert(made_links.end(), out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    }
  }
}

bool MadeNames::through_link(std::string_view path, const ShellSettling& line) const {
  (void)names(line);
  const std::string p = platform::normalize_as_opened(std::string(path));
  return std::any_of(links_.begin(), links_.end(),
                     [&](const std::string& m) { return m.empty() || p == m || p.starts_with(m + "/"); });
}

bool MadeNames::before_dots(std::string_view path, const ShellSettling& line) const {
  const std::vector<std::string> parts = platform::path_components(path);
  if (!path.starts_with("/") || std::find(parts.begin(), parts.end(), "..") == parts.end()) return false;
  const std::vector<std::string>& made_names = every_name(line);
  std::string prefix;
  for (const std::string& part : parts) {
    if (part == "..") {
      const std::string place = platform::normalize_as_opened(prefix.empty() ? "/" : prefix);
      if (std::any_of(made_names.begin(), made_names.end(),
                      [&](const std::string& m) { return m.empty() || place == m || place.starts_with(m + "/"); })) {
        return true;
      }
    }
    prefix += "/" + part;
  }
  return false;
}

bool MadeNames::made_here(std::string_view word, std::span<const std::string> folders, bool program,
                          const ShellSettling& line) const {
  const std::vector<std::string>& made_names = names(line);
  if (made_names.empty()) return false;
  // A name the line makes that it does not settle may be any file the line can write.
  const bool unsettled = std::find(made_names.begin(), made_names.end(), std::string()) != made_names.end();
  auto under = [&](const std::string& p) {
    return std::any_of(made_names.begin(), made_names.end(),
                       [&](const std::string& m) { return p == m || p.starts_with(m + "/"); });
  };
  if (program && word.find('/') == std::string_view::npos) {
    // A bare name runs what the PATH finds first: a made file of that name in one of its folders.
    const char* path = std::getenv("PATH");
    for (std::string_view dir : base::split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
      std::vector<std::string> dirs;
      if (dir.empty() || dir == "." || !dir.starts_with("/")) {
        for (const std::string& f : folders)
          dirs.push_back(f.empty() ? f : platform::normalize_lexically(f + "/" + std::string(dir)));
      } else {
        dirs.push_back(platform::normalize_lexically(dir));
      }
      for (const std::string& d : dirs) {
        if (d.empty() || under(d + "/" + std::string(word))) return true;
        if (unsettled && ::access(d.c_str(), W_OK) == 0) return true;
      }
    }
    return false;
  }
  if (unsettled) return true;
  if (word.starts_with("/")) return under(platform::normalize_lexically(word));
  for (const std::string& f : folders) {
    if (f.empty() || under(platform::normalize_lexically(f + "/" + std::string(word)))) return true;
  }
  return false;
}

}  // namespace tevra::permissions
