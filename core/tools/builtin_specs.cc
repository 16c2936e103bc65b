/*
 * Builds the fixed catalogue of builtin tools: the text and JSON schema the model is given for
 * each one, and the row of permission, label and summary settings that goes with them. The schema
 * and description helpers feed make_row, whose switch returns one row per id; table() runs it over
 * the id list on first use, fills in name and id, and keeps the rows until the process ends. The
 * lookups by id and by name read that one table, so a row's index must equal the numeric value of
 * its id. BuiltinTool takes its row through the same lookup, summarises a call's input from it,
 * and answers the call itself with a not-available error.
 */
#include "core/tools/builtin_specs.h"

#include <array>
#include <cstdlib>

namespace tevra::tools {
namespace {

// Gives the smallest useful property schema for object_schema's properties. nlohmann reads a brace
// list as an object when each element is a two-item list that starts with a string, so the two
// pairs become members rather than nested arrays. The views are copied into JSON strings and need
// not outlive the call. A property with an enum, a length or a range has to be written out as a
// full nlohmann::json instead, as scope in the kInstallSkill row is.
nlohmann::json prop(std::string_view type, std::string_view description) {
  return nlohmann::json{{"type", type}, {"description", description}};
}

// Wraps a set of properties as an object schema; the rows that have no schema function of their
// own use it. Callers pass required in single braces, so {"path", "content"} is a list of two
// names. The result does not set additionalProperties, so under JSON Schema an unknown member is
// let through: a misspelt optional member passes validation without a complaint.
nlohmann::json object_schema(nlohmann::json properties, std::vector<std::string> required) {
  // nlohmann::json keeps object members sorted by key, so the order in which pairs are written
  // does not reach the serialised schema: path and then content comes out as content and then
  // path. Arrays such as required and enum keep the order they are given in.
  nlohmann::json s{{"type", "object"}, {"properties", std::move(properties)}};
  // An empty list means that no member is mandatory, and the key is then left out altogether
  // rather than written as an empty array. The kBgStatus, kEnterWorktree and kDescribeImage rows
  // pass {} and take this path.
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// Both arguments are plain strings bound by position, the form for a call in progress first and
// the form for a finished one second, so a swapped pair such as "read" and "reading" still
// compiles. Rows that have no call to this helper keep the default verbs of the spec.
ActivityVerbs verbs(std::string present, std::string past) { return {std::move(present), std::move(past)}; }

// One-letter names for the permission classes keep the rows of make_row short. They live in the
// unnamed namespace, so they cannot clash with the same letters in other translation units.
constexpr PermissionClass R = PermissionClass::kRead;
constexpr PermissionClass W = PermissionClass::kWrite;
constexpr PermissionClass X = PermissionClass::kExec;

// The texts and schemas the model is given, one block per tool.

// read_file
constexpr std::string_view kReadFileDescription =
    "Read the text contents of a file from the filesystem. Each returned line is prefixed with its 1-based line "
    "number; use offset/limit to read just a window of a large file. Lines longer than 2000 characters are "
    "truncated. Binary files are rejected: for image files call describe_image instead, and to list a "
    "directory's entries use list_dir. Repeated reads of the same (path, offset, limit) window return a short "
    "\"unchanged\" stub when the file's mtime hasn't moved — the earlier read_files/read_file tool_result is "
    "still in context, so refer to that instead of re-reading. A read with a different offset or limit, or "
    "after the file is modified, returns full content. Pass force=true to bypass the cache and force a re-read.";
// Each default in this schema is an annotation in JSON Schema terms: it tells the model what an
// omitted member means but puts no value into the input. Changing 2000 here therefore does not
// change what a call without limit gets, and the prose next to it, which repeats the number, has
// to change along with it.
nlohmann::json read_file_schema() {
  // The nested braces rely on nlohmann's deduction rule. {"path"} holds a bare string, so it
  // becomes the array ["path"], while {{"type", "string"}, ...} holds pairs that start with a
  // string, so it becomes an object. Dropping one brace level around a single pair turns an object
  // into a two-item array without any compile error.
  return {
      {"type", "object"},
      {"required", {"path"}},
      {"properties",
       {{"path",
         {{"type", "string"},
          {"description", "File to read; an absolute path, or a path relative to the current working directory."}}},
        {"offset",
         {{"type", "integer"},
          {"minimum", 1},
          {"default", 1},
          {"description",
           "1-based line number to start reading from (line 1 = first line). Pair with limit to window a "
           "large file. Defaults to 1."}}},
        {"limit",
         {{"type", "integer"},
          {"minimum", 1},
          {"default", 2000},
          {"description",
           "Maximum number of lines to read, counting from offset. Pair with offset to bound how much of a "
           "large file is returned. Defaults to 2000."}}},
        {"force",
         {{"type", "boolean"}, {"default", false}, {"description", "Bypass session cache and re-read the file."}}}}}};
}

// edit_file
constexpr std::string_view kEditFileDescription =
    "Replace a single occurrence of exact text in a file, or every occurrence with replace_all=true.\n"
    "read_file must have been called on this path in the current session; otherwise the edit is rejected.\n"
    "old_string must match the file's raw content, without the line-number prefixes that read_file adds for\n"
    "display. Match strategy: 1) exact match; 2) if there is none, a whitespace-tolerant fallback that ignores\n"
    "leading-whitespace mismatches line by line and re-indents new_string to the file's indentation style (only\n"
    "when replace_all is false); 3) on a miss, the error lists the 3 closest lines of the file so old_string can\n"
    "be fixed directly. With replace_all=false the match must be unique: add surrounding lines when it is not.\n"
    "An empty new_string deletes the matched text. To make several edits to one file in one call use\n"
    "multi_edit (applied atomically); to create a file or fully overwrite one use write_file.";
// Kept apart from the schema because of its length; the schema copies it into a JSON string. The
// worked example in it depends on the display prefix being leading spaces, the number and exactly
// two spaces, so a change of that prefix in the output of read_file makes this text, the one for
// multi_edit and their examples wrong together.
constexpr std::string_view kEditFileOldStringDescription =
    "The exact text to replace. Use the smallest snippet that identifies the location uniquely (usually 2-4 "
    "lines of surrounding context) and avoid pasting large blocks. It must match the file's raw bytes: never "
    "include the line-number prefixes that read_file shows, which are display-only. The prefix format is "
    "leading spaces, the line number, two spaces, then the file content; for example, when read_file shows "
    "`  12  let x = 1;` the old_string must be `let x = 1;`. Must be non-empty and contain at least one "
    "non-whitespace character.";
// path and file_path are two names for the same thing, so required can name neither of them:
// listing path would reject a call that uses the alias. The consequence is that an input with
// neither name still satisfies this schema, and the need for one of them is told to the model only
// in the descriptions.
nlohmann::json edit_file_schema() {
  // The non-empty rule for old_string, and the rule that new_string must differ from it, are prose
  // here, not schema keywords. An empty new_string is legal and means deletion, so a minLength on
  // that member would take the delete case away. For example, old_string "a, b" with new_string ""
  // removes the text.
  return {{"type", "object"},
          {"required", {"old_string", "new_string"}},
          {"properties",
           {{"path", {{"type", "string"}, {"description", "Path to the file (alias: file_path)."}}},
            {"file_path",
             {{"type", "string"}, {"deprecated", false}, {"description", "Alias of path; either field is accepted."}}},
            {"old_string", {{"type", "string"}, {"description", kEditFileOldStringDescription}}},
            {"new_string",
             {{"type", "string"},
              {"description",
               "Replacement text inserted in place of old_string. Must differ from old_string. May be empty to "
               "delete the matched text."}}},
            {"replace_all",
             {{"type", "boolean"},
              {"default", false},
              {"description",
               "false (default): old_string must match exactly once; errors if it matches multiple places (add "
               "more surrounding context to disambiguate). true: replace every exact occurrence of old_string. "
               "Note: replace_all uses strict exact matching only — the whitespace-tolerant fallback applies "
               "only when replace_all is false."}}}}}};
}

// multi_edit
constexpr std::string_view kMultiEditDescription =
    "Make multiple find-and-replace edits to a single file in one atomic call (1-20 edits). Prefer this\n"
    "over repeated edit_file calls on the same file. The edits are applied sequentially in the given\n"
    "order, each against the result of the previous ones. If any edit fails, none are written and the\n"
    "file is left unchanged. read_file must have been called on this path in the current session.\n"
    "For each edit that is not replace_all the match strategy is: 1) exact match; 2) a whitespace-\n"
    "tolerant fallback that ignores leading-whitespace mismatches and aligns new_string to the file's\n"
    "indentation style; 3) on a miss, the error includes the 3 closest lines of the file.";
// Differs from the single-edit text in what a match is counted against: the state of the file
// after the preceding edits of the same call. With edits foo to bar and then bar to baz, the
// second one also sees the bar the first one produced, so a bar that was unique before the call
// can now match twice and fail when replace_all is false.
constexpr std::string_view kMultiEditOldStringDescription =
    "The exact text to replace; non-empty, with at least one non-whitespace character. It must match the "
    "file's raw bytes, without the line-number prefixes read_file shows (leading spaces, the line number, two "
    "spaces): when read_file shows `  12  let x = 1;` the old_string must be `let x = 1;`. With "
    "replace_all=false it must match exactly once in the current file state (after the preceding edits); strict "
    "matching is tried first, then the whitespace-tolerant fallback. With replace_all=true it matches strictly "
    "and must match at least once.";
// Offers the same path and file_path aliases as edit_file, and again neither is in required. The
// per-edit members sit one level down, in the items schema, which has a required list of its own;
// the outer list covers just edits.
nlohmann::json multi_edit_schema() {
  // The bounds of 1 and 20 appear three times for the model: as minItems and maxItems, in the text
  // of edits, and in the tool's description. They have to be changed together, or the model is
  // told one limit and checked against another. replace_all is set per edit, so one call can mix
  // single replacements with replacements of every occurrence.
  return {
      {"type", "object"},
      {"required", {"edits"}},
      {"properties",
       {{"path", {{"type", "string"}, {"description", "Path to the file (alias: file_path)."}}},
        {"file_path",
         {{"type", "string"}, {"deprecated", false}, {"description", "Alias of path; either field is accepted."}}},
        {"edits",
         {{"type", "array"},
          {"minItems", 1},
          {"maxItems", 20},
          {"description",
           "Edits applied sequentially in array order; each edit runs against the result of the previous "
           "ones (so a later old_string must match text as it stands after earlier edits). If any edit "
           "fails, none are written and the file is left unchanged. 1 to 20 entries."},
          {"items",
           {{"type", "object"},
            {"required", {"old_string", "new_string"}},
            {"properties",
             {{"old_string", {{"type", "string"}, {"minLength", 1}, {"description", kMultiEditOldStringDescription}}},
              {"new_string", {{"type", "string"}, {"description", "Replacement text. Must differ from old_string."}}},
              {"replace_all",
               {{"type", "boolean"},
                {"default", false},
                {"description",
                 "When true, replace every exact occurrence of old_string in the current file state. When "
                 "false (default), replace a single match, erroring if old_string is found more than "
                 "once."}}}}}}}}}}}};
}

// patch_file
constexpr std::string_view kPatchFileDescription =
    "Replace a complete 1-based line range in a file. Replacements require expected_old: the exact full old "
    "block to remove; stale line numbers are corrected only when expected_old matches exactly once. Use "
    "old_line_count=0 to insert before start_line without deleting.";
// expected_old is left out of required on purpose of the two modes the tool has. A replacement
// needs it and an insertion does not, and a plain required list cannot express that condition, so
// it is stated in the descriptions of old_line_count and expected_old instead.
nlohmann::json patch_file_schema() {
  return {{"type", "object"},
          {"required", {"path", "start_line", "old_line_count", "new_content"}},
          {"properties",
           {{"path",
             {{"type", "string"},
              {"description",
               "Target file path; absolute or relative to the working directory. The file must already exist and "
               "have been read this session (call read_file first)."}}},
            {"start_line",
             {{"type", "integer"},
              {"minimum", 1},
              {"description", "1-based start line of the range to replace (inclusive)."}}},
            {"old_line_count",
             {{"type", "integer"},
              {"minimum", 0},
              {"description",
               "Number of existing lines, starting at start_line, to replace. 0 means pure insertion before "
               "start_line: nothing is deleted and new_content must be non-empty. When greater than 0, "
               "expected_old is required; if the start_line/old_line_count range no longer matches "
               "expected_old, the patch is relocated to the unique line block that does match, so a stale count "
               "is tolerated as long as expected_old is the correct block."}}},
            {"new_content",
             {{"type", "string"},
              {"description",
               "New content that replaces the range. A trailing newline is appended automatically if missing, "
               "unless the range reaches end of file."}}},
            {"expected_old",
             {{"type", "string"},
              {"description",
               "Required for replacements. Exact full old block currently covered by the target; if line "
               "numbers are stale, this block may be relocated only when it matches exactly once on line "
               "boundaries."}}}}}};
}

// read_files
constexpr std::string_view kReadFilesDescription =
    "Read multiple files in one call, reading them concurrently. Prefer this over emitting multiple `read_file` "
    "blocks when fetching >=2 files. Pass up to 20 files; each entry takes a `path` plus optional `offset` "
    "(1-based start line) and `limit` (line count, default 2000, max 5000). Each file's content is returned under "
    "a `=== path ===` separator, with lines numbered. Partial failures don't abort the batch: a file that can't "
    "be read (missing, binary, limit too large) is reported in its own `=== path (ERROR) ===` section while the "
    "other files still return normally. Images aren't rendered — the error section for an image redirects you "
    "to `describe_image`. Re-reading the same `path`+`offset`+`limit` window whose file is unchanged returns a "
    "short \"unchanged\" stub instead of the content; use the earlier result. Cost guidance: each thousand lines "
    "of source code costs ~3-5K tokens, so prefer a narrow `offset`+`limit` window over a full-file read when "
    "you only need a specific symbol or section — `grep` can help locate the right line range first. Reading a "
    "whole file is fine for short configs or when you genuinely need the full content.";
// The batch form nests the window members inside each entry of files, so each file can have its
// own offset and limit. Just path is required per entry. Unlike the schema of read_file, this one
// puts a maximum on limit, because up to 20 files share one result: with the default of 2000 lines
// a full batch can already ask for 40000 lines.
nlohmann::json read_files_schema() {
  return {{"type", "object"},
          {"required", {"files"}},
          {"properties",
           {{"files",
             {{"type", "array"},
              {"minItems", 1},
              {"maxItems", 20},
              {"items",
               {{"type", "object"},
                {"required", {"path"}},
                {"properties",
                 {{"path",
                   {{"type", "string"},
                    {"description", "Path to the file to read, absolute or relative to the working directory."}}},
                  {"offset",
                   {{"type", "integer"},
                    {"minimum", 1},
                    {"default", 1},
                    {"description",
                     "1-based line number to start reading from. Defaults to 1 (start of file). An offset past "
                     "the last line returns an \"offset exceeds file's N lines\" notice for that file."}}},
                  {"limit",
                   {{"type", "integer"},
                    {"minimum", 1},
                    {"maximum", 5000},
                    {"default", 2000},
                    {"description",
                     "Maximum number of lines to read starting at offset. Defaults to 2000; values above 5000 "
                     "make that file fail with an error section. When the window stops short of end-of-file, a "
                     "continuation hint with the next offset is appended."}}}}}}}}}}}};
}

// grep
constexpr std::string_view kGrepDescription =
    "Search file contents with a regex, respecting .gitignore and optional glob filtering. Prefer this over "
    "running `grep`/`rg` through run_bash. Files with a NUL byte near the start are skipped as binary.\n"
    "output_mode (default `files_with_matches`):\n"
    "- `files_with_matches`: just file paths \u2014 cheapest, preferred for first pass.\n"
    "- `count`: per-file match counts \u2014 use when you need to gauge hit volume before reading.\n"
    "- `content`: actual match lines (supports `-A`/`-B`/`-C` context, `-n` line numbers). Costliest; pair with a "
    "tight `head_limit` and `glob`/`path` to narrow.\n"
    "Pagination: `head_limit` caps output entries (default 250; pass 0 for unlimited \u2014 use sparingly). "
    "`offset` skips entries for paging.\n"
    "For >500-line files, prefer this tool first (files_with_matches), then windowed read_files with offset+limit.";
// The member names -A, -B, -C and -n begin with a dash and are literal JSON keys, so code that
// reads the input has to look them up in exactly that form. pattern alone is required; with
// nothing else given, the documented mode is files_with_matches, the cheapest one.
nlohmann::json grep_schema() {
  // Shared by head_limit, offset, -A, -B and -C, which all accept zero. Zero carries meaning in
  // head_limit, where it asks for unlimited output, so the minimum must stay at 0. max_results is
  // spelled out separately since it starts at 1 and has a maximum and a default as well.
  auto integer = [](const char* desc) {
    return nlohmann::json{{"type", "integer"}, {"minimum", 0}, {"description", desc}};
  };
  // head_limit and offset page through the entries in the order skip first, then cap: offset 250
  // with head_limit 250 shows entries 251 to 500. The two defaults differ, 250 for head_limit in
  // its prose and 50 for the older max_results, and the text gives head_limit priority when both
  // are set.
  return {
      {"type", "object"},
      {"required", {"pattern"}},
      {"properties",
       {{"pattern",
         {{"type", "string"},
          {"description",
           "Regular expression in RE2 syntax (no backreferences or look-around). Matched line by line, so it "
           "cannot span newlines."}}},
        {"path", {{"type", "string"}, {"description", "File or directory to search in. Defaults to workspace roots."}}},
        {"glob", {{"type", "string"}, {"description", "Glob filter, e.g. '*.rs' or 'crates/**/*.ts'."}}},
        {"case_insensitive",
         {{"type", "boolean"},
          {"default", false},
          {"description", "true = case-insensitive match. Default false (case-sensitive)."}}},
        {"output_mode",
         {{"type", "string"},
          {"enum", {"content", "files_with_matches", "count"}},
          {"default", "files_with_matches"},
          {"description", "files_with_matches (default, cheapest) | count | content (lines, supports -A/-B/-C/-n)."}}},
        {"head_limit",
         integer("Cap on output entries. Default 250; pass 0 for unlimited (use sparingly \u2014 large result sets "
                 "waste context).")},
        {"offset", integer("Skip first N entries before applying head_limit (pagination).")},
        {"-A", integer("Lines after each match. Content mode only.")},
        {"-B", integer("Lines before each match. Content mode only.")},
        {"-C", integer("Lines before AND after each match (overrides -A/-B). Content mode only.")},
        {"-n",
         {{"type", "boolean"},
          {"default", true},
          {"description", "Show line numbers in content output. Content mode only."}}},
        {"max_results",
         {{"type", "integer"},
          {"minimum", 1},
          {"maximum", 1000},
          {"default", 50},
          {"description", "Legacy cap; superseded by head_limit when both are set."}}}}}};
}

// glob
std::string glob_description() {
  // The adjacent literals are joined by the compiler with nothing in between, so each piece has to
  // carry its own trailing space; without it, the last word of one line runs into the first word
  // of the next. The same holds for the other multi-line texts.
  return "Find files and directories whose path matches a glob pattern (e.g. **/*.rs, src/**/*.ts), respecting "
         ".gitignore. Matches on the path/name only; use `grep` to search file contents. Results are sorted "
         "newest-modified first and capped: when the match limit is hit only the newest paths are returned plus a "
         "truncation marker, so narrow `pattern` or `path` to continue.";
}
nlohmann::json glob_schema() {
  return {{"type", "object"},
          {"required", {"pattern"}},
          {"properties",
           {{"pattern",
             {{"type", "string"},
              {"description",
               "Glob pattern matched against each path relative to the search root, e.g. **/*.rs or src/**/*.ts. "
               "Supports *, ?, [...], and {a,b}; ** spans directories. Must not be empty."}}},
            {"path",
             {{"type", "string"},
              {"description",
               "Directory to search under (absolute, or relative to cwd). Omit to search the default root(s): cwd "
               "plus any additional roots. Must exist, or the call errors."}}}}}};
}

// list_dir
std::string list_dir_description() {
  // The cap of 300 lines and the list of skipped directories are stated as text, and no schema
  // member controls them. The skip list is repeated in the description of show_hidden, so an added
  // directory has to be entered in both places.
  return "List a directory as an indented tree up to `max_depth` levels (directories shown with a trailing `/`). "
         "Always skips `.git`, `node_modules`, `target`, `.venv`, and `__pycache__`; dotfiles are hidden unless "
         "`show_hidden` is set. Output is capped at 300 lines and appends `... (truncated)` when it overflows. Use "
         "this to explore directory structure when you don't already know the paths. To find files by name or path "
         "pattern use `glob`; to search file contents use `grep`.";
}
// path is required here, whereas grep and glob treat theirs as optional and fall back to the
// default roots. There is no maximum on max_depth; what bounds a deep listing is the output cap
// given in the description.
nlohmann::json list_dir_schema() {
  return {
      {"type", "object"},
      {"required", {"path"}},
      {"properties",
       {{"path",
         {{"type", "string"},
          {"description",
           "Directory to list. Relative paths resolve against the working directory; absolute paths are "
           "allowed. Errors if the path is not a directory."}}},
        {"max_depth",
         {{"type", "integer"},
          {"minimum", 1},
          {"default", 2},
          {"description", "Maximum recursion depth. Must be >= 1; 1 lists the current level only. Defaults to 2."}}},
        {"show_hidden",
         {{"type", "boolean"},
          {"default", false},
          {"description",
           "When true, include dotfiles (names starting with '.'). Defaults to false. Note: "
           ".git/node_modules/target/.venv/__pycache__ stay excluded even when true."}}}}}};
}

// search_and_read
std::string search_and_read_description() {
  // The promise that a rendered file counts as read matters to the edit tools, whose texts demand
  // a read before an edit. It is limited to files shown in full, so when the byte cap cuts the
  // output, a later file still needs its own read before it can be edited.
  return "Regex-search file contents, then return the matched lines plus surrounding context for the top-k files "
         "with the most hits. Files are ranked by hit count (ties broken by path). Each rendered file is marked as "
         "read, so you can edit it afterwards without a separate read_file. Prefer this over `grep` followed by "
         "separate `read_file` calls when you want to see hits in context. When you only need the list of matching "
         "paths or hit counts (not the surrounding code), or expect very many matches, use `grep` instead \u2014 it "
         "is cheaper. Respects .gitignore and skips binary files; an output byte cap may truncate later files (only "
         "fully-shown files are marked as read).";
}
// top_k and context_lines multiply into the size of the result, which is why both have a maximum
// as well as a minimum. At the upper ends, 10 files are each shown with 100 lines on either side
// of a hit, and a single hit then costs up to 201 lines.
nlohmann::json search_and_read_schema() {
  return {{"type", "object"},
          {"required", {"pattern"}},
          {"properties",
           {{"pattern",
             {{"type", "string"},
              {"description",
               "Regular expression in RE2 syntax (no backreferences or look-around), matched against each line of "
               "file contents."}}},
            {"path",
             {{"type", "string"},
              {"description",
               "File or directory to search in. Defaults to the workspace roots (cwd plus any additional roots). "
               "Must exist."}}},
            {"glob",
             {{"type", "string"},
              {"description",
               "Glob filter for candidate files, matched against each file's path relative to cwd, e.g. '*.rs' or "
               "'crates/**/*.ts'."}}},
            {"case_insensitive",
             {{"type", "boolean"},
              {"default", false},
              {"description", "When true, match case-insensitively. Default false."}}},
            {"top_k",
             {{"type", "integer"},
              {"minimum", 1},
              {"maximum", 10},
              {"default", 3},
              {"description",
               "Number of top-ranked matching files (by hit count) to return with context. Default 3, max 10."}}},
            {"context_lines",
             {{"type", "integer"},
              {"minimum", 1},
              {"maximum", 100},
              {"default", 20},
              {"description",
               "Number of context lines shown before and after each matched line; overlapping windows are merged. "
               "Default 20, max 100."}}}}}};
}

// ask_user
constexpr std::string_view kAskUserDescription =
    "Ask the human user one or more structured questions before proceeding. Prefer ONE focused question over "
    "batching unrelated ones \u2014 only ask multiple questions when they truly all need answering in the same turn "
    "(max 4).\n\n"
    "Each question has a short `header` (\u226412 chars), the prompt itself, 2-4 labeled `options`, and a "
    "`multiSelect` flag. Set `multiSelect: true` when the options are not mutually exclusive (e.g. which features "
    "to enable, which integrations to wire up) \u2014 the picker then renders checkboxes instead of radio buttons. "
    "Default `multiSelect: false` for either-or choices.\n\n"
    "The picker always appends an 'Other' free-text row, so the user can answer outside your options \u2014 do NOT "
    "add your own 'Other'/'Custom'/'Something else' option.\n\n"
    "Use this tool whenever you need a concrete preference, missing requirement, or decision that materially "
    "affects the work.\n\n"
    "Result: JSON with `status` \"answered\" and `answers` (one per question, each with the `selected` option "
    "labels; an 'Other' choice appears as the label Other with an optional `freeText`), or `status` \"cancelled\" "
    "when the user dismisses the prompt without answering.";
// Built from the inside out, option, then question, then the outer object, as a single nested
// brace list would be hard to follow. The strings hold non-ASCII characters, and nlohmann's dump
// throws by default on text that is not valid UTF-8, so the build has to encode narrow string
// literals as UTF-8.
nlohmann::json ask_user_schema() {
  // label and description are both mandatory while preview is not. Labels identify the choice in
  // the result, where selected holds the option labels, so two options with equal labels could not
  // be told apart; that is the reason behind the uniqueness rule, which the options text states
  // and this schema cannot express.
  nlohmann::json option{
      {"type", "object"},
      {"required", {"label", "description"}},
      {"properties",
       {{"label",
         {{"type", "string"},
          {"minLength", 1},
          {"description",
           "The display text for this option that the user will see and select. Should be concise (1-5 "
           "words) and clearly describe the choice."}}},
        {"description",
         {{"type", "string"},
          {"description",
           "Explanation of what this option means or what will happen if chosen. Useful for providing "
           "context about trade-offs or implications."}}},
        {"preview",
         {{"type", "string"},
          {"description",
           "Optional preview content rendered when this option is focused. Use for mockups, code snippets, "
           "or visual comparisons that help users compare options."}}}}}};
  // multiSelect is required even though the tool's text names false as the usual choice, so the
  // model has to decide it for each question. The limit of 12 on header counts characters: the
  // sample "Auth method" has 11 and fits, while "Authentication" has 14 and does not.
  nlohmann::json question{
      {"type", "object"},
      {"required", {"question", "header", "multiSelect", "options"}},
      {"properties",
       {{"question",
         {{"type", "string"},
          {"minLength", 1},
          {"description",
           "The complete question to ask the user. Should be clear, specific, and end with a question mark. If "
           "multiSelect is true, phrase it accordingly (e.g., \"Which features do you want to enable?\")."}}},
        {"header",
         {{"type", "string"},
          {"minLength", 1},
          {"maxLength", 12},
          {"description",
           "Very short label displayed as a chip/tag (max 12 chars). Examples: \"Auth method\", \"Library\", "
           "\"Approach\"."}}},
        {"multiSelect",
         {{"type", "boolean"},
          {"description",
           "Set to true to allow the user to select multiple options instead of just one. Use when choices are not "
           "mutually exclusive."}}},
        {"options",
         {{"type", "array"},
          {"minItems", 2},
          {"maxItems", 4},
          {"description",
           "The available choices for this question. Must have 2-4 options with unique labels; duplicate labels "
           "are rejected. Each option should be a distinct, mutually exclusive choice (unless multiSelect is "
           "enabled). For pure confirm/cancel prompts, provide both options explicitly (e.g., \"Confirm\" / "
           "\"Cancel\"). Do NOT add an \"Other\"/\"Custom\" option \u2014 the picker always offers a free-text "
           "\"Other\" row on top of these."},
          {"items", option}}}}}};
  // question is copied in here, and option was copied into question before that, so edits to
  // either variable after this point would not reach the result. The limits allow 4 questions of 4
  // options each, 16 choices in one call at the most, before the free-text rows the picker adds.
  return nlohmann::json{{"type", "object"},
                        {"required", {"questions"}},
                        {"properties",
                         {{"questions",
                           {{"type", "array"},
                            {"minItems", 1},
                            {"maxItems", 4},
                            {"description", "Questions to ask the user (1-4 questions)."},
                            {"items", question}}}}}};
}

// task_create
constexpr std::string_view kTaskCreateDescription =
    "Maintain a checklist of tasks the user can see. Use when the work is multi-step (>=3 steps) and would benefit "
    "from a visible plan. Skip for single-step tasks.\n\n"
    "Add all foreseeable items in ONE call, listed in execution order: the order of `contents` is the plan: execute "
    "top-to-bottom, starting with the first item.\n\n"
    "MUST also pass `summary` - a one-sentence overall goal (<=30 chars Chinese / <=80 ASCII) describing what this "
    "whole TODO list is for. The UI shows the summary as the panel title.\n\n"
    "Each entry of `contents` is either a plain string (the imperative `content`, e.g. \"Run tests\") or an object "
    "{content, activeForm} where `activeForm` is the present-tense form shown while the item is in_progress (e.g. "
    "\"Running tests\").\n\n"
    "RESET-vs-APPEND rule (based on summary):\n"
    "- A `summary` that differs from the current list's summary wipes the list and starts a new plan.\n"
    "- A matching `summary` (or no current list) appends the new items to the list.\n\n"
    "To split an item into sub-steps, pass its id in `replace` and the sub-steps in `contents`. Do NOT append "
    "sub-steps without `replace` \u2014 the parent item would stay `pending` forever and the list would never "
    "finish.\n\n"
    "To replan, keep the same `summary`, pass all outdated item ids in `replace` and the full new plan in "
    "`contents`, in the new execution order.\n\n"
    "The tool result returns the FULL resulting list (ids, contents, statuses).\n\n"
    "Example: task_create(contents=[\"Read the config loader\", \"Add the new option\", \"Run tests\"], "
    "summary=\"Add the timeout option\"), then immediately task_update(updates=[{id: <first id>, status: "
    "\"in_progress\"}]).";
// An entry of contents may be a plain string or an object, so the two shapes are built first and
// offered through anyOf. summary is required on each call, not just on the first one, because
// comparing it with the current list's summary is what decides between starting over and
// appending.
nlohmann::json task_create_schema() {
  // The bare form has no present-tense text. "Run tests" is enough as an entry, and the 200
  // character limit is the same as for content in the object form, so moving from one form to the
  // other does not change what fits.
  nlohmann::json text_entry{{"type", "string"}, {"minLength", 1}, {"maxLength", 200}};
  // required names content alone. {"content": "Run tests", "activeForm": "Running tests"} fits
  // this shape and so does the object without activeForm, but an object holding activeForm alone
  // fits neither branch of anyOf.
  nlohmann::json object_entry{
      {"type", "object"},
      {"properties",
       {{"content",
         {{"type", "string"},
          {"minLength", 1},
          {"maxLength", 200},
          {"description", "Imperative task text, e.g. \"Run tests\"."}}},
        {"activeForm",
         {{"type", "string"},
          {"minLength", 1},
          {"maxLength", 200},
          {"description", "Present-tense form shown while the task is in_progress, e.g. \"Running tests\"."}}}}},
      {"required", {"content"}}};
  // The braces around text_entry and object_entry give an array, since the elements are objects
  // and not pairs that start with a string. On summary, maxLength 80 covers the ASCII limit; the
  // tighter limit of 30 for Chinese text is prose, so a Chinese summary of 60 characters still
  // passes the schema.
  return nlohmann::json{
      {"type", "object"},
      {"required", {"contents", "summary"}},
      {"properties",
       {{"contents",
         {{"type", "array"},
          {"minItems", 1},
          {"items", {{"anyOf", {text_entry, object_entry}}}},
          {"description",
           "Task contents to add, in execution order. Each entry is either a plain string or {content, activeForm}. "
           "Each text <=200 chars."}}},
        {"summary",
         {{"type", "string"},
          {"minLength", 1},
          {"maxLength", 80},
          {"description",
           "One-sentence overall goal for this TODO list. Required when starting a new list. <=30 Chinese chars / "
           "<=80 ASCII."}}},
        {"replace",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description",
           "Ids of existing items to delete in this same call. Use when SPLITTING a task into sub-steps (put the "
           "parent item's id here and its sub-steps in `contents`), or when REPLANNING (pass all outdated item ids "
           "here and the full new plan in `contents` in the new execution order), so the list is rewritten "
           "atomically and no stale item lingers as an unfinished orphan. Ignored when `summary` changes (the list "
           "is reset anyway)."}}}}}};
}

// task_update
constexpr std::string_view kTaskUpdateDescription =
    "Update one or more tasks in a single call. Pass `updates`: an array of {id, status?, content?, activeForm?, "
    "addBlockedBy?, removeBlockedBy?, delete?}.\n\n"
    "- Mark an item in_progress before you start it and completed immediately after finishing it, in real time, one "
    "completion at a time; do not batch completions at the end.\n"
    "- Default to one in_progress at a time; multiple are allowed only when truly executing in parallel.\n"
    "- `addBlockedBy` declares real execution dependencies only, not a linear checklist. Blocked tasks are skipped "
    "automatically; completing a task reports which tasks it unblocked.\n"
    "- `delete:true` prunes tasks that are no longer needed; batch several deletions in one call.\n"
    "- To split an item into sub-steps, use `task_create` with `replace` instead.";
// One item describes one change to one task, and the outer object carries a list of them. The rule
// that an item must change something is written in the description of updates and not in required,
// so an item with nothing but an id is valid by the schema although it asks for no change.
nlohmann::json task_update_schema() {
  // Absent and empty differ for activeForm: leaving it out keeps the old value and an empty string
  // clears it. That is why it has a maxLength but no minLength, while content, which can never be
  // cleared, has a minimum of 1. status has an enum but no type, which JSON Schema permits because
  // the listed values already fix the type.
  nlohmann::json item{
      {"type", "object"},
      {"required", {"id"}},
      {"properties",
       {{"id",
         {{"type", "string"},
          {"description",
           "Id of an existing task item to mutate (the `t-xxxxxxxx` id returned by task_create). Never invent ids: "
           "if you have not created any tasks yet, call task_create first. An id that is not in the current list "
           "fails the whole call."}}},
        {"status",
         {{"enum", {"pending", "in_progress", "completed"}},
          {"description",
           "New status for the item. Set `in_progress` when you start working on it and `completed` once it is "
           "finished; leave items you have not finished as `pending`/`in_progress`. Work items top-to-bottom by "
           "default \u2014 mark the first non-completed item in_progress next; skipping ahead is allowed only when "
           "a real dependency requires it, with the reason stated briefly in your reply. Omit to leave the status "
           "unchanged."}}},
        {"content",
         {{"type", "string"},
          {"minLength", 1},
          {"maxLength", 200},
          {"description",
           "Replacement text for the item; it is trimmed and must be 1-200 characters after trimming. Omit to keep "
           "the current text."}}},
        {"activeForm",
         {{"type", "string"},
          {"maxLength", 200},
          {"description",
           "Present-tense form of the task shown live while it is in_progress, e.g. \"Running tests\" for content "
           "\"Run tests\". Omit to keep the current value; pass an empty string to clear it."}}},
        {"addBlockedBy",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description",
           "Task ids this item depends on (it becomes blocked until they are all completed or deleted). Declare "
           "only REAL execution dependencies \u2014 do not chain a naturally linear checklist. Unknown ids, "
           "self-dependency, or a dependency cycle fail the whole call."}}},
        {"removeBlockedBy",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description",
           "Dependency ids to remove from this item. Removing an id that is not a current dependency is a no-op."}}},
        {"delete",
         {{"type", "boolean"},
          {"description",
           "When true, remove this item from the list (its id is also removed from other items' dependencies). "
           "Ignores `status`/`content`."}}},
        {"evidence",
         {{"type", "string"},
          {"description",
           "When marking `completed`, state the basis for the completion: the tool calls/results that back the "
           "judgement (e.g. facts found via web_search, build/test passing). Required for "
           "`\u8bc4\u4f30/\u8c03\u7814/\u9a8c\u8bc1`-style tasks and must cite external evidence; for plain "
           "execution tasks (writing a file, etc.) a brief note on the output is enough. Marking `completed` "
           "without it does NOT fail the call \u2014 it only appends a reminder to the result."}}}}}};
  // item is copied into the list schema. There is a minItems of 1 but no upper bound, so a whole
  // plan can be updated at once; several of the errors described in item, such as an unknown id or
  // a dependency cycle, are said to fail the call as a whole and not just the item that caused
  // them.
  return nlohmann::json{{"type", "object"},
                        {"required", {"updates"}},
                        {"properties",
                         {{"updates",
                           {{"type", "array"},
                            {"minItems", 1},
                            {"description",
                             "Batch of task mutations. Each item must specify at least one of `status`, `content`, "
                             "`activeForm`, `addBlockedBy`, `removeBlockedBy`, or `delete:true`."},
                            {"items", item}}}}}};
}

