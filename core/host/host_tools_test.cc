/*
 * Checks how host answers and the project list file turn into typed results, and how a credential
 * refresh behaves when calls overlap or fail. The decoding tests are tables of payload and
 * expected result, compared whole so that the error kind and text count too. Tests that need a
 * live host start a FakeHost from a JSON script in its own temporary directory, pass its command
 * to the function under test, then look at what the host received, which tools were called or
 * which processes remain. The refresh tests also share a credentials file with the token reader,
 * which is how a renewed token becomes visible.
 */
#include "core/host/host_tools.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_host/fake_host.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/testing.h"

namespace tevra::host {
namespace {

using std::chrono::milliseconds;
using Kind = HostErrorCode::Kind;

// The first two waits are for the handshake and the tool. Five seconds is far above the 200 ms
// delay scripted below, yet below the 15 s and 30 s of RouterRefresher::kLimits, so a stuck host
// fails a test sooner.
const HostCallLimits kLimits{milliseconds(5000), milliseconds(5000), milliseconds(200)};

TEST(ParseHostError, Payloads) {
  struct Case {
    nlohmann::json payload;
    std::expected<void, HostErrorCode> want;
  };
  // Only a boolean true in "ok" is success: the text "true" still gives an error. An unknown code
  // becomes an internal error that carries the message if there is one, else the code itself. A
  // payload that is no object has no code to show, so its text ends after the colon.
  const Case cases[] = {
      {{{"ok", true}}, {}},
      {{{"ok", false}, {"code", "quota"}}, std::unexpected(HostErrorCode::internal("未知错误码: quota"))},
      {{{"ok", false}, {"code", "quota"}, {"message", "limit reached"}},
       std::unexpected(HostErrorCode::internal("limit reached"))},
      {{{"code", "auth"}}, std::unexpected(HostErrorCode::of(Kind::kAuth))},
      {{{"code", "network"}}, std::unexpected(HostErrorCode::of(Kind::kNetwork))},
      {{{"code", "invalid_project"}}, std::unexpected(HostErrorCode::of(Kind::kInvalidProject))},
      {{{"code", "managed_error"}, {"message", "m"}}, std::unexpected(HostErrorCode{Kind::kManagedError, "m"})},
      {{{"ok", "true"}, {"code", "internal"}}, std::unexpected(HostErrorCode::internal(""))},
      {nlohmann::json::array({1, 2}), std::unexpected(HostErrorCode::internal("未知错误码: "))},
      {nlohmann::json(5), std::unexpected(HostErrorCode::internal("未知错误码: "))},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_host_error(c.payload), c.want) << c.payload.dump();
}

// Internal and managed errors append their own message after the fixed text; the other two kinds
// have a fixed text only.
TEST(SpaceSwitchErrorText, Kinds) {
  EXPECT_EQ(space_switch_error_text(HostErrorCode::of(Kind::kInvalidProject)), "空间不存在或无权访问");
  EXPECT_EQ(space_switch_error_text(HostErrorCode::internal("x")), "切换失败（内部错误）：x");
  EXPECT_EQ(space_switch_error_text(HostErrorCode{Kind::kManagedError, "y"}), "空间托管配置准备失败：y");
  EXPECT_EQ(space_switch_error_text(HostErrorCode::unavailable()), "宿主通道不可用，无法实时切换空间");
}

TEST(HostProjectList, Payloads) {
  struct Case {
    nlohmann::json payload;
    HostResult<HostProjectList> want;
  };
  // Field order is key, optional text, display name, scope, optional text; the array form of an
  // entry in the second case follows the same order.
  const Space alpha{"a1", std::nullopt, "Alpha", "team", std::nullopt};
  // Unknown members such as "extra" are ignored, and an empty "current" means no current project.
  // In the array form a null in the last place reads as absent. A missing "projects" is read as
  // null and rejected with the reader's text, so a bare {"ok":true} is not an empty list.
  const Case cases[] = {
      {{{"ok", true},
        {"projects", {{{"project_key", "a1"}, {"display_name", "Alpha"}, {"scope", "team"}, {"extra", 1}}}},
        {"current", ""}},
       HostProjectList{{alpha}, std::nullopt}},
      {{{"ok", true}, {"projects", {nlohmann::json::array({"b", "t", "Beta", "s", nullptr})}}, {"current", "b"}},
       HostProjectList{{Space{"b", "t", "Beta", "s", std::nullopt}}, "b"}},
      {{{"ok", true}},
       std::unexpected(
           HostErrorCode::internal("project_list payload malformed: invalid type: null, expected a sequence"))},
      {{{"ok", false}, {"code", "auth"}}, std::unexpected(HostErrorCode::of(Kind::kAuth))},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::FakeHost host(::tevra::testing::fake_host_bin(), dir.path(),
                           {{"tools", {{"project_list", {{"payload", c.payload}}}}}});
    EXPECT_EQ(host_project_list(host.command(), kLimits), c.want) << c.payload.dump();
  }
  // Without a command no host is started, so the default limits do not matter here.
  EXPECT_EQ(host_project_list(std::nullopt), std::unexpected(HostErrorCode::unavailable()));
}

// One script answers both halves of a switch: prepare succeeds with an empty managed_dir, which
// must come back as absent and not as an empty path, while commit is refused with a code that must
// survive as its own kind.
TEST(SpacePrepare, EmptyTextsAreAbsentAndTheKeyIsSent) {
  testing::TempDir dir;
  testing::FakeHost host(
      ::tevra::testing::fake_host_bin(), dir.path(),
      {{"tools",
        {{"space_prepare", {{"payload", {{"ok", true}, {"managed_dir", ""}, {"project_name", "P"}}}}},
         {"space_commit", {{"payload", {{"ok", false}, {"code", "network"}}}}}}}});
  auto prepared = space_prepare(host.command(), "p2", async::CancelToken(), kLimits);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_EQ(prepared->managed_dir, std::nullopt);
  EXPECT_EQ(prepared->project_name, "P");
  EXPECT_EQ(space_commit(host.command(), "p2", kLimits), std::unexpected(HostErrorCode::of(Kind::kNetwork)));
  // The request is compared as one exact line, so its id, the alphabetical order of the keys and
  // the absence of extra arguments are all part of the expectation.
  const auto received = host.received();
  EXPECT_NE(
      std::find(
          received.begin(), received.end(),
          R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"project_key":"p2"},"name":"space_prepare"}})"),
      received.end());
}

