#include "core/agent/slash/export_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "core/base/utf8.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"
#include "core/session/protected_path.h"

namespace tevra::agent::slash {
namespace {

namespace fs = std::filesystem;

provider::AgentError message_failure(std::string text) {
  provider::AgentError e;
  e.kind = provider::AgentError::Kind::kTool;
  e.message = std::move(text);
  return e;
}

provider::AgentError io_failure(std::string text) {
  provider::AgentError e;
  e.kind = provider::AgentError::Kind::kIo;
  e.message = std::move(text);
  return e;
}

std::string errno_message(int code, const std::string& context) { return platform::OsError{code, context}.to_string(); }

// The candidate names in order: the name itself, then "<stem>-1.<ext>" ... "<stem>-99.<ext>".
fs::path candidate(const fs::path& folder, const fs::path& name, int n) {
  if (n == 0) return folder / name;
  std::string stem = name.stem().string();
  if (stem.empty()) stem = "export";
  return folder / (stem + "-" + std::to_string(n) + name.extension().string());
}

std::expected<void, provider::AgentError> write_all(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_failure(errno_message(errno, "cannot write " + path.string())));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return std::unexpected(io_failure(errno_message(errno, "cannot sync " + path.string())));
  return {};
}

}  // namespace

std::expected<session::ExportOutcome, provider::AgentError> export_session(const ExportRequest& req) {
  fs::path target;
  std::string stem = req.log_path.stem().string();
  if (req.output) {
    fs::path out(*req.output);
    target = out.is_absolute() ? out : req.working_dir / out;
  } else {
    if (!req.home) return std::unexpected(message_failure("export: no home dir"));
    if (stem.empty() || !base::utf8_is_valid(stem)) {
      return std::unexpected(message_failure("export: cannot derive session id from " + req.log_path.string()));
    }
    target = *req.home / ".pavix" / "exports" /
             (stem + "-" + base::format_compact_dash(req.now, std::chrono::minutes(0)) + ".md");
  }
  auto refuse = [](const fs::path& p) -> std::optional<provider::AgentError> {
    if (auto reason = session::dangerous_dir_reason(p)) {
      return message_failure("export: protected path denied: " + p.string() + " (" + *reason + ")");
    }
    return std::nullopt;
  };
  if (auto e = refuse(target)) return std::unexpected(*e);

  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(io_failure("cannot create " + parent.string() + ": " + ec.message()));
  fs::path folder = fs::canonical(parent, ec);
  if (ec) return std::unexpected(io_failure("cannot resolve " + parent.string() + ": " + ec.message()));
  if (!target.has_filename() || target.filename() == "." || target.filename() == "..") {
    return std::unexpected(message_failure("export: invalid output path: " + target.string()));
  }
  fs::path name = target.filename();
  if (auto e = refuse(folder / name)) return std::unexpected(*e);

  auto records = session::export_read_session_records(req.log_path);
  if (!records) {
    const session::ExportError& err = records.error();
    return std::unexpected(err.io ? io_failure(err.message) : message_failure(err.message));
  }
  std::string text =
      session::export_render_markdown(*records, base::utf8_is_valid(stem) ? stem : std::string(), req.include_tools);
  std::uint64_t count = 0;
  for (const session::SessionRecord& r : *records) {
    if (std::holds_alternative<session::rec::UserMessage>(r) ||
        std::holds_alternative<session::rec::AssistantText>(r)) {
      ++count;
    }
  }

  for (int n = 0; n <= 99; ++n) {
    fs::path path = candidate(folder, name, n);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(io_failure(errno_message(errno, "cannot create " + path.string())));
    }
    auto written = write_all(fd, text, path);
    ::close(fd);
    if (!written) {
      ::unlink(path.c_str());
      return std::unexpected(written.error());
    }
    return session::ExportOutcome{path, text.size(), count};
  }
  return std::unexpected(message_failure("export: too many filename conflicts"));
}

}  // namespace tevra::agent::slash