// tool_search
constexpr std::string_view kToolSearchDescription =
    "Discover and activate tools/skills that are not exposed by default. Tools gated behind this search are "
    "deferred: their schemas are not in your active tool list, so you cannot call them until you activate them "
    "here \u2014 calling a deferred tool directly fails as an unknown tool. Two modes: (1) query=\"keywords\" "
    "searches by name/description and returns matching name+description, but does NOT activate anything; refine "
    "with +term (require) and -term (exclude). (2) query=\"select:NAME[,NAME...]\" activates the named tools so they "
    "become callable from the next turn on; NAME must be the exact tool name (typically from a prior search). Skills "
    "never need select \u2014 once you know a skill's name, invoke skill(name=\"...\") directly. MCP tools whose "
    "server is still starting are reported as pending; retry select once the server is ready.";
// A single string carries two request forms, told apart by the prefix select:, so the schema can
// check no more than that a query is present. For example, "select:grep,glob" names two tools to
// activate, while "+git branch -remote" is a search that requires one word and excludes another.
nlohmann::json tool_search_schema() {
  return nlohmann::json{
      {"type", "object"},
      {"properties",
       {{"query",
         {{"type", "string"}, {"description", "Keywords with optional +must -must-not, or select:NAME[,NAME...]"}}}}},
      {"required", {"query"}}};
}

