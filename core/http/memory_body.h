// A body that is already in memory, handed out in the given pieces: what decoder tests and the
// benchmarks feed the stream decoders with instead of a live transfer.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http/http_client.h"

namespace tevra::http {

class MemoryBody final : public BodySource {
 public:
  // `pieces` in order, then the clean end, or `failure` as a transport error when given.
  explicit MemoryBody(std::vector<std::string> pieces, std::optional<std::string> failure = std::nullopt)
      : pieces_(pieces.begin(), pieces.end()), failure_(std::move(failure)) {}
  // `body` cut into pieces of `piece_size` bytes.
  static MemoryBody split(const std::string& body, std::size_t piece_size) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < body.size(); i += piece_size) pieces.push_back(body.substr(i, piece_size));
    return MemoryBody(std::move(pieces));
  }

  std::expected<std::string, BodyEnd> next_chunk(const async::Deadline*, const async::CancelToken* cancel) override {
    if (cancel && cancel->is_cancelled()) return std::unexpected(BodyEnd{BodyEnd::Kind::kCancelled, {}});
    if (!pieces_.empty()) {
      std::string p = std::move(pieces_.front());
      pieces_.pop_front();
      return p;
    }
    if (failure_) return std::unexpected(BodyEnd{BodyEnd::Kind::kError, *failure_});
    return std::unexpected(BodyEnd{BodyEnd::Kind::kEnd, {}});
  }

 private:
  std::deque<std::string> pieces_;
  std::optional<std::string> failure_;
};

}  // namespace tevra::http
