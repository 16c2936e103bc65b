// Helpers for this folder's tests: a self-removing temporary folder, file helpers and a log
// capture that collects warnings for assertions.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/session/record.h"
#include "tests/support/testing/testing.h"

namespace tevra::session::testing {

using tevra::testing::read_file;
using tevra::testing::TempDir;
using tevra::testing::write_file;

// Builds a log file record by record (and raw lines) for fixtures.
class LogBuilder {
 public:
  LogBuilder& add(const SessionRecord& r) {
    text_ += session_record_serialize_to_vec(r).value();
    text_ += '\n';
    return *this;
  }
  LogBuilder& raw(const std::string& line) {
    text_ += line;
    text_ += '\n';
    return *this;
  }
  const std::string& text() const { return text_; }
  void write(const std::filesystem::path& p) const { write_file(p, text_); }

 private:
  std::string text_;
};

inline base::Instant test_time(int seconds) { return base::Instant{} + std::chrono::seconds(1741939000 + seconds); }

// A user message and an assistant's text, both at test_time(0).
inline SessionRecord user(std::string text, provider::MessageOrigin origin = provider::MessageOrigin::kUserInput,
                          std::vector<AttachmentRef> attachments = {}) {
  return rec::UserMessage{test_time(0), std::move(text), std::move(attachments), origin};
}
inline SessionRecord said(std::string text) { return rec::AssistantText{test_time(0), std::move(text)}; }

}  // namespace tevra::session::testing

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/support/testing/log_capture.h"

namespace tevra::session::testing {

using tevra::testing::count_of;
using tevra::testing::logged_during;

}  // namespace tevra::session::testing