// web_fetch
constexpr std::string_view kWebFetchDescription =
    "Fetch the content of a single absolute http(s) URL via an HTTP GET request and return it as text.\n\n"
    "Behavior:\n"
    "- HTML responses are converted to markdown; any other content type is returned as raw text (binary bodies are "
    "decoded lossily as UTF-8, so non-text resources will look garbled).\n"
    "- The request times out after 30 seconds.\n"
    "- Any non-2xx HTTP status (e.g. 401/403/404/500) is reported as an error rather than returned as content.\n"
    "- Responses larger than 5 MiB are rejected with an error.\n"
    "- The result is truncated to `max_chars` characters; when truncated, a `[truncated, original size: N chars]` "
    "marker is appended.\n\n"
    "Limitations: only plain GET is performed \u2014 there is no way to send custom headers, cookies, credentials, "
    "or a request body, so pages behind authentication or login walls will typically fail or return a login page. "
    "Only `http`/`https` schemes are supported.";
// The bounds on max_chars are the same as in web_search, and each is given twice, as keywords and
// in the description text. The scheme rule for url is prose, as there is no pattern or format
// keyword. The limit applies after the conversion to markdown, so it counts converted text and not
// the bytes of the page.
nlohmann::json web_fetch_schema() {
  return nlohmann::json{
      {"type", "object"},
      {"properties",
       {{"url",
         {{"type", "string"},
          {"description",
           "The absolute URL to fetch. Must include the scheme and be either http or https; relative URLs "
           "and other schemes are rejected."}}},
        {"max_chars",
         {{"type", "integer"},
          {"minimum", 1000},
          {"maximum", 200000},
          {"default", 30000},
          {"description",
           "Maximum number of characters to return. The fetched text (after any HTML-to-markdown "
           "conversion) is truncated to this length, and a truncation marker is appended when it is cut. "
           "Must be between 1000 and 200000; defaults to 30000."}}}}},
      {"required", {"url"}}};
}