TEST(ProjectListFile, Forms) {
  struct Case {
    std::string text;
    std::optional<HostProjectList> want;  // nullopt: malformed
  };
  // Missing or null "spaces" gives an empty list here, unlike a missing "projects" in the host's
  // answer. Fields left out of an entry become empty texts for name and scope and absent for the
  // optional ones, and a short array fills fields from the front. The last five cases must fail: a
  // repeated member at either level, a number as "current", trailing text and a top-level string.
  const Case cases[] = {
      {"[]", HostProjectList{}},
      {R"({"current":"p9"})", HostProjectList{{}, "p9"}},
      {R"({"current":"","spaces":null})", HostProjectList{}},
      {R"([{"project_key":"p1"}])", HostProjectList{{Space{"p1", std::nullopt, "", "", std::nullopt}}, std::nullopt}},
      {R"([["p1","t","D"]])", HostProjectList{{Space{"p1", "t", "D", "", std::nullopt}}, std::nullopt}},
      {R"({"spaces":[],"spaces":[]})", std::nullopt},
      {R"([{"project_key":"a","project_key":"b"}])", std::nullopt},
      {R"({"current":3})", std::nullopt},
      {"[] x", std::nullopt},
      {"\"text\"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = project_list_file_parse(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// A credentials file under a temporary PAVIX_HOME, as the sign-in leaves it.
struct Credentials {
  testing::TempDir dir;
  std::filesystem::path path() const { return dir / ".credentials.json"; }
  void set(const std::string& token) const {
    testing::write_file(path(), nlohmann::json{{"pavixAiOauth", {{"accessToken", token}}}}.dump());
  }
  std::optional<std::string> read() const {
    // Parsing with exceptions off turns malformed text into a discarded value, which is no object
    // and so reads as no token.
    auto doc = nlohmann::json::parse(testing::read_file(path()), nullptr, false);
    if (!doc.is_object() || !doc.contains("pavixAiOauth")) return std::nullopt;
    // A missing accessToken gives an empty string, not nullopt; only a missing section or an
    // unreadable document counts as absent.
    return doc["pavixAiOauth"].value("accessToken", "");
  }
};

// Both threads hold the same rejected token. One makes the host call, during which the host writes
// "fresh"; the other waits on the refresher's lock, then finds a token that differs from "stale"
// and succeeds without a call of its own.
TEST(RouterRefresh, ConcurrentRefreshesMakeOneHostCall) {
  Credentials creds;
  creds.set("stale");
  testing::TempDir dir;
  testing::FakeHost host(::tevra::testing::fake_host_bin(), dir.path(),
                         {{"tools",
                           {{"router_credential_refresh",
                             {{"delay_ms", 200},
                              {"write_token", {{"path", creds.path().string()}, {"token", "fresh"}}},
                              {"payload", {{"ok", true}, {"refreshed", true}}}}}}}});
  RouterRefresher refresher(
      host.command(), [&] { return creds.read(); }, kLimits);
  // Each flag is written by one thread and read only after both joins, so no lock is needed.
  bool a = false;
  bool b = false;
  std::thread first([&] { a = refresher.refresh_router_credential("stale"); });
  std::thread second([&] { b = refresher.refresh_router_credential("stale"); });
  first.join();
  second.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(host.tools_called(), std::vector<std::string>{"router_credential_refresh"});
}

// An answer that is ok but lacks "refreshed", with the token still "stale", is a plain false and
// logs no failure. A host that exits after reading the request is a failed call: also false, but
// logged.
TEST(RouterRefresh, UnchangedTokenAndFailedCall) {
  Credentials creds;
  creds.set("stale");
  testing::TempDir dir;
  testing::FakeHost host(::tevra::testing::fake_host_bin(), dir.path(),
                         {{"tools", {{"router_credential_refresh", {{"payload", {{"ok", true}}}}}}}});
  RouterRefresher refresher(
      host.command(), [&] { return creds.read(); }, kLimits);
  std::string logged = testing::logged_during([&] { EXPECT_FALSE(refresher.refresh_router_credential("stale")); });
  EXPECT_EQ(logged.find("Router AK host refresh failed"), std::string::npos) << logged;

  // The same refresher is used again, so an earlier unsuccessful refresh must not stop it from
  // calling the host anew.
  host.set_script({{"tools", {{"router_credential_refresh", {{"exit_after_read", true}}}}}});
  logged = testing::logged_during([&] { EXPECT_FALSE(refresher.refresh_router_credential("stale")); });
  EXPECT_NE(logged.find("Router AK host refresh failed"), std::string::npos) << logged;
  // Neither the answered call nor the broken one may leave a host process behind.
  for (pid_t pid : host.pids()) EXPECT_TRUE(testing::wait_process_gone(pid));
}

}  // namespace
}  // namespace tevra::host
