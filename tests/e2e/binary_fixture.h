// The set-up the end-to-end tests of the executable share: a temporary folder holding a home and
// a working folder, the scripted model service started, and the config.toml of a default profile
// on that service. Used by the tests beside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {

// config.toml with the default profile "fake" on the scripted service at `base_url`:
// `profile_extra` goes into the profile's table, `discovery` is the [discovery] table's body.
inline std::string fake_profile_config(const std::string& base_url, std::string_view discovery = "always_on = []\n",
                                       std::string_view profile_extra = "") {
  return "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = \"fake-model\"\n"
         "api_key = \"test-key\"\nbase_url = \"" +
         base_url + "/v1/chat/completions\"\n" + std::string(profile_extra) + "\n[discovery]\n" +
         std::string(discovery);
}

class BinaryFixture : public ::testing::Test {
 protected:
  explicit BinaryFixture(std::string_view prefix = "pavix-e2e") : root_(prefix) {}

  // The home (with its .pavix folder) and the working folder made, the service started. A test
  // writes its configuration itself (write_config), since most tests choose its tools.
  void SetUp() override {
    std::filesystem::create_directories(home_ / ".pavix");
    std::filesystem::create_directories(work_);
    auto started = server_.start();
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  // The home's config.toml: the default profile on the scripted service (fake_profile_config).
  void write_config(std::string_view discovery = "always_on = []\n", std::string_view profile_extra = "") {
    testing::write_file(home_ / ".pavix" / "config.toml",
                        fake_profile_config(server_.base_url(), discovery, profile_extra));
  }

  // The answers the service plays, in order.
  void script(const nlohmann::json& answers) { ASSERT_TRUE(server_.set_script_json(answers).has_value()); }

  testing::TempDir root_;
  std::filesystem::path home_ = std::filesystem::canonical(root_.path()) / "home";
  std::filesystem::path work_ = std::filesystem::canonical(root_.path()) / "work";
  fake_model::FakeModelServer server_;
};

}  // namespace tevra::cli