// web_search
constexpr std::string_view kWebSearchDescription =
    "Search the public web and get back ranked results as markdown. Use this for information beyond the model's "
    "knowledge, for current or fast-changing topics, and to find recent events or up-to-date facts. Each result "
    "includes a title, a source URL you can cite, optional site name and publish time, and a summary/snippet of the "
    "page (it does not fetch full page bodies). Narrow results to recent content with `time_range` when recency "
    "matters.";
// Two separate limits shape the output: count bounds the number of results and max_chars bounds
// their combined text. With 50 results and the default of 30000 characters, about 600 characters
// are left for each before the text is cut.
nlohmann::json web_search_schema() {
  // time_range mixes four fixed words with an open date window, so it has no enum; listing the
  // words as one would shut out the window form. The limit of 100 characters on query is likewise
  // prose, because it is counted after trimming and maxLength counts the raw string.
  return nlohmann::json{
      {"type", "object"},
      {"properties",
       {{"query",
         {{"type", "string"},
          {"description",
           "Search keywords or natural-language question. Required, non-empty, at most 100 characters after "
           "trimming (longer queries are rejected)."}}},
        {"count",
         {{"type", "integer"},
          {"minimum", 1},
          {"maximum", 50},
          {"default", 10},
          {"description",
           "Max number of results to return. Integer 1-50; values outside this range are rejected. Defaults to 10."}}},
        {"time_range",
         {{"type", "string"},
          {"description",
           "Optional recency filter. One of the relative shortcuts \"OneDay\", \"OneWeek\", \"OneMonth\", "
           "\"OneYear\", or an explicit window \"YYYY-MM-DD..YYYY-MM-DD\". Any other value is rejected. Omit to "
           "search without a time filter."}}},
        {"max_chars",
         {{"type", "integer"},
          {"minimum", 1000},
          {"maximum", 200000},
          {"default", 30000},
          {"description",
           "Character cap on the combined markdown output across all results; when exceeded the text is cut and a "
           "truncation marker is appended. Integer 1000-200000 (values outside this range are rejected), default "
           "30000."}}}}},
      {"required", {"query"}}};
}

// expand_output
// clang-format off
constexpr std::string_view kExpandOutputDescription =
    "Expand a compressed or trimmed-away piece of context back to its full original content. "
    "Three kinds of content are squeezed out of the visible context and can be recovered here.\n\n"
    "(1) Finalized goal outputs, listed in <goal_state> as id and summary, whose payload may be elided with the note "
    "\"(payload 超预算，完整内容见 Archive 原文 anchor=turn_X..turn_Y)\"; recover one by its id (e.g. \"g_001.out\").\n\n"
    "(2) Trimmed or clamped tool outputs, shown as head and tail with a marker like "
    "\"[...truncated N chars, anchor=tool:toolu_01ABC...]\", or clamped at ingress with a marker like "
    "\"[tool output truncated at N bytes; ...; full original archived, recover via expand_output(id=\\\"tool:toolu_01ABC\\\")]\"; "
    "pass the anchor or the whole marker and the full output comes back from the session Archive, with no need to re-run the action.\n\n"
    "(3) Folded user pastes and truncated request snapshots, marked \"[长粘贴已折叠：...，anchor=msg_N，...]\" or "
    "\"[...原始请求中段已截断...anchor=msg_N...]\"; recover them with \"msg_42\" or \"anchor=msg_42\".\n\n"
    "Use this tool when a summary or a head and tail is not enough to act on: exact values, signatures, file lists, "
    "earlier conclusions.\n\n"
    "Paging: `offset` and `limit` are optional and count characters. When the content is longer than `limit`, the result "
    "starts with a \"[expand_output: chars A..B of TOTAL; 继续读取用 offset=B]\" line; continue with offset=B.\n\n"
    "Do not retry with identical arguments: the answer will be the same.";
// clang-format on
nlohmann::json expand_output_schema() {
  // offset and limit count characters, and their defaults of 0 and 30000 are given in the text
  // with no default keyword. Content of 70000 characters takes three calls at the default limit:
  // offset 0, then 30000, then 60000 for the last 10000. The minimum of 1 on limit makes sure that
  // each page moves forward.
  return {
      {"type", "object"},
      {"required", {"id"}},
      {"properties",
       {{"id",
         {{"type", "string"},
          {"description",
           "One of: an Output Registry entry id as shown in <goal_state> (e.g. \"g_001.out\"); a tool-output anchor "
           "from a truncation marker (e.g. \"tool:toolu_01ABC\" or \"anchor=tool:toolu_01ABC\"); or a message anchor "
           "from a folded-paste / request-snapshot marker (e.g. \"msg_42\" or \"anchor=msg_42\")."}}},
        {"offset",
         {{"type", "integer"},
          {"minimum", 0},
          {"description",
           "Char offset into the recovered content to start reading from (default 0). Use the offset suggested by a "
           "previous truncated result's header to continue reading."}}},
        {"limit",
         {{"type", "integer"},
          {"minimum", 1},
          {"description",
           "Max chars to return in one call (default 30000). When the content is longer, the result starts with a "
           "range header telling you the next offset."}}}}}};
}

// final_answer
std::string final_answer_description() {
  // The text names the values of status and kind in prose, and final_answer_schema lists them
  // again as enums. A new value needs an entry in both, or the model reads about a value that the
  // schema turns down.
  return "Deliver your FINAL answer and end the task. Call this once you are done (or are intentionally stopping). "
         "Put the user-facing result in `summary` (markdown, no tags), set `status` to complete / partial / blocked, "
         "set `kind` to chat for a pure conversational answer (task otherwise), and list any deliverables in "
         "`artifacts`. Calling this ends the turn \u2014 do not keep working afterwards. It is rejected (and you "
         "should keep going) if a background command you started is still running, or if you claim `status=complete` "
         "while todo items are still open.";
}
// Built member by member because the artifact object alone has nine properties and would be hard
// to read as one nested list. artifact_props is filled first, then moved into props, and props is
// moved into the result, so anything added to either has to come before its move.
nlohmann::json final_answer_schema() {
  // Covers the members that are free text with no limits. Members with an enum or a different type
  // are assigned as full objects below instead of going through it.
  auto str = [](const char* d) { return nlohmann::json{{"type", "string"}, {"description", d}}; };
  // Starting from an explicit object makes each operator[] below add a member to an object that is
  // already there.
  nlohmann::json artifact_props = nlohmann::json::object();
  // The kinds line up with different companions in the list that follows, such as uri for url and
  // spec for chart, but the schema does not tie them together: an artifact needs just kind and
  // title to be valid, even when the member that would locate it is absent.
  artifact_props["kind"] = {
      {"type", "string"}, {"enum", {"url", "image", "file", "chart"}}, {"description", "Artifact type."}};
  artifact_props["title"] = str("Short human-readable label for the artifact.");
  artifact_props["source"] = str("Optional origin/source of the artifact.");
  artifact_props["uri"] = str("Optional URL/URI (url artifacts).");
  artifact_props["path"] = str("Optional filesystem path (file/image artifacts).");
  artifact_props["filename"] = str("Optional file name.");
  artifact_props["alt"] = str("Optional alt text (image artifacts).");
  artifact_props["mime"] = str("Optional MIME type.");
  // The one artifact member that is itself an object. It lists no properties, so any structure is
  // accepted under it.
  artifact_props["spec"] = {{"type", "object"}, {"description", "Optional structured spec (e.g. chart definition)."}};
  nlohmann::json props = nlohmann::json::object();
  props["summary"] = str(
      "The final user-facing answer, as markdown. Do NOT include final_answer/artifact tags or wrap it in code fences.");
  props["status"] = {{"type", "string"},
                     {"enum", {"complete", "partial", "blocked"}},
                     {"default", "complete"},
                     {"description",
                      "Terminal disposition: complete (done), partial (some done), or blocked (could not proceed). All "
                      "three end the task."}};
  // The fallback is task rather than chat, so a turn is treated as plain conversation just when
  // the model says so. The description repeats the rule for the unsure case; it and the default
  // have to keep pointing at the same value.
  props["kind"] = {{"type", "string"},
                   {"enum", {"chat", "task"}},
                   {"default", "task"},
                   {"description",
                    "Self-reported turn intent: chat ONLY for a pure conversational answer (Q&A, explanation, small "
                    "talk) with no workspace edits, no state-changing commands, no deliverables and no todo progress; "
                    "task otherwise. When unsure, use task."}};
  // artifact_props is moved from here and must not be read again below. nlohmann's initializer
  // lists hold references that allow moving, so the properties are handed over and not copied.
  props["artifacts"] = {
      {"type", "array"},
      {"items", {{"type", "object"}, {"required", {"kind", "title"}}, {"properties", std::move(artifact_props)}}},
      {"description", "Optional deliverables referenced by the answer (links, images, files, charts)."}};
  // json::array states the type outright, so the single name is sure to become ["summary"].
  // Status, kind and artifacts stay optional, which leaves {"summary": "Done."} as the smallest
  // valid call.
  return nlohmann::json{
      {"type", "object"}, {"properties", std::move(props)}, {"required", nlohmann::json::array({"summary"})}};
}

// verify
std::string verify_description() {
  // The result format named here, a line with the exit code and then the merged output, is what
  // the model parses, so it has to follow the executor's real format. A code of -1 stands for a
  // process without an exit status, which keeps a timeout apart from an ordinary failing check.
  return "Run a verification command and return its exit code plus output. Use it after changing any **engineering "
         "artifact** (code / dependencies / config / scripts / templates / manifests) to decide whether and how to "
         "verify; it is not a general-purpose shell.\n\n"
         "The command runs through bash in the session working directory; stdout and stderr are merged into one "
         "stream, and the result is reported as \"exit code: <n>\\n<output>\". A non-zero exit code means the check "
         "failed; exit code -1 means the process produced no exit status, e.g. it was killed on timeout. Execution "
         "is capped at a 5-minute timeout, after which the process is terminated. Very large output is truncated to "
         "a preview and the full text is persisted to a file path shown inline. For anything that is not a "
         "verification of a change you just made, use run_bash instead.\n\n"
         "Pick the command at the **same scope** as the change:\n"
         "Code changes:\n"
         "- One changed file or unit: run just that slice (a narrow test, tsc on the single file, go vet on the "
         "single package).\n"
         "- A changed shared type or interface: widen the scope (a workspace test, a full module rebuild).\n"
         "- Several stacks: each stack's own tooling (rust=cargo, ts=tsc/eslint, go=go test, py=pytest/ruff/mypy).\n"
         "Engineering config changes (these are **not docs**; a single wrong character can stop prod from booting):\n"
         "- Cargo.toml / package.json / go.mod / pyproject.toml dependency edits \u2192 cargo build / npm install "
         "--dry-run / go mod tidy && go build\n"
         "- Dockerfile / Containerfile \u2192 docker build . --target <stage> (no need to push; building is enough)\n"
         "- docker-compose.yml \u2192 docker compose config (syntax check)\n"
         "- .github/workflows/*.yml / GitLab CI \u2192 actionlint / yamllint\n"
         "- k8s manifest \u2192 kubectl apply --dry-run=client -f\n"
         "- terraform \u2192 terraform validate (not plan, which would hit the provider)\n"
         "- helm chart \u2192 helm lint\n"
         "- nginx / apache config \u2192 nginx -t / apachectl configtest\n"
         "- shell scripts \u2192 shellcheck + bash -n\n"
         "- SQL migration \u2192 run it against a throwaway test db / sqlfluff lint\n"
         "- justfile / Makefile \u2192 make -n <target> (dry-run)\n"
         "- .env / config schema \u2192 load it through the project's own config loader\n\n"
         "Pure documentation / comments / media / session logs (nothing the runtime reads) \u2192 do NOT call this "
         "tool. Not sure what to run? Infer from the marker files in cwd plus the path/semantics of the changed "
         "files; within one repo, different changes warrant different commands.";
}
// The member is called cmd, not command as in run_bash. The shown_members of the kVerify row
// repeat that name as a plain string, so renaming it here without changing the row compiles and
// leaves the row pointing at a member that no longer exists.
nlohmann::json verify_schema() {
  nlohmann::json props = nlohmann::json::object();
  props["cmd"] = {{"type", "string"},
                  {"description", "Verification command to run. Pick the command explicitly for the current change."}};
  return nlohmann::json{
      {"type", "object"}, {"properties", std::move(props)}, {"required", nlohmann::json::array({"cmd"})}};
}

// shell_bg_list
std::string shell_bg_list_description() {
  // The literal reply for an empty list is part of the contract with the model: it tells no
  // processes apart from a table that has no rows. Finished processes do not appear, so a pid
  // missing from this list can still be valid for shell_bg_read.
  return "List the still-running background processes started in the current working directory. Processes started "
         "under a different working directory are not shown, and processes that have already exited are pruned and "
         "omitted (use shell_bg_read to inspect a finished one by pid). Returns a text table with columns `pid | "
         "running? | started_at | command` (the command is truncated for display), or the literal `no background "
         "processes` when none are active. Takes no arguments.";
}
nlohmann::json shell_bg_list_schema() {
  // The tool takes no input, but an object schema with an empty properties member is still given,
  // so that this schema has the same outer form as the others.
  return nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
}

// shell_bg_read
constexpr std::string_view kShellBgPidDescription =
    "PID of the background process, as reported by run_bash (the `pid:` field returned when launching with "
    "background: true, or when a foreground command was auto-migrated to background). Must belong to a process "
    "started in the current working directory; otherwise this errors with `unknown pid`.";
