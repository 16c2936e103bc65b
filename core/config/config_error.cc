/*
 * Builds ConfigError values and turns them into display text. Each factory fixes the kind and
 * fills only the fields that kind's text uses; to_string reads them back by kind, so a factory and
 * its case must change together.
 */
#include "core/config/config_error.h"

#include <utility>

namespace tevra::config {

ConfigError ConfigError::io(std::string path, std::string source) {
  return {Kind::Io, std::move(path), std::move(source)};
}

ConfigError ConfigError::parse(std::string path, std::string source) {
  return {Kind::Parse, std::move(path), std::move(source)};
}

ConfigError ConfigError::serialize(std::string message) { return {Kind::Serialize, {}, std::move(message)}; }

ConfigError ConfigError::no_home() { return {Kind::NoHome, {}, {}}; }

// The name travels in `message`, so `x` prints as "profile `x` not found in config".
ConfigError ConfigError::profile_not_found(std::string name) { return {Kind::ProfileNotFound, {}, std::move(name)}; }

ConfigError ConfigError::invalid_execution_policy(std::string message) {
  return {Kind::InvalidExecutionPolicy, {}, std::move(message)};
}

ConfigError ConfigError::not_editable(std::string path, std::string message) {
  return {Kind::NotEditable, std::move(path), std::move(message)};
}

std::string ConfigError::to_string() const {
  switch (kind) {
    case Kind::Io: return "config io at " + path + ": " + message;
    case Kind::Parse: return "parse " + path + ": " + message;
    case Kind::Serialize: return "serialize config: " + message;
    case Kind::NoHome: return "could not determine home directory";
    case Kind::ProfileNotFound: return "profile `" + message + "` not found in config";
    case Kind::InvalidExecutionPolicy: return "invalid execution policy: " + message;
    case Kind::NotEditable: return "cannot change " + path + " in place: " + message;
  }
  // Each enumerator returns above, so this is reached only when `kind` holds some other value; it
  // gives that path a return too.
  return message;
}

}  // namespace tevra::config
