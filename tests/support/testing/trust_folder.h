// For tests of what a trusted folder's entries do: records the folder as trusted with its
// project files as they are now, as answering the trust question would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/startup/trust_question.h"

namespace tevra::testing {

inline void trust_folder_as_it_is(const std::filesystem::path& home, const std::filesystem::path& cwd) {
  const cli::ProjectTrust trust = cli::check_project_trust(home, cwd);
  ASSERT_NE(trust.state, cli::ProjectTrust::State::kNotNeeded) << "nothing in " << cwd << " needs trust";
  auto kept = config::folder_trust_remember(config::folder_trust_store_path(home), trust.folder.native(), trust.digest);
  ASSERT_TRUE(kept.has_value()) << kept.error();
}

}  // namespace tevra::testing