std::string shell_bg_read_description() {
  // next_offset is the key to cheap polling. A first read from 0 that returns next_offset 4096 is
  // followed by one with since_offset 4096, which yields just the bytes added since. The text also
  // tells the model not to poll for the exit, because a notification comes by itself.
  return "Read the captured stdout+stderr log of a background process started in the current working directory, by "
         "pid. Works whether the process is still running or already finished. A pid started under a different "
         "working directory, or an unknown pid, errors with `unknown pid`. Returns a JSON object with `pid`, `status` "
         "(\"running\" or \"finished\"), `alive`, `log` (the requested slice of output), `next_offset` and a `meta` "
         "block (cwd, command, started_at, completed_at, mode), with `filter_applied` added when `filter` is used. "
         "Supports incremental reads via `since_offset` (byte cursor) and line-level `filter` (regex). Always pass "
         "the returned `next_offset` back as `since_offset` on the next call to fetch only newly appended output "
         "instead of re-reading the whole log. A <task-notification> arrives automatically when the process exits, "
         "so do NOT call this tool repeatedly just to check whether it has finished; call it only when you need "
         "incremental/intermediate output of a running process, or the full log of a finished one.";
}
// The three members act in sequence: pid picks the log, since_offset cuts away what was read
// before, and filter then drops lines from what is left. The filter thus never brings back a
// matching line that lies before the offset.
nlohmann::json shell_bg_read_schema() {
  nlohmann::json props = nlohmann::json::object();
  // Uses the shared pid text. shell_bg_kill_schema has its own wording for the same member, so a
  // change in how pids are reported has to be made in both.
  props["pid"] = {{"type", "integer"}, {"description", kShellBgPidDescription}};
  // Counted in bytes, unlike the offset of expand_output, which counts characters, so the two are
  // not interchangeable for text outside ASCII. The value should be one that the tool returned,
  // not one worked out from the length of the text received.
  props["since_offset"] = {{"type", "integer"},
                           {"minimum", 0},
                           {"default", 0},
                           {"description",
                            "Byte offset to start reading from. Pass the previous call's `next_offset` to fetch only "
                            "new output. Default 0 = read full log."}};
  // No default is given, as leaving the member out means that no line is dropped. The syntax is
  // RE2, so a pattern with a backreference or look-around is not valid here either, as in grep.
  props["filter"] = {{"type", "string"},
                     {"description",
                      "Optional regular expression (RE2 syntax). Only lines matching this pattern are returned in "
                      "`log`. Applied after `since_offset`."}};
  return nlohmann::json{
      {"type", "object"}, {"properties", std::move(props)}, {"required", nlohmann::json::array({"pid"})}};
}

// shell_bg_kill
std::string shell_bg_kill_description() {
  // The kill removes the log as well, so output that is still wanted has to be fetched with
  // shell_bg_read first. A process that had already finished is reported in its own words and not
  // as an error, which makes a late kill harmless to the model's flow.
  return "Terminate a background process started in the current working directory, by pid. The pid must belong to a "
         "process started under the current working directory; an unknown or cross-directory pid errors with "
         "`unknown pid`. Sends SIGTERM, waits briefly, then escalates to SIGKILL if the process is still alive, and "
         "removes its captured log/metadata afterward. Returns `killed <pid>` if it was running, or `<pid> already "
         "exited` if it had already finished. Unix only.";
}
// pid alone is required and there is no member for the signal: the step from SIGTERM to SIGKILL is
// fixed and described in the tool's text.
nlohmann::json shell_bg_kill_schema() {
  nlohmann::json props = nlohmann::json::object();
  props["pid"] = {{"type", "integer"},
                  {"description",
                   "PID of the background process to terminate, as reported by run_bash (the `pid:` field returned "
                   "when launching with background: true, or when a foreground command was auto-migrated to "
                   "background). Must belong to a process started in the current working directory; otherwise this "
                   "errors with `unknown pid`."}};
  return nlohmann::json{
      {"type", "object"}, {"properties", std::move(props)}, {"required", nlohmann::json::array({"pid"})}};
}

// run_bash
std::string run_bash_description() {
  // The 10 second budget limits how long the call blocks, not how long the command runs. A build
  // of 45 seconds returns after about 10 with a pid and a log path and goes on in the background.
  // The figure is repeated in the descriptions of command and background below and has to stay the
  // same in all three.
  return "Execute a bash command with captured output. Each invocation starts in the session working directory; "
         "shell state and `cd` changes do not persist across calls. Use absolute paths or a one-shot `cd <dir> && "
         "<command>` when needed, and do not ask the user to run `cd` expecting later calls to inherit it. "
         "Foreground commands that keep running past 10s are migrated to a background process and the tool returns "
         "IMMEDIATELY (the agent is no longer blocked); the command keeps running, its output stream continues to be "
         "captured, and the result reports the pid plus an absolute log_path. Read a backgrounded command's "
         "incremental output with shell_bg_read(pid); you are notified automatically once it exits, so do not poll "
         "shell_bg_read just to wait for completion. Set background: true to start detached immediately.";
}
// Just command is required. timeout and background both have defaults, so a bare command is a
// foreground run with the documented limit of 120 seconds.
nlohmann::json run_bash_schema() {
  nlohmann::json props = nlohmann::json::object();
  props["command"] = {
      {"type", "string"},
      {"description",
       "Long-running commands (dev servers, watchers) should set `background: true`; matching patterns are "
       "auto-backgrounded otherwise. Any other foreground command that exceeds the 10s blocking budget is migrated "
       "to background and the tool returns immediately so the agent stays responsive \u2014 the command itself "
       "keeps running."}};
  // Given in seconds, whereas timeout_ms in the kInstallMcpServer row is in milliseconds. This is
  // the limit after which the command is killed, separate from the blocking budget of 10 seconds:
  // a timeout of 5 ends a command before it could be moved to the background.
  props["timeout"] = {
      {"type", "integer"},
      {"minimum", 1},
      {"maximum", 600},
      {"default", 120},
      {"description", "Command timeout in seconds. The command is killed if it exceeds this duration."}};
  // A false value is not a promise to stay in the foreground, because commands that match the
  // listed patterns and commands that run past the budget are moved anyway. True skips the wait
  // and starts detached at once.
  props["background"] = {
      {"type", "boolean"},
      {"default", false},
      {"description",
       "Set true for long-running processes (dev servers, watchers, daemons). NOTE: Commands matching known "
       "long-running patterns \u2014 npm/pnpm/yarn/bun (dev|start|watch|serve), vite, next dev, uvicorn, gunicorn, "
       "flask run, jupyter, rails server, cargo watch, tsc -w, etc. \u2014 are auto-backgrounded if you forget this "
       "flag. Other foreground commands that run longer than 10s are migrated into the same pid-backed background "
       "log layout, and the tool returns immediately so the agent can move on (the command keeps running)."}};
  return nlohmann::json{
      {"type", "object"}, {"properties", std::move(props)}, {"required", nlohmann::json::array({"command"})}};
}

// sleep
std::string sleep_description() {
  // Most of this text steers the model away from sleeping, because completions of siblings and
  // background commands wake it by themselves. It names two cases in which the call is rejected, a
  // running sibling and a running background shell; if those checks change, the wording has to
  // follow.
  return "Wait for a specified duration. The user can interrupt the sleep at any time.\n\n"
         "Use this only when you need to actively poll something external that the harness cannot notify you about "
         "\u2014 e.g. a CI run, a remote deploy, or a queue you can only check via HTTP. Pick the smallest useful "
         "interval, and do NOT chain short sleeps to fake a long wait.\n\n"
         "DO NOT use sleep to wait for a dispatched sibling agent. Siblings are push-based: their completion, "
         "progress and questions wake you automatically, so end your turn after dispatching. While any sibling you "
         "dispatched is still running, sleep is rejected outright.\n\n"
         "DO NOT use sleep to wait for a backgrounded run_bash command either: its result is delivered to you when it "
         "exits. While any background shell you started in this directory is still running, sleep is rejected.\n\n"
         "If you are a supervised subagent waiting on your parent, do not sleep-poll for a reply: ask_parent blocks "
         "inside the tool until the answer arrives, and a free bg_reply arrives as a new message when your turn "
         "ends.\n\n"
         "You may call this concurrently with other tools; it does not hold a shell process.\n\n"
         "Prefer this tool over running a shell sleep through run_bash, which consumes a shell slot and is moved to "
         "the background once it passes the foreground threshold.\n\n"
         "Each wake-up costs an API call, and the prompt cache expires after 5 minutes of inactivity \u2014 balance "
         "accordingly when choosing the duration.";
}
nlohmann::json sleep_schema() {
  nlohmann::json props = nlohmann::json::object();
  // exclusiveMinimum shuts out zero itself while any positive number is allowed, which a plain
  // minimum could not express for fractions: 0.5 passes, 0 fails, and 3600 is still accepted
  // because maximum is inclusive. The type is number and not integer for the same reason.
  props["seconds"] = {{"type", "number"},
                      {"exclusiveMinimum", 0},
                      {"maximum", 3600.0},
                      {"description", "How long to sleep, in seconds. Fractional values allowed. Max 3600 (1 hour)."}};
  return nlohmann::json{
      {"type", "object"}, {"properties", std::move(props)}, {"required", nlohmann::json::array({"seconds"})}};
}

// dispatch: the text as it reads with no agent definitions; an agent's list puts the agents in
// place of "(none loaded)" (dispatch_description, core/tools/registry.cc).
constexpr std::string_view kDispatchDescription =
    "Dispatch a background sibling agent that runs concurrently in its own process.\n\n"
    "Modes:\n"
    "- mode=\"oneshot\" (default): fire-and-forget. The agent runs to completion and exits. Use it for "
    "self-contained tasks (running a benchmark, summarising files, an isolated edit).\n"
    "- mode=\"supervised\": long-lived two-way worker. It can report_progress / ask_parent / bg_done, and you can "
    "steer or answer it with bg_reply. Use it when midstream questions or follow-up instructions may be needed.\n"
    "- agent=\"<name>\": a named agent (its own system prompt, optional tool whitelist, optional model). Named "
    "agents are always supervised; mode is ignored.\n\n"
    "Available agents:"
    "\n    (none loaded)"
    "\n\nArgs: prompt (string), label (short UI label), mode (optional), agent (optional).\n\n"
    "Communication is push-based:\n"
    "- After dispatching, END YOUR TURN. The sibling runs concurrently; polling or sleeping does not make it "
    "faster. The orchestrator starts a NEW turn when it completes. Do not use sleep, bg_status or any other tool to "
    "wait (that just burns API turns while the sibling has nothing to report).\n"
    "- Progress is recorded in the task snapshot without waking you. Completion wakes you so you can report the "
    "result to the user.\n"
    "- For midstream questions of supervised and named agents, the sibling chooses the audience: environment, "
    "build, device or scene problems it cannot fix itself wake you; resolve them and answer with "
    "bg_reply(task_id, message, question_id=\u2026). Genuine human decisions go to the user and back to the sibling "
    "without you.\n"
    "- You may call bg_reply without question_id to send a follow-up hint or steer a supervised sibling.";

