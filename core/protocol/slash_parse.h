// The slash-command grammar: a line the front end forwarded ("/help", "/export --no-tools x.md")
// becomes one ParsedSlashCommand. Pure; the agent's command runner dispatches on the result and
// tests use it to check what a line means.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocol/turn_values.h"

namespace tevra::protocol::slash {

// What `/add-dir` with arguments asks for.
struct AddDirAction {
  enum class Kind : std::uint8_t { kAdd, kRemove, kList, kClear };
  Kind kind = Kind::kList;
  std::string path;  // kAdd, kRemove
  bool operator==(const AddDirAction&) const = default;
};

namespace parsed {
struct Exit {
  bool operator==(const Exit&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
struct Rewind {
  bool operator==(const Rewind&) const = default;
};
struct ResumePicker {
  bool operator==(const ResumePicker&) const = default;
};
struct ResumeSession {
  std::string id;
  bool operator==(const ResumeSession&) const = default;
};
struct SpacePicker {
  bool operator==(const SpacePicker&) const = default;
};
struct SpaceSwitchTo {
  std::string project_key;
  bool operator==(const SpaceSwitchTo&) const = default;
};
struct BranchSession {
  std::optional<std::string> name;
  bool operator==(const BranchSession&) const = default;
};
struct EffortSet {
  EffortOverride effort = EffortOverride::kInherit;
  bool operator==(const EffortSet&) const = default;
};
struct EffortShow {
  bool operator==(const EffortShow&) const = default;
};
struct SideQuestion {
  std::string question;
  bool operator==(const SideQuestion&) const = default;
};
struct SideQuestionUsage {
  bool operator==(const SideQuestionUsage&) const = default;
};
struct Cost {
  bool operator==(const Cost&) const = default;
};
struct Export {
  std::optional<std::string> path;
  bool include_tools = true;
  bool include_diffs = true;  // accepted; the transcript has no part that depends on it
  bool operator==(const Export&) const = default;
};
struct Context {
  bool operator==(const Context&) const = default;
};
struct Compact {
  bool run = true;
  bool reset = false;
  bool operator==(const Compact&) const = default;
};
struct MemoryPicker {
  bool operator==(const MemoryPicker&) const = default;
};
struct MemoryShow {
  bool operator==(const MemoryShow&) const = default;
};
struct MemoryReload {
  bool operator==(const MemoryReload&) const = default;
};
struct MemoryValidate {
  bool operator==(const MemoryValidate&) const = default;
};
struct Skills {
  bool operator==(const Skills&) const = default;
};
struct Hooks {
  std::optional<std::string> subcommand;
  std::optional<std::string> rest;
  bool operator==(const Hooks&) const = default;
};
struct AddDirPrompt {
  bool operator==(const AddDirPrompt&) const = default;
};
struct AddDir {
  AddDirAction action;
  bool operator==(const AddDir&) const = default;
};
struct Index {
  std::string action = "status";
  bool operator==(const Index&) const = default;
};
struct Diff {
  std::vector<std::string> args;
  bool operator==(const Diff&) const = default;
};
struct Help {
  bool operator==(const Help&) const = default;
};
struct Doctor {
  bool operator==(const Doctor&) const = default;
};
struct Init {
  bool operator==(const Init&) const = default;
};
struct Mcp {
  bool operator==(const Mcp&) const = default;
};
struct Permissions {
  bool operator==(const Permissions&) const = default;
};
struct Rename {
  std::optional<std::string> name;
  bool operator==(const Rename&) const = default;
};
struct SkillOrUnknown {
  std::string name;
  std::optional<std::string> args;
  bool operator==(const SkillOrUnknown&) const = default;
};
struct Invalid {
  std::string message;
  bool operator==(const Invalid&) const = default;
};
}  // namespace parsed

// The 34 forms, in their fixed order.
using ParsedSlashCommand = std::variant<
    parsed::Exit, parsed::Clear, parsed::Rewind, parsed::ResumePicker, parsed::ResumeSession, parsed::SpacePicker,
    parsed::SpaceSwitchTo, parsed::BranchSession, parsed::EffortSet, parsed::EffortShow, parsed::SideQuestion,
    parsed::SideQuestionUsage, parsed::Cost, parsed::Export, parsed::Context, parsed::Compact, parsed::MemoryPicker,
    parsed::MemoryShow, parsed::MemoryReload, parsed::MemoryValidate, parsed::Skills, parsed::Hooks,
    parsed::AddDirPrompt, parsed::AddDir, parsed::Index, parsed::Diff, parsed::Help, parsed::Doctor, parsed::Init,
    parsed::Mcp, parsed::Permissions, parsed::Rename, parsed::SkillOrUnknown, parsed::Invalid>;

static_assert(std::variant_size_v<ParsedSlashCommand> == 34);

// Reads one command line. Names compare exactly (case included); blanks around the line and
// around the argument text are Unicode white space.
ParsedSlashCommand parse_slash_command(std::string_view line);

// "low", "medium", "high", "inherit", "off"; nullopt for any other word.
std::optional<EffortOverride> effort_from_name(std::string_view name);

}  // namespace tevra::protocol::slash
