/*
 * Finds the credentials file and takes the sign-in token out of it. The file is read whole, parsed
 * and walked down two levels, and a failure at any step gives none rather than an error, so
 * callers cannot tell a damaged file from a missing one.
 */
#include "core/provider/signin.h"

#include <fstream>
#include <sstream>

#include "core/base/known_secrets.h"
#include "core/platform/paths.h"
#include "core/json/json_text.h"

namespace tevra::provider {

std::optional<std::filesystem::path> credentials_path() {
  if (const char* home = std::getenv("PAVIX_HOME"); home && *home) {
    // PAVIX_HOME stands for the .pavix folder itself, so that name is not added.
    return std::filesystem::path(home) / ".credentials.json";
  }
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".pavix" / ".credentials.json";
}

namespace {

// The only member named `key` of an object; none when it is missing or named twice.
const json::Value* only_member(const json::Value& object, std::string_view key, bool& repeated) {
  const json::Value* found = nullptr;
  for (const auto& m : object.members) {
    if (m.key != key) continue;
    if (found != nullptr) {
      // The flag tells a key named twice from a missing one, since both return null.
      repeated = true;
      return nullptr;
    }
    found = &m.value;
  }
  return found;
}

}  // namespace

std::optional<std::string> read_login_token_at(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // A record that names its token twice, or holds an empty one, is no sign-in.
  auto doc = json::parse_json_text(text.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  bool repeated = false;
  const json::Value* record = only_member(*doc, "pavixAiOauth", repeated);
  if (repeated || record == nullptr || !record->is_object()) return std::nullopt;
  const json::Value* token = only_member(*record, "accessToken", repeated);
  if (repeated || token == nullptr || !token->is_string() || token->text.empty()) return std::nullopt;
  // Registered before it is returned, so no caller gets a token the secret registry has not been
  // given.
  base::register_known_secret(token->text);
  return token->text;
}

std::optional<std::string> read_product_login_token() {
  auto path = credentials_path();
  if (!path) return std::nullopt;
  return read_login_token_at(*path);
}

}  // namespace tevra::provider
