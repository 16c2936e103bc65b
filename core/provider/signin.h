// The product sign-in as the model clients and start-up see it: where the credentials file is
// and the sign-in access token it holds. Reading takes no lock; a missing or unreadable file is
// simply "not signed in".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tevra::provider {

// PAVIX_HOME/.credentials.json when PAVIX_HOME is set and not empty, else
// <home>/.pavix/.credentials.json; none without a home folder.
std::optional<std::filesystem::path> credentials_path();

// The access token under "pavixAiOauth"."accessToken" of the file at `path`; none when the
// file, the record or the token is missing, or the file cannot be read or parsed.
std::optional<std::string> read_login_token_at(const std::filesystem::path& path);
std::optional<std::string> read_product_login_token();

}  // namespace tevra::provider
