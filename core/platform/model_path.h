// Turns a path as the model wrote it into the one path every file tool, permission check and
// read tracker compares. Pure text work: nothing here touches the disk or follows a link.
// Used by the file tools, the permission rules and the guards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tevra::platform {

// Collapses ".", "..", repeated and trailing slashes. ".." never climbs above "/" of an absolute
// path; a relative path keeps the leading ".." it cannot resolve. An empty result is ".".
std::string normalize_lexically(std::string_view path);

// The model's `text` resolved against `base` (the tool's working folder): a leading "~/" or a bare
// "~" stands for `home` (when there is one); an absolute text stays absolute; anything else is
// joined onto `base`. The result is normalised; an empty text yields `base` itself. A backslash
// is an ordinary character here, and bytes that are not UTF-8 are kept as they are, so the result
// always names the file the text named. The text ends at a NUL byte, as it would for the OS:
// otherwise a check could see "/p/.env\0x" while the open call sees "/p/.env".
std::filesystem::path resolve_tool_path(const std::filesystem::path& base, std::string_view text,
                                        const std::optional<std::filesystem::path>& home);

// As above, with the user's home folder (see paths.h).
std::filesystem::path resolve_tool_path(const std::filesystem::path& base, std::string_view text);

// The short form tool summaries show: `path` relative to `cwd` when it lies inside it ("." for
// the folder itself), else `path` unchanged. Plain text comparison, case-sensitive; trailing
// slashes of `cwd` are ignored, and /proj does not shorten /project/x.
std::string relative_display_path(std::string_view path, std::string_view cwd);

}  // namespace tevra::platform