// Each tool's row (its name and id are filled in from the id). No default: a new id does not
// compile until it has a row here.
BuiltinToolSpec make_row(BuiltinToolId id) {
  using enum BuiltinToolId;
  // The rows use designated initializers, which C++ requires in the order the members are declared
  // in the spec, so a new field has to be placed at its declared position and not just appended.
  // Members that a row does not mention keep their defaults; here that is how a row says that it
  // has no verbs, no keywords or no automatic permission.
  switch (id) {
    case kReadFile:
      // std::string is spelled out because a string_view does not convert to a string implicitly.
      // Texts that come from a function are strings already and are used as they are.
      return {.description = std::string(kReadFileDescription),
              .input_schema = read_file_schema(),
              .permission_class = R,
              .display_label = "Read",
              .verbs = verbs("reading", "read"),
              .summary_member = "path",
              .shown_summary = SummaryRule::kReadFile};
    // Leaves summary_member unset, since the text worth showing lies inside the first entry of
    // questions and not in a top-level member. BuiltinTool::input_summary has a branch for this id
    // that digs it out.
    case kAskUser:
      return {.description = std::string(kAskUserDescription),
              .input_schema = ask_user_schema(),
              .permission_class = R,
              .display_label = "AskUser",
              .shown_summary = SummaryRule::kAskUser,
              .always_loaded = true};
    // content has no minLength, because an empty string is the documented way to create an empty
    // file. auto_allow_any_sandbox is set on three rows, this one, kEditFile and kPatchFile.
    case kWriteFile:
      return {
          .description =
              "Write the given content to a file, creating any missing parent directories. Use this to create a new file "
              "or to fully replace an existing one; the content argument always overwrites the whole file rather than "
              "appending. Prefer edit_file or patch_file when changing part of a file that already exists. Overwriting a "
              "file that already exists requires reading it first in this session: if it has not been read, the call is "
              "rejected (read it first, or use edit_file/patch_file with the exact existing content). Do not proactively "
              "create README or documentation files unless the user explicitly asks for them.",
          .input_schema = object_schema(
              {{"path", prop("string",
                             "Destination file path, absolute or relative to cwd. Missing parent directories "
                             "are created automatically. Must stay within the writable workspace (cwd plus "
                             "any added roots).")},
               {"content", prop("string",
                                "The complete new file content. This replaces the entire file; it is never "
                                "appended to existing content. To create an empty file, pass an empty "
                                "string.")}},
              {"path", "content"}),
          .permission_class = W,
          .display_label = "Write",
          .verbs = verbs("writing", "wrote"),
          .auto_allow_any_sandbox = true,
          .summary_member = "path",
          .shown_summary = SummaryRule::kRelativePath};
    case kEditFile:
      return {.description = std::string(kEditFileDescription),
              .input_schema = edit_file_schema(),
              .permission_class = W,
              .display_label = "Edit",
              .verbs = verbs("editing", "edited"),
              .auto_allow_any_sandbox = true,
              .summary_member = "path",
              .shown_summary = SummaryRule::kRelativePath};
    // Shares its label and verbs with kEditFile and kPatchFile, so the three read alike to the
    // user, but has its own summary rule, as one call can hold up to 20 edits. path is the member
    // summarised although the schema takes file_path as well.
    case kMultiEdit:
      return {.description = std::string(kMultiEditDescription),
              .input_schema = multi_edit_schema(),
              .permission_class = W,
              .display_label = "Edit",
              .verbs = verbs("editing", "edited"),
              .summary_member = "path",
              .shown_summary = SummaryRule::kMultiEdit};
    // Has no summary_member, so input_summary hands the whole input to tool_input_summary instead
    // of picking out path as it does for the other two single-file edit rows.
    case kPatchFile:
      return {.description = std::string(kPatchFileDescription),
              .input_schema = patch_file_schema(),
              .permission_class = W,
              .display_label = "Edit",
              .verbs = verbs("editing", "edited"),
              .auto_allow_any_sandbox = true,
              .shown_summary = SummaryRule::kRelativePath};
    // summary_member and shown_members both name command. They serve separate consumers:
    // input_summary below reads the first, and the second goes with the shown_summary rule. A
    // renamed property therefore has to be changed in the schema and in both of these.
    case kRunBash:
      return {.description = run_bash_description(),
              .input_schema = run_bash_schema(),
              .permission_class = X,
              .display_label = "Bash",
              .verbs = verbs("running", "ran"),
              .summary_member = "command",
              .shown_summary = SummaryRule::kMemberShort,
              .shown_members = {"command"}};
    // Runs a shell command as run_bash does, but its class is W where run_bash has X, so a change
    // to how one class is treated does not reach both tools.
    case kVerify:
      return {.description = verify_description(),
              .input_schema = verify_schema(),
              .permission_class = W,
              .display_label = "Verify",
              .shown_summary = SummaryRule::kMemberShort,
              .shown_members = {"cmd"}};
    // The rule is kEmpty because there is no input to show. The row sets no summary_member either,
    // so input_summary passes the empty input on to tool_input_summary.
    case kShellBgList:
      return {.description = shell_bg_list_description(),
              .input_schema = shell_bg_list_schema(),
              .permission_class = R,
              .display_label = "ShBgList",
              .shown_summary = SummaryRule::kEmpty,
              .always_loaded = true};
    case kShellBgRead:
      return {.description = shell_bg_read_description(),
              .input_schema = shell_bg_read_schema(),
              .permission_class = R,
              .display_label = "ShBgRead",
              .shown_summary = SummaryRule::kPid,
              .always_loaded = true};
    // The pid rule is shared with shell_bg_read, but the class is X here and R there, since this
    // tool ends a process and removes its log.
    case kShellBgKill:
      return {.description = shell_bg_kill_description(),
              .input_schema = shell_bg_kill_schema(),
              .permission_class = X,
              .display_label = "ShBgKill",
              .shown_summary = SummaryRule::kPid,
              .always_loaded = true};
    case kListDir:
      return {.description = list_dir_description(),
              .input_schema = list_dir_schema(),
              .permission_class = R,
              .display_label = "Ls",
              .verbs = verbs("listing", "listed"),
              .summary_member = "path",
              .shown_summary = SummaryRule::kListDir};
    // Uses the quoted-pattern rule with the suffix In, as kSearchAndRead does, while kGlob has the
    // rule without it. All three share the same verbs, so the label and the summary are what tells
    // them apart on screen.
    case kGrep:
      return {.description = std::string(kGrepDescription),
              .input_schema = grep_schema(),
              .permission_class = R,
              .display_label = "Grep",
              .verbs = verbs("searching", "searched"),
              .summary_member = "pattern",
              .shown_summary = SummaryRule::kQuotedPatternIn};
    case kGlob:
      return {.description = glob_description(),
              .input_schema = glob_schema(),
              .permission_class = R,
              .display_label = "Glob",
              .verbs = verbs("searching", "searched"),
              .summary_member = "pattern",
              .shown_summary = SummaryRule::kQuotedPattern};
    // Has the same label and verbs as kReadFile but no summary_member: the paths sit inside the
    // entries of files, where a single top-level member name cannot reach them.
    case kReadFiles:
      return {.description = std::string(kReadFilesDescription),
              .input_schema = read_files_schema(),
              .permission_class = R,
              .display_label = "Read",
              .verbs = verbs("reading", "read"),
              .shown_summary = SummaryRule::kReadFiles};
    case kSearchAndRead:
      return {.description = search_and_read_description(),
              .input_schema = search_and_read_schema(),
              .permission_class = R,
              .display_label = "Search",
              .verbs = verbs("searching", "searched"),
              .summary_member = "pattern",
              .shown_summary = SummaryRule::kQuotedPatternIn};
    // The schema has no name member, yet shown_members lists name ahead of source, and
    // input_summary tries the same two in the same order. For an input that follows the schema the
    // source is what gets shown. scope is written out in full because prop has no room for an
    // enum.
    case kInstallSkill:
      return {
          .description =
              "Install one or more skills from a local filesystem path, an HTTPS archive (URL ending in .zip/.tar.gz/.tgz), "
              "or a git repo (git+https://... or an https:// URL ending in .git) into the user or project skills directory. "
              "The source may contain a single skill (a SKILL.md at its root) or many (each subdirectory holding a SKILL.md); "
              "every skill found is installed. By default a skill whose name already exists is skipped, not overwritten "
              "\u2014 pass force=true to replace it. Only https is accepted for remote sources; http://, ssh://, file://, "
              "git@, and a bare https:// URL without an archive extension or .git suffix are rejected. Newly installed "
              "skills require a pavix restart to take effect. Prefer the /plugin marketplace for skills from that ecosystem.",
          .input_schema = object_schema(
              {{"source",
                prop("string",
                     "Where to install from. One of: a local filesystem path (absolute or relative); an "
                     "https:// archive URL ending in .zip, .tar.gz, or .tgz; or a git repo as "
                     "git+https://host/path(.git) or an https:// URL ending in .git. http://, ssh://, file://, "
                     "git@, and a bare https:// URL without one of those suffixes are rejected.")},
               {"scope",
                nlohmann::json{{"type", "string"},
                               {"enum", nlohmann::json::array({"user", "project"})},
                               {"description",
                                "Install destination. 'user' installs to ~/.pavix/skills (available everywhere); "
                                "'project' installs to <cwd>/.pavix/skills (only this project). Defaults to 'user'."}}},
               {"force", prop("boolean",
                              "When a skill of the same name is already installed in the destination: false (default) "
                              "skips it, true deletes the existing skill directory and replaces it. Does not affect "
                              "skills whose names don't collide.")}},
              {"source"}),
          .permission_class = W,
          .display_label = "InstallSkill",
          .shown_summary = SummaryRule::kFirstMemberWhole,
          .shown_members = {"name", "source"}};
    // What is required depends on transport: command for stdio, url for http. Just name and
    // transport are in the required list, so the rest is left to the descriptions. The trust enum
    // leaves out always, which makes the schema agree with the text that refuses it. args needs an
    // items schema, so it too is written without prop.
    case kInstallMcpServer:
      return {
          .description =
              "Add (or replace) an MCP (Model Context Protocol) server in the user-level config (~/.pavix/mcp.json). "
              "Supports two transports: 'stdio' (spawn a local process via `command`/`args`) and 'http' (connect to a remote "
              "Streamable HTTP `url`). Installing with a name that already exists overwrites that entry. After installing, "
              "the user must run `pavix mcp reload` or restart Pavix for the new server to take effect; it does not appear "
              "in the current session.\n\n"
              "Limitations (security):\n"
              "- Trust defaults to 'ask'; cannot set 'always' (use `pavix mcp add` for that).\n"
              "- Cannot set environment variables or HTTP headers (no credential injection).\n"
              "- HTTP transport requires https://, or http:// only for loopback hosts (localhost, 127.0.0.1, ::1).\n\n"
              "If the target MCP server requires a credential (token / API key), do not use this tool. Instead, instruct the "
              "user to add the credential to ~/.pavix/secrets.env and run `pavix mcp add` interactively, which supports "
              "${secret:NAME} substitution in env / headers.",
          .input_schema = object_schema(
              {{"name",
                prop("string",
                     "Unique server name; must match [a-zA-Z0-9_-]+ and not contain `__`. Installing with a name "
                     "that already exists overwrites that server's config.")},
               {"transport",
                nlohmann::json{{"type", "string"},
                               {"enum", nlohmann::json::array({"stdio", "http"})},
                               {"description",
                                "Transport type. 'stdio' spawns a local process and requires `command` (with "
                                "optional `args`). 'http' connects to a remote Streamable HTTP endpoint and requires "
                                "`url`."}}},
               {"command", prop("string",
                                "Executable to launch for the stdio transport, for example 'npx'. Required when "
                                "transport is 'stdio'; ignored for http.")},
               {"args", nlohmann::json{{"type", "array"},
                                       {"items", nlohmann::json{{"type", "string"}}},
                                       {"description",
                                        "Command-line arguments for the stdio `command`, for example ['-y', "
                                        "'@modelcontextprotocol/server-filesystem']. stdio only; ignored for http."}}},
               {"url", prop("string",
                            "http transport endpoint URL. Must be https://, or http:// only for loopback hosts "
                            "(localhost, 127.0.0.1, ::1). Required when transport is 'http'; ignored for stdio.")},
               {"trust",
                nlohmann::json{
                    {"type", "string"},
                    {"enum", nlohmann::json::array({"ask", "never"})},
                    {"description",
                     "Trust level for the server. 'ask' (default) installs it enabled. 'never' installs it "
                     "disabled: the server is not started and exposes no tools. 'always' is rejected here; use "
                     "`pavix mcp add` interactively to set it."}}},
               {"timeout_ms",
                prop("integer", "Server timeout in milliseconds. Defaults to 30000 (30s) when omitted.")}},
              {"name", "transport"}),
          .permission_class = W,
          .display_label = "InstallMcp",
          .shown_summary = SummaryRule::kMemberWhole,
          .shown_members = {"name"}};
    // url is named as a string in two places and nothing checks it against the schema when
    // compiling. The input the model sends uses the schema's key, so that key is the one the other
    // two have to follow.
    case kWebFetch:
      return {.description = std::string(kWebFetchDescription),
              .input_schema = web_fetch_schema(),
              .permission_class = R,
              .display_label = "WebFetch",
              .summary_member = "url",
              .shown_summary = SummaryRule::kMemberShort,
              .shown_members = {"url"}};
    case kWebSearch:
      return {.description = std::string(kWebSearchDescription),
              .input_schema = web_search_schema(),
              .permission_class = R,
              .display_label = "WebSearch",
              .summary_member = "query",
              .shown_summary = SummaryRule::kMemberShort,
              .shown_members = {"query"}};
    // auto_allow is set although the tool can hold up a turn for an hour, as the text says the
    // user can interrupt it. search_keywords holds words such as delay and pause that a query may
    // use in place of the tool's own name.
    case kSleep:
      return {.description = sleep_description(),
              .input_schema = sleep_schema(),
              .permission_class = R,
              .display_label = "Sleep",
              .auto_allow = true,
              .search_keywords = "sleep wait delay pause poll interval timer",
              .shown_summary = SummaryRule::kSeconds,
              .always_loaded = true};
    // task_id is optional, and its absence has a meaning of its own: list every task. That is why
    // the rule is kMemberOrEmpty, and why input_summary returns an empty string for this tool when
    // the id is missing, instead of a summary of the whole input. summary_member is set too, but
    // that method returns before it gets to it.
    case kBgStatus:
      return {
          .description =
              "Inspect background tasks (one of the dispatch / bg_status / bg_cancel / bg_reply family). Call with no args "
              "to list every task dispatched from this session with its status and elapsed time. Pass task_id to get "
              "details: for oneshot (fire-and-forget) tasks this returns the prompt, status, and recent subagent events. For "
              "supervised and named-agent tasks it instead returns a do_not_poll signal (they push progress and completion to "
              "you automatically) plus the current status \u2014 so use it only to check whether such a task is still alive, "
              "never to wait on it. Do NOT call this in a loop to wait for a running task: completion wakes you "
              "automatically; end your turn instead.",
          .input_schema = object_schema(
              {{"task_id", prop("string",
                                "Id of a background dispatch (returned by dispatch). Omit to list all tasks "
                                "dispatched from this session.")}},
              {}),
          .permission_class = R,
          .display_label = "BgStatus",
          .summary_member = "task_id",
          .shown_summary = SummaryRule::kMemberOrEmpty,
          .shown_members = {"task_id"},
          .always_loaded = true};
    // Calling it for a task that has already ended is described as a noop, so the model needs no
    // status check beforehand, and a check would be of little use anyway since the task could
    // finish between the two calls.
    case kBgCancel:
      return {
          .description =
              "Cancel a running background task by its dispatch task_id (one of the dispatch / bg_status / bg_cancel / "
              "bg_reply family): signals the sibling worker's shutdown so it actually stops (no more token burn), and records "
              "the terminal state as Cancelled. Returns status \"not_found\" for an unknown task_id, and a \"noop\" (reason "
              "already_terminal) if it has already finished \u2014 so it is safe to call without first checking status.",
          .input_schema = object_schema(
              {{"task_id", prop("string", "Id of the background dispatch to cancel (returned by dispatch).")}},
              {"task_id"}),
          .permission_class = W,
          .display_label = "BgCancel",
          .shown_summary = SummaryRule::kMemberWhole,
          .shown_members = {"task_id"}};
    // question_id changes what the call does: with it the message answers one waiting ask_parent
    // call, without it the message is a free hint for the next turn. It stays out of required for
    // that reason, while the target and the text are needed in both cases.
    case kBgReply:
      return {
          .description =
              "Send a fire-and-forget message to a supervised or named-agent sibling, addressed by its dispatch task_id (one "
              "of the dispatch / bg_status / bg_cancel / bg_reply family). Does not wait for a response \u2014 the sibling's "
              "reply, progress, and completion come back to you asynchronously. If question_id is provided, resolves that "
              "specific ask_parent call (use the qid from the snapshot's open_question entries). Otherwise, injects the "
              "message as a freeform UserInput that the supervised worker will see on its next turn \u2014 use this to steer "
              "or add a hint. No-op if the task is already terminated or the question already resolved.",
          .input_schema = object_schema(
              {{"task_id", prop("string",
                                "Id of the background dispatch to reply to (returned by dispatch). Only "
                                "supervised / named-agent siblings consume replies.")},
               {"message", prop("string",
                                "Text to send to the supervised sibling: either the answer to its ask_parent "
                                "question (with question_id) or a freeform steer/hint (without question_id).")},
               {"question_id", prop("string",
                                    "Only set when answering a specific ask_parent question (copy qid from "
                                    "snapshot).")}},
              {"task_id", "message"}),
          .permission_class = W,
          .display_label = "BgReply",
          .shown_summary = SummaryRule::kMemberWhole,
          .shown_members = {"task_id"}};
    // Uses class R together with auto_allow, as it ends the turn and changes nothing in the
    // workspace. The summary shown is the answer text itself, cut short by the rule.
    case kFinalAnswer:
      return {.description = final_answer_description(),
              .input_schema = final_answer_schema(),
              .permission_class = R,
              .display_label = "FinalAnswer",
              .auto_allow = true,
              .search_keywords = "final answer finish done complete deliver result stop end task",
              .shown_summary = SummaryRule::kMemberShort,
              .shown_members = {"summary"}};
    // This is the text with no agents filled in, so whoever reads this row directly sees "(none
    // loaded)". label is required but has no minLength: an empty string is valid, and the text
    // relies on that when it says an empty label falls back to the agent's name. The limit of 60
    // characters keeps it usable as a short UI label.
    case kDispatch:
      return {
          .description = std::string(kDispatchDescription),
          .input_schema = object_schema(
              {{"prompt",
                prop("string",
                     "Task for the sibling agent. With agent=\"<name>\" the sibling starts from an EMPTY "
                     "conversation (no parent history), so make the prompt self-contained. Without agent, the "
                     "sibling inherits the parent's prior messages.")},
               {"label",
                nlohmann::json{{"type", "string"},
                               {"maxLength", 60},
                               {"description",
                                "Short display label for this dispatch. When dispatching a named agent, an empty label "
                                "defaults to the agent name."}}},
               {"mode",
                nlohmann::json{
                    {"type", "string"},
                    {"enum", nlohmann::json::array({"oneshot", "supervised"})},
                    {"description",
                     "oneshot (default) = fire-and-forget, runs to completion then exits. supervised = "
                     "long-lived two-way worker (report_progress / ask_parent / bg_done; steer with bg_reply). "
                     "Ignored when 'agent' is set (named agents are always supervised)."}}},
               {"agent", prop("string",
                              "Optional named agent (own system prompt / tool whitelist / model). When set, runs as a "
                              "supervised named agent and 'mode' is ignored.")}},
              {"prompt", "label"}),
          .permission_class = W,
          .display_label = "Dispatch",
          .summary_member = "label",
          .shown_summary = SummaryRule::kFirstMemberShort,
          .shown_members = {"label", "task_id", "agent", "prompt"},
          .always_loaded = true};
    // The shown_members list names item and items next to contents. The schema defines contents
    // alone, so that is the one an input following the schema provides.
    case kTaskCreate:
      return {.description = std::string(kTaskCreateDescription),
              .input_schema = task_create_schema(),
              .permission_class = R,
              .display_label = "TaskCreate",
              .auto_allow = true,
              .shown_summary = SummaryRule::kCount,
              .shown_members = {"contents", "item", "items"},
              .always_loaded = true};
    // Shares class, auto_allow and the count rule with kTaskCreate. With kCount the row shows how
    // many changes the call carries and not what they are, since each entry of updates may touch
    // different fields.
    case kTaskUpdate:
      return {.description = std::string(kTaskUpdateDescription),
              .input_schema = task_update_schema(),
              .permission_class = R,
              .display_label = "TaskUpdate",
              .auto_allow = true,
              .shown_summary = SummaryRule::kCount,
              .shown_members = {"updates", "update", "updates"},
              .always_loaded = true};
    // The one row that sets result_label, so this tool has a text of its own for a finished call
    // where the other rows keep the default. The description tells the model to look for an
    // earlier skill-instructions block first, because loading a skill twice would just repeat its
    // text in the context.
    case kSkill:
      return {
          .description =
              "Execute a skill within the main conversation.\n\nWhen the user's task matches an available skill's index "
              "entry, check if it applies. Skills provide specialized capabilities and domain knowledge.\n\nImportant:\n- "
              "Available skills are listed in <system-reminder> messages in the conversation.\n- When a skill matches the "
              "user's request, this is a BLOCKING REQUIREMENT: invoke this tool BEFORE generating any other response or task "
              "plan. Do not pre-empt with todos or shell commands that bypass the skill's workflow.\n- NEVER mention a skill "
              "without actually calling this tool.\n- Do not invoke a skill that is already loaded in the current task.\n- If "
              "you see a <skill-instructions name=\"\u2026\"> block earlier in the conversation, that skill has ALREADY been "
              "loaded \u2014 follow its instructions directly rather than re-invoking.",
          .input_schema = object_schema(
              {{"name", prop("string",
                             "Skill name exactly as listed in the <system-reminder> index, e.g. \"brainstorming\". "
                             "Plugin skills are namespaced as \"plugin:skill\" (e.g. "
                             "\"nurvo-issue-workflow-plugin:nurvo-issue-workflow\"); the bare skill name also "
                             "resolves when unambiguous.")}},
              {"name"}),
          .permission_class = R,
          .display_label = "Skill",
          .result_label = "成功加载技能",
          .summary_member = "name",
          .shown_summary = SummaryRule::kMemberWhole,
          .shown_members = {"name"},
          .always_loaded = true};
    // Marked always_loaded, because it is the way to reach tools whose schemas are held back; if
    // it were held back itself, there would be no way to activate any of them.
    case kToolSearch:
      return {.description = std::string(kToolSearchDescription),
              .input_schema = tool_search_schema(),
              .permission_class = R,
              .display_label = "ToolSearch",
              .auto_allow = true,
              .summary_member = "query",
              .shown_summary = SummaryRule::kMemberShort,
              .shown_members = {"query"},
              .always_loaded = true};
    // name is optional, so the required list is empty. The name rules are prose because they work
    // on segments: "team/fix-1" has two valid segments, while "team//x" has an empty one and "a+b"
    // uses the reserved character. The branch name adds the prefix worktree- to it.
    case kEnterWorktree:
      return {
          .description =
              "Create an isolated git worktree under `.pavix/worktrees/<name>` and switch the session into it. The worktree is "
              "branched from the repo's default branch (`origin/<default>`, falling back to the local HEAD when offline or "
              "there is no remote). After this returns, subsequent tool calls (read_file, edit_file, run_bash, ...) operate "
              "inside the new worktree and the sandbox treats it as the writable workspace. Only one worktree session can be "
              "active at a time; call exit_worktree to leave before entering another. Re-entering with an existing name "
              "resumes that worktree instead of recreating it.\n\n"
              "## When to Use\n"
              "- The user explicitly says \"worktree\" (e.g. \"start a worktree\", \"work in a worktree\", \"create a "
              "worktree\", \"use a worktree\").\n"
              "- CLAUDE.md / AGENTS.md / memory instructions direct working in a worktree for the current task.\n\n"
              "## When NOT to Use\n"
              "- Creating or switching branches: use git commands instead.\n"
              "- Fixing a bug or working on a feature: use the normal git workflow unless worktrees are explicitly requested "
              "by the user or project instructions.\n"
              "- Never use this tool unless \"worktree\" is explicitly mentioned by the user or in project instructions / "
              "memory.",
          .input_schema = object_schema(
              {{"name",
                prop("string",
                     "Optional name for the worktree, also used as the branch suffix (branch is "
                     "`worktree-<name>`). May contain \"/\"-separated segments to namespace the worktree; each "
                     "segment must be non-empty and contain only letters, digits, dots ('.'), underscores ('_'), "
                     "and dashes ('-'), with no \".\" or \"..\" segments. The \"+\" character is reserved (it "
                     "is how nested names are flattened on disk) and is rejected. Max 64 characters total. A "
                     "random name like \"wt-1a2b3c4d\" is generated if absent.")}},
              {}),
          .permission_class = W,
          .display_label = "EnterWorktree",
          .search_keywords = "git worktree isolated branch sandbox chdir",
          .shown_summary = SummaryRule::kMemberWhole,
          .shown_members = {"name"},
          .always_loaded = true};
    // action has no default and is required, so removal is never picked by omission.
    // discard_changes matters for remove alone and is the second step of a refusal: the first call
    // lists the changes, and a repeated call with true drops them after the user has agreed.
    case kExitWorktree:
      return {
          .description =
              "Exit a worktree session created by enter_worktree and restore the original working directory.\n\n"
              "## Scope\n"
              "This tool ONLY operates on worktrees created by enter_worktree in the current session. It will NOT touch "
              "worktrees created manually with `git worktree add`, or worktrees from a previous session (even if created by "
              "enter_worktree then). If called outside an enter_worktree session, the tool is a **no-op**: it reports that no "
              "worktree session is active and takes no action. Filesystem state is unchanged.\n\n"
              "## When to Use\n"
              "- The user explicitly asks to \"exit the worktree\", \"leave the worktree\", \"go back\", or otherwise end "
              "the worktree session.\n"
              "- Do NOT call this proactively \u2014 only when the user asks.\n\n"
              "## Actions\n"
              "- `action=\"keep\"` leaves the worktree directory and branch intact on disk. Use when the user wants to come "
              "back to the work later, or there are changes to preserve.\n"
              "- `action=\"remove\"` deletes the worktree directory and its branch. Use for a clean exit when the work is "
              "done or abandoned.\n\n"
              "## Safety\n"
              "With `action=\"remove\"`, refuses if the worktree has uncommitted files or unmerged commits unless "
              "`discard_changes=true`. The tool returns an error listing the changes; confirm with the user before "
              "re-invoking with `discard_changes=true`.",
          .input_schema = object_schema(
              {{"action",
                nlohmann::json{
                    {"type", "string"},
                    {"enum", nlohmann::json::array({"keep", "remove"})},
                    {"description", "\"keep\" leaves the worktree and branch on disk; \"remove\" deletes both."}}},
               {"discard_changes",
                prop(
                    "boolean",
                    "Defaults to false. Only consulted when action is \"remove\"; ignored for action=\"keep\". When "
                    "false and the worktree has uncommitted files or unmerged commits, the tool refuses and returns an "
                    "error listing them. It also refuses when the worktree's git state cannot be verified. Set true to "
                    "override either refusal and remove anyway, permanently discarding that work.")}},
              {"action"}),
          .permission_class = W,
          .display_label = "ExitWorktree",
          .search_keywords = "git worktree leave cleanup chdir back",
          .shown_summary = SummaryRule::kMemberWhole,
          .shown_members = {"action"},
          .always_loaded = true};
    // image_ref and file_path exclude each other, and either one will do, so neither can be listed
    // as required; an input with both or with neither still fits the schema. The row sets no
    // shown_summary and no summary_member, so input_summary falls through to tool_input_summary.
    case kDescribeImage:
      return {
          .description =
              "Describe an image the user attached or an image file in the workspace. The active model cannot view images "
              "directly. Whenever the user message contains a `[ image #N ]` marker, that marker is a placeholder for a real "
              "image \u2014 call this tool to read it. `image_ref` accepts `#N` (matching the marker), the bare index (`1`), "
              "the filename, or a sha256 prefix (>= 6 chars). `file_path` accepts a workspace-local PNG or JPEG path "
              "(relative paths resolve against the working directory). Pass either image_ref or file_path, not both. "
              "`question` is optional: pass a specific focus (\"extract the error message\", \"OCR the table\", \"describe "
              "the layout for replication\") to get a targeted answer; omit it for a general description.",
          .input_schema = object_schema(
              {{"image_ref", prop("string",
                                  "Image identifier matching a `[ image #N ]` marker in the user message: `#1`, "
                                  "the bare index `1`, a filename, or a sha256 prefix (at least 6 characters). "
                                  "Mutually exclusive with file_path.")},
               {"file_path", prop("string",
                                  "Workspace-local PNG or JPEG file path to describe; relative paths resolve "
                                  "against the working directory. Mutually exclusive with image_ref.")},
               {"question", prop("string",
                                 "Optional focus for the description (e.g. 'OCR the table', 'extract error "
                                 "text'). Defaults to a general description.")}},
              {}),
          .permission_class = R,
          .display_label = "DescribeImage",
          .auto_allow = true,
          .search_keywords = "image vision describe OCR screenshot picture attachment",
          .always_loaded = true};
    // The label is the plain tool name here, not a short capitalised word as in the other rows.
    // The keywords cover the terms used by the different markers, such as anchor, archive and
    // truncated, so a search for a word seen in one of them can lead here.
    case kExpandOutput:
      return {
          .description = std::string(kExpandOutputDescription),
          .input_schema = expand_output_schema(),
          .permission_class = R,
          .display_label = "expand_output",
          .auto_allow = true,
          .search_keywords =
              "expand output registry governance goal payload compressed summary archive dependency truncated trimmed "
              "anchor recover original tool output",
          .always_loaded = true};
    // The length limits push for a real sentence: "refactor" has 8 characters and is below the
    // minimum of 10, so naming a trigger word alone is not enough, and 200 keeps the reason to a
    // line or two. The class is R as asking for the mode changes no file.
    case kEnterPlanMode:
      return {
          .description =
              "Request to enter plan mode for non-trivial implementation tasks. The user must approve. Use this proactively "
              "when the task involves \u22653 files of unspecified scope, naming/boundary ambiguity, multiple architectural "
              "approaches, or words like 'refactor'/'redesign'/'migrate'/'rework'. Do NOT use for single-file fixes, concrete "
              "diffs, obvious bug fixes, research-only requests, or when the user said 'let's start with X'.",
          .input_schema = object_schema(
              {{"reason", nlohmann::json{{"type", "string"},
                                         {"minLength", 10},
                                         {"maxLength", 200},
                                         {"description", "1 sentence: which trigger condition applies?"}}}},
              {"reason"}),
          .permission_class = R,
          .display_label = "EnterPlanMode",
          .summary_member = "reason",
          .shown_summary = SummaryRule::kMemberShort,
          .shown_members = {"reason"},
          .always_loaded = true};
    // The plan is both the input and the thing the user approves, so it must not be empty, and
    // minLength 1 covers that. The shown summary is shortened by its rule, which suits a label but
    // not the approval itself.
    case kExitPlanMode:
      return {
          .description =
              "Present your implementation plan to the user and request to exit plan mode. Use this once research is done and "
              "you are ready to act. The plan goes in the `plan` field as free-form markdown \u2014 structure it however best "
              "communicates the work (headings, paragraphs, bullet or numbered lists as appropriate). Calling this tool "
              "surfaces the plan for review and then blocks: the user either approves (you exit plan mode and proceed) or "
              "rejects with feedback (you stay in plan mode and revise). Because this call is itself the approval gate, do "
              "NOT additionally use `ask_user` to ask whether the plan is acceptable \u2014 that produces a redundant second "
              "prompt. No file changes or commands run until the user approves.",
          .input_schema = object_schema(
              {{"plan", nlohmann::json{{"type", "string"},
                                       {"minLength", 1},
                                       {"description",
                                        "The plan you want to run by the user for approval, as free-form markdown. "
                                        "Concise but complete \u2014 it is the only content the user reviews."}}}},
              {"plan"}),
          .permission_class = R,
          .display_label = "ExitPlanMode",
          .summary_member = "plan",
          .shown_summary = SummaryRule::kMemberShort,
          .shown_members = {"plan"},
          .always_loaded = true};
    // note is the whole input. The tool does not wait, in contrast to kAskParent, and the two
    // descriptions point at that difference so that the model picks the right one.
    case kReportProgress:
      return {
          .description =
              "Send a progress note from this supervised subagent to the parent main agent. Non-blocking: it records the note "
              "and returns immediately without waiting for any reply. Use it to keep the parent informed during long-running "
              "work; use ask_parent when you actually need an answer. Only available inside a subagent (errors in the "
              "main-agent context).",
          .input_schema = object_schema(
              {{"note", prop("string",
                             "Progress note for the parent main agent. Non-blocking: it is recorded and surfaced "
                             "to the parent, and this call returns immediately without waiting for a reply.")}},
              {"note"}),
          .permission_class = R,
          .display_label = "ReportProgress",
          .summary_member = "note",
          .shown_summary = SummaryRule::kMemberShort,
          .shown_members = {"note"}};
    // audience is optional, with user named as the default in the text but not as a keyword. Just
    // question is required, so a call without audience goes to the human; the model has to say
    // parent for problems of the environment.
    case kAskParent:
      return {
          .description =
              "Ask a question from this supervised subagent and block until it is answered (or the call times out, after "
              "which it returns a fallback answer telling you to proceed with best judgement). `audience` decides who "
              "answers: 'parent' wakes the main coding agent for problems it owns (environment / build / device / scene "
              "\u2014 e.g. simulator died, dev server down, idb broken; it fixes and replies via bg_reply). 'user' (default) "
              "asks the human directly, for genuine human decisions only (login method, which page/account). Only available "
              "inside a subagent (errors in the main-agent context). Blocking inside the tool costs zero API turns \u2014 do "
              "NOT sleep or call other tools to poll for the reply, and do NOT re-ask the same question in a loop.",
          .input_schema = object_schema(
              {{"question", prop("string",
                                 "Question to ask. The call blocks until it is answered by whoever `audience` "
                                 "selects (the parent main agent or the human), or until it times out; on "
                                 "timeout it returns a fallback answer instructing you to proceed with best "
                                 "judgement.")},
               {"audience",
                nlohmann::json{{"type", "string"},
                               {"enum", nlohmann::json::array({"parent", "user"})},
                               {"description",
                                "Who answers. 'parent' = main coding agent (use for environment/build/device/"
                                "scene problems it can fix). 'user' = the human, default (use only for genuine "
                                "human decisions). Prefer 'parent' for anything an agent with repo + scene "
                                "access could resolve."}}}},
              {"question"}),
          .permission_class = R,
          .display_label = "AskParent",
          .summary_member = "question",
          .shown_summary = SummaryRule::kMemberShort,
          .shown_members = {"question"}};
    // Classed W where kReportProgress and kAskParent are R, as it ends the subagent and does not
    // merely send a message. The summary is required because it is what the parent gets from the
    // finished task.
    case kBgDone:
      return {
          .description =
              "Mark this supervised subagent as done and request shutdown. Call it once, last, when the task is complete: it "
              "records the final summary, requests the agent to exit, and the summary is delivered to the parent main agent. "
              "Only available inside a subagent (errors in the main-agent context).",
          .input_schema = object_schema(
              {{"summary", prop("string",
                                "Final summary of this subagent's work, recorded on completion and delivered to "
                                "the parent main agent.")}},
              {"summary"}),
          .permission_class = W,
          .display_label = "BgDone",
          .summary_member = "summary",
          .shown_summary = SummaryRule::kMemberShort,
          .shown_members = {"summary"}};
  }
  // An enum variable can hold a value with no enumerator, for instance after a cast from an
  // integer. Such a value would run off the end of the function without a return, which is
  // undefined behaviour; the abort turns it into a definite stop.
  std::abort();  // every id has a case above
}

