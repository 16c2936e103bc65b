// Turns a path as the model wrote it into the one path every file tool, permission check and
// read tracker compares. The resolvers are pure text work; only resolve_links_allow_missing asks
// the disk, for the places that must judge where a write really lands. Used by the file tools,
// the permission rules and the guards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::platform {

// Collapses ".", "..", repeated and trailing slashes. ".." never climbs above "/" of an absolute
// path; a relative path keeps the leading ".." it cannot resolve. An empty result is ".".
std::string normalize_lexically(std::string_view path);

// As normalize_lexically, but a ".." after a symbolic link that exists climbs from where the link
// leads, as the OS does on open: "/usr/bin/X11/.." with X11 a link to "." is "/usr", not
// "/usr/bin". The other components are kept as written. A relative path is only folded lexically.
std::string normalize_as_opened(std::string_view path);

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

// True when `path` is `root` or lies below it, compared whole component by whole component
// (/proj does not contain /project). Both are taken as normalised texts; trailing slashes of
// `root` are ignored, so "/" contains every absolute path.
bool path_within(std::string_view path, std::string_view root);

// The non-empty components of a '/'-separated path, in order: "/a//b/" gives {"a", "b"}. Pure
// text: "." and ".." are kept as components.
std::vector<std::string> path_components(std::string_view text);

// Where `path` really is: every symbolic link on the way is followed, component by component,
// the way the OS would follow it on open or create, and "." and ".." are applied to the folders
// the links lead to. Unlike realpath(3), components that do not exist (yet) are kept as written,
// so a new file below a linked folder, or a dangling link, is judged at the place a write would
// create it. A relative `path` is taken against the process's working folder. Falls back to the
// lexical form when a link loop or an unreadable link stops the walk.
std::filesystem::path resolve_links_allow_missing(const std::filesystem::path& path);

}  // namespace tevra::platform
