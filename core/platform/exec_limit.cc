#include "core/platform/exec_limit.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "core/platform/folder_handle.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;

// The first field of the ruleset's attributes is all this needs; the kernel takes a shorter
// structure from an older caller.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
};

int landlock_abi() {
  static const int abi = [] {
    const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

SpawnError limit_error(int code, std::string context) {
  SpawnError error;
  error.kind = SpawnError::Kind::bad_request;
  error.os = OsError{code, std::move(context)};
  return error;
}

// The interpreter an ELF file names (PT_INTERP), when it names one.
std::optional<std::string> elf_interpreter(int fd) {
  Elf64_Ehdr header{};
  if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  auto interp_at = [&](std::uint64_t offset, std::uint64_t size) -> std::optional<std::string> {
    if (size == 0 || size > 4096) return std::nullopt;
    std::string path(size, '\0');
    if (::pread(fd, path.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) return std::nullopt;
    path.resize(std::strlen(path.c_str()));
    return path;
  };
  if (header.e_ident[EI_CLASS] == ELFCLASS64) {
    for (unsigned i = 0; i < header.e_phnum && i < 256; ++i) {
      Elf64_Phdr ph{};
      const off_t at = static_cast<off_t>(header.e_phoff + std::uint64_t{i} * header.e_phentsize);
      if (::pread(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) return std::nullopt;
      if (ph.p_type == PT_INTERP) return interp_at(ph.p_offset, ph.p_filesz);
    }
    return std::nullopt;
  }
  if (header.e_ident[EI_CLASS] == ELFCLASS32) {
    Elf32_Ehdr h32{};
    if (::pread(fd, &h32, sizeof h32, 0) != static_cast<ssize_t>(sizeof h32)) return std::nullopt;
    for (unsigned i = 0; i < h32.e_phnum && i < 256; ++i) {
      Elf32_Phdr ph{};
      const off_t at = static_cast<off_t>(h32.e_phoff + std::uint32_t{i} * h32.e_phentsize);
      if (::pread(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) return std::nullopt;
      if (ph.p_type == PT_INTERP) return interp_at(ph.p_offset, ph.p_filesz);
    }
  }
  return std::nullopt;
}

// The program of a `#!` line.
std::optional<std::string> script_interpreter(int fd) {
  char line[256] = {};
  const ssize_t n = ::pread(fd, line, sizeof line - 1, 0);
  if (n < 3 || line[0] != '#' || line[1] != '!') return std::nullopt;
  std::string_view rest(line + 2, static_cast<std::size_t>(n) - 2);
  rest = rest.substr(0, rest.find('\n'));
  const std::size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  return std::string(rest.substr(0, rest.find_first_of(" \t")));
}

void add_program_files(const fs::path& program, std::vector<fs::path>& out, int depth) {
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (ec || depth > 4) return;
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  UniqueFd held(fd);
  out.push_back(real);
  std::optional<std::string> next = elf_interpreter(fd);
  if (!next) next = script_interpreter(fd);
  if (next && !next->empty() && next->front() == '/') add_program_files(*next, out, depth + 1);
}

// Adds `path` to the ruleset with `access`: on it (a file) or anything below it (a folder).
bool allow_rule(int ruleset, const fs::path& path, std::uint64_t access) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd held(fd);
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access;
  rule.parent_fd = fd;
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

}  // namespace

// From the second version on, a ruleset can leave renaming and linking across folders allowed
// (under the first every such move is refused, and git moves its objects into place so).
bool exec_limit_supported() { return landlock_abi() >= 2; }

std::vector<fs::path> program_files(const fs::path& program) {
  std::vector<fs::path> out;
  add_program_files(program, out, 0);
  return out;
}

std::expected<Child, SpawnError> spawn_with_exec_limit(const SpawnOptions& options, std::span<const fs::path> allowed) {
  if (!exec_limit_supported())
    return std::unexpected(limit_error(ENOSYS, "this system cannot limit what a child runs"));
  RulesetAttr attr{LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_REFER};
  const long made = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (made < 0) return std::unexpected(limit_error(errno, "cannot make the list of programs a child may run"));
  UniqueFd ruleset(static_cast<int>(made));
  for (const fs::path& path : allowed) {
    if (!allow_rule(ruleset.get(), path, LANDLOCK_ACCESS_FS_EXECUTE)) {
      return std::unexpected(limit_error(errno, "cannot allow " + path.string() + " to run"));
    }
  }
  // Moving and linking across folders stays allowed everywhere (into an allowed folder only what
  // may run there already).
  if (!allow_rule(ruleset.get(), "/", LANDLOCK_ACCESS_FS_REFER)) {
    return std::unexpected(limit_error(errno, "cannot leave moving files allowed"));
  }
  // The limit binds the thread that takes it and what that thread starts, for good: a thread of
  // its own takes it, starts the child and ends.
  std::optional<std::expected<Child, SpawnError>> result;
  std::thread spawner([&] {
    (void)::pthread_setname_np(::pthread_self(), "pavix-exec-limit");
    try {
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        result.emplace(std::unexpected(limit_error(errno, "cannot keep a child from gaining rights")));
        return;
      }
      if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
        result.emplace(std::unexpected(limit_error(errno, "cannot limit what a child runs")));
        return;
      }
      result.emplace(Child::spawn(options));
    } catch (...) {
      result.emplace(std::unexpected(limit_error(0, "cannot start a child held to its programs")));
    }
  });
  spawner.join();
  return std::move(*result);
}

}  // namespace tevra::platform
