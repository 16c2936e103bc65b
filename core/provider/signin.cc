#include "core/provider/signin.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/platform/paths.h"
#include "core/json/nlohmann_text.h"

namespace tevra::provider {

std::optional<std::filesystem::path> credentials_path() {
  if (const char* home = std::getenv("PAVIX_HOME"); home && *home) {
    return std::filesystem::path(home) / ".credentials.json";
  }
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".pavix" / ".credentials.json";
}

std::optional<std::string> read_login_token_at(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = json::parse_nlohmann_or_discarded(text.str());
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto record = doc.find("pavixAiOauth");
  if (record == doc.end() || !record->is_object()) return std::nullopt;
  auto token = record->find("accessToken");
  if (token == record->end() || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

std::optional<std::string> read_product_login_token() {
  auto path = credentials_path();
  if (!path) return std::nullopt;
  return read_login_token_at(*path);
}

}  // namespace tevra::provider
