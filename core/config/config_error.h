// The configuration area's error, whose display texts start-up prints before it exits and the
// subcommands that read or change config.toml report.
#pragma once

#include <string>

namespace tevra::config {

struct ConfigError {
  enum class Kind {
    Io,                      // "config io at {path}: {message}"
    Parse,                   // "parse {path}: {message}"
    Serialize,               // "serialize config: {message}"
    NoHome,                  // "could not determine home directory"
    ProfileNotFound,         // "profile `{message}` not found in config"
    InvalidExecutionPolicy,  // "invalid execution policy: {message}"
    NotEditable,             // "cannot change {path} in place: {message}"
  };

  Kind kind = Kind::Io;
  std::string path;     // Io, Parse and NotEditable
  std::string message;  // the source text, the profile name or the policy text

  static ConfigError io(std::string path, std::string source);
  static ConfigError parse(std::string path, std::string source);
  static ConfigError serialize(std::string message);
  static ConfigError no_home();
  static ConfigError profile_not_found(std::string name);
  static ConfigError invalid_execution_policy(std::string message);
  // A file whose layout pavix does not change in place; `message` says why and what to change.
  static ConfigError not_editable(std::string path, std::string message);

  std::string to_string() const;
};

}  // namespace tevra::config
