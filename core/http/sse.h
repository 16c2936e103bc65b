// Server-sent events: turns the bytes of an event-stream body into events. The model clients
// read their answers through it, and so does the MCP streamable-HTTP transport. Comment lines (": ...") carry
// no event but still show the peer is alive; they are counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::http {

struct SseEvent {
  std::string event = "message";  // the "event:" field, "message" when the event names none
  std::string data;               // the "data:" lines joined with "\n"
  std::string id;
  bool operator==(const SseEvent&) const = default;
};

class SseDecoder {
 public:
  // Decodes `bytes` (any split of the stream) and appends every completed event to `out`.
  // Fails when a line is not valid UTF-8; the decoder stays usable for the next line.
  std::expected<void, std::string> feed(std::string_view bytes, std::vector<SseEvent>& out);
  // At the end of the body: an event whose closing blank line never came is still delivered
  // when it has data.
  void finish(std::vector<SseEvent>& out);

  std::size_t comments() const { return comments_; }
  // The bytes of the event still being gathered: its unfinished line and its data so far. A
  // reader that bounds what one event may hold looks here after each feed.
  std::size_t pending_bytes() const { return partial_.size() + current_.data.size(); }
  // The stream's last event id: the latest "id:" field seen, kept across events (a resumed
  // stream starts after it). Empty until the stream names one.
  const std::string& last_event_id() const { return last_event_id_; }
  // The reconnection time the stream asked for with "retry:", in milliseconds; none until then.
  std::optional<std::uint64_t> retry_ms() const { return retry_ms_; }

 private:
  std::expected<void, std::string> line(std::string_view text, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);

  std::string partial_;  // an unfinished line
  bool after_cr_ = false;
  SseEvent current_;
  bool has_data_ = false;
  std::size_t comments_ = 0;
  std::string last_event_id_;
  std::optional<std::uint64_t> retry_ms_;
};

}  // namespace tevra::http
