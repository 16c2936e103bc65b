// A search's bounds hold inside one file through the real executable: the result cap ends a
// content search within a file of matching lines, and the deadline (set small here, with a file
// far too long to scan within it) ends each search tool's scan inside the file, naming the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "tests/e2e/front_end_runs.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::search_bounds {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class SearchBounds : public BinaryFixture {
 protected:
  void SetUp() override {
    BinaryFixture::SetUp();
    write_config(
        "always_on = [\"grep\", \"search_and_read\"]\n\n[repo_search.walk]\ndeadline_ms = 400\n\n"
        "[repo_search.grep]\nmax_results = 3\n");
  }

  // The tool result the model was sent for the run's one call.
  std::string result_of(const std::string& tool, const json& input) {
    script(json::array({fake_model::tool_call_answer("c1", tool, input), json{{"text", "done"}, {"repeat", true}}}));
    const std::size_t before = server_.requests().size();
    const runs::Ended r = runs::run_plain(runs::RunPlace{home_, work_, {}, {}, 60s},
                                          {"-p", "search it", "--no-self-check"});
    EXPECT_TRUE(r.in_time) << runs::shown(r);
    EXPECT_EQ(r.code, 0) << runs::shown(r);
    const auto requests = server_.requests();
    if (requests.size() < before + 2) return "no request after the call: " + runs::shown(r);
    for (const auto& m : requests[before + 1]["body"]["messages"]) {
      if (m.value("role", "") == "tool") return m["content"].is_string() ? m["content"].get<std::string>() : m.dump();
    }
    return "no tool result";
  }
};

TEST_F(SearchBounds, TheCapAndTheDeadlineHoldInsideOneFile) {
  std::string lines;
  for (int i = 0; i < 500000; ++i) lines += "match " + std::to_string(i) + "\n";
  testing::write_file(work_ / "lines.txt", lines);
  EXPECT_EQ(result_of("grep", {{"pattern", "match"}, {"path", "lines.txt"}, {"output_mode", "content"}}),
            "lines.txt:1: match 0\nlines.txt:2: match 1\nlines.txt:3: match 2\nlines.txt:4: match 3\n... [truncated "
            "by repo_search_guard: matching collection limit reached; narrow path or pattern to continue]");

  // 16 GiB of one line without an end, taking no space: far more than 400 ms of reading.
  const fs::path huge = work_ / "huge" / "data.bin";
  testing::write_file(huge, "no NUL in the first block\n" + std::string(2000, 'a'));
  ASSERT_EQ(::truncate(huge.c_str(), off_t{16} << 30), 0);
  const std::string inside = "search scope too large \u2014 ran longer than 1s inside `" + huge.string() +
                             "` before finishing. The file is too big to scan exhaustively.";
  struct Case {
    std::string tool;
    json input;
  };
  const std::vector<Case> cases = {
      {"grep", {{"pattern", "needle"}, {"path", "huge"}, {"output_mode", "content"}}},
      {"grep", {{"pattern", "needle"}, {"path", "huge"}, {"output_mode", "count"}}},
      {"grep", {{"pattern", "needle"}, {"path", "huge/data.bin"}}},
      {"search_and_read", {{"pattern", "needle"}, {"path", "huge"}}},
  };
  for (const auto& c : cases) {
    const std::string got = result_of(c.tool, c.input);
    EXPECT_NE(got.find(c.tool + ": " + inside), std::string::npos) << c.input.dump() << "\n" << got;
    EXPECT_EQ(got.find("directory tree"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace tevra::cli::search_bounds
