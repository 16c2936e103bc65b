// A client for the web-tool tests that ignores the proxy variables of the machine running them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/http/http_client.h"

namespace tevra::tools::testing_support {

inline std::unique_ptr<http::Client> direct_client() {
  http::ClientOptions options;
  options.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return std::make_unique<http::Client>(std::move(options));
}

}  // namespace tevra::tools::testing_support