// Hands out the one shared set of rows by const reference, so callers can read but not change it.
// It is built on the first call, not at program start, which keeps it usable from the initialisers
// of other static objects no matter in which order they run.
const std::array<BuiltinToolSpec, kBuiltinToolCount>& table() {
  // C++ runs the initialiser of a local static exactly once, even when several threads arrive
  // together; the others wait until it is done. If it throws, for example on a failed allocation,
  // the static counts as not built and the next call tries again.
  static const std::array<BuiltinToolSpec, kBuiltinToolCount> rows = [] {
    std::array<BuiltinToolSpec, kBuiltinToolCount> out;
    // The array starts with default rows and each pass replaces one, so an id missing from
    // kAllBuiltinToolIds would leave an empty row behind rather than cause an error. The list has
    // to name each id once.
    for (BuiltinToolId id : kAllBuiltinToolIds) {
      BuiltinToolSpec row = make_row(id);
      // Name and id are set here and not in make_row, so a row cannot carry a name that differs
      // from what builtin_tool_name gives for its id. Both are needed later: input_summary
      // branches on the id, and call puts the name in its error.
      row.name = std::string(builtin_tool_name(id));
      row.id = id;
      // The position comes from the id's numeric value and not from its place in the list, so the
      // order of kAllBuiltinToolIds does not matter. The values have to run from 0 to
      // kBuiltinToolCount - 1 without gaps: an id with the value 5 goes to out[5], and one equal
      // to the count would write past the end.
      out[static_cast<std::size_t>(id)] = std::move(row);
    }
    return out;
  }();
  return rows;
}

}  // namespace

