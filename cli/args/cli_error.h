// The error that reaches the program's entry: a display text that `main` prints on standard
// error before ending with exit code 1. Roads and subcommands wrap their own failures in it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tevra::cli {

struct CliError {
  std::string message;
  // The provider could not be built for want of the router sign-in: the interactive road may
  // sign in and try again.
  bool missing_router_credential = false;

  explicit CliError(std::string text) : message(std::move(text)) {}
  const std::string& to_string() const { return message; }
};

// An exit code, or an error whose text `main` prints.
using RunResult = std::expected<int, CliError>;

}  // namespace tevra::cli