// The one place where this wording is built; BuiltinTool::call uses it for its error. The name is
// put in as given, without a check that such a tool exists: "grep" gives `grep` is not available
// in this build.
std::string not_available_text(std::string_view name) {
  return "`" + std::string(name) + "` is not available in this build";
}

// The index is not checked, so id has to be a real enumerator; a cast from an unknown number would
// read outside the array. The reference points into the static table and stays valid until the
// program shuts down.
const BuiltinToolSpec& builtin_tool_row(BuiltinToolId id) { return table()[static_cast<std::size_t>(id)]; }

// The overload for names that come from outside, such as a model's tool call. An unknown name is
// an ordinary result and gives a null pointer, so the caller has to test it; a non-null pointer
// refers to the shared table and must not be deleted.
const BuiltinToolSpec* builtin_tool_row(std::string_view name) {
  std::optional<BuiltinToolId> id = builtin_tool_id(name);
  return id ? &builtin_tool_row(*id) : nullptr;
}

// Returns a copy of the row, for callers that want to adapt a spec, such as its description,
// without touching the shared table. The copy includes the strings and the whole schema, so for
// plain reading the pointer lookup is cheaper.
std::optional<BuiltinToolSpec> builtin_tool_spec(std::string_view name) {
  if (const BuiltinToolSpec* row = builtin_tool_row(name)) return *row;
  return std::nullopt;
}

// The row already has its name and id at this point, because the lookup builds the complete table
// before it returns. Any enumerator is therefore enough to set up a tool, and no lookup by name
// can fail here.
BuiltinTool::BuiltinTool(BuiltinToolId id) : spec_(builtin_tool_row(id)) {}

// Picks the short text that stands for a call, tried in order: the three tools with rules of their
// own, then the member named in the row, then a summary of the whole input. The input comes from
// the model and may have any shape, so each access is preceded by a type check; nlohmann throws on
// a wrong type in get and get_ref.
std::string BuiltinTool::input_summary(const nlohmann::json& input) const {
  // Shows the text of the first question. With two questions, "Which database?" and "Which port?",
  // the result is "Which database?", and the second is not mentioned.
  if (spec_.id == BuiltinToolId::kAskUser) {
    if (input.is_object()) {
      auto qs = input.find("questions");
      // The check for an empty array is needed as well as the type check, because operator[] on a
      // const array does no bounds check and index 0 of an empty one would be undefined behaviour.
      if (qs != input.end() && qs->is_array() && !qs->empty()) {
        const auto& first = (*qs)[0];
        if (first.is_object()) {
          auto q = first.find("question");
          // get_ref gives a reference to the stored string without copying it, which is valid here
          // since is_string has just been confirmed.
          if (q != first.end() && q->is_string()) return truncate_80_chars_ellipsis(q->get_ref<const std::string&>());
        }
      }
    }
    // Reached when the input is not an object, or questions is missing, empty or holds a first
    // entry with no string question. A malformed call thus still gets a summary instead of an
    // exception.
    return tool_input_summary(input);
  }
  if (spec_.id == BuiltinToolId::kInstallSkill) {
    if (input.is_object()) {
      // The first of the two that holds a string wins. {"name": "notes", "source": "./skills"}
      // gives notes, and {"source": "./skills"} gives the source. A name that is present but not a
      // string is passed over and source is still tried.
      for (const char* key : {"name", "source"}) {
        auto it = input.find(key);
        if (it != input.end() && it->is_string()) return truncate_80_chars_ellipsis(it->get_ref<const std::string&>());
      }
    }
    return tool_input_summary(input);
  }
  // The id is returned whole, without the shortening used in the two branches above, so it can be
  // matched with the id that dispatch returned. A missing or non-string id gives an empty string,
  // as a call without one means all tasks.
  if (spec_.id == BuiltinToolId::kBgStatus) {
    // Both arms give an iterator of the same input, so the comparison with end() on the next line
    // is valid, and for anything but an object the result is simply end().
    auto it = input.is_object() ? input.find("task_id") : input.end();
    if (input.is_object() && it != input.end() && it->is_string()) return it->get<std::string>();
    return {};
  }
  // Serves the rows that name a single telling member, such as path or pattern. Rows without one,
  // for example kPatchFile or kVerify, fall to the summary of the whole input below.
  if (spec_.summary_member) return tool_member_summary(input, *spec_.summary_member);
  return tool_input_summary(input);
}

// Answers each call with an error and reads neither the input nor the context, which is why both
// parameters are unnamed. The failure is returned as a value inside ToolCallText, not thrown, so
// the caller handles it in the same way as any other tool error.
ToolCallText BuiltinTool::call(nlohmann::json, const ToolContext&) const {
  AgentError e;
  // The kind marks this as a failure of the tool, and the message names the tool, so the model can
  // tell from the text that it has to go another way rather than retry.
  e.kind = AgentError::Kind::kTool;
  e.message = not_available_text(spec_.name);
  return std::unexpected(std::move(e));
}

}  // namespace tevra::tools
