/*
 * Cuts an event stream into lines and gathers their fields into events. feed() ends a line at
 * "\n", "\r" or "\r\n" and keeps an unfinished tail in partial_ for the next call; line() applies
 * one field to current_, and a blank line makes dispatch() hand the event out if it has data.
 * finish() is for the end of the body and flushes what is left.
 */
#include "core/http/sse.h"

#include <charconv>

#include "core/base/utf8.h"

namespace tevra::http {

std::expected<void, std::string> SseDecoder::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  std::expected<void, std::string> result;
  std::size_t pos = 0;
  // The "\r" that ended the previous chunk already closed its line, so a leading "\n" is the
  // second half of that line end and not a blank line.
  if (after_cr_ && !bytes.empty() && bytes.front() == '\n') pos = 1;
  after_cr_ = false;
  while (pos < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      partial_.append(bytes.substr(pos));
      break;
    }
    std::string_view text = bytes.substr(pos, end - pos);
    // Declared outside the block below because `text` may point into it until line() returns. With
    // "da" kept from before and "ta: x" arriving, it holds "data: x".
    std::string joined;
    if (!partial_.empty()) {
      joined = std::move(partial_);
      partial_.clear();
      joined.append(text);
      text = joined;
    }
    // Only the first error is kept, and the loop goes on so that the remaining lines are still
    // decoded.
    if (auto r = line(text, out); !r && result) result = std::move(r);
    pos = end + 1;
    if (bytes[end] == '\r') {
      if (pos < bytes.size()) {
        if (bytes[pos] == '\n') ++pos;
      } else {
        after_cr_ = true;
      }
    }
  }
  return result;
}

void SseDecoder::finish(std::vector<SseEvent>& out) {
  if (!partial_.empty()) {
    std::string rest = std::move(partial_);
    partial_.clear();
    (void)line(rest, out);
  }
  if (has_data_) dispatch(out);
  current_ = SseEvent{};
  has_data_ = false;
}

std::expected<void, std::string> SseDecoder::line(std::string_view text, std::vector<SseEvent>& out) {
  if (text.empty()) {
    if (has_data_) dispatch(out);
    current_ = SseEvent{};
    has_data_ = false;
    return {};
  }
  if (!base::utf8_is_valid(text)) return std::unexpected(std::string("invalid UTF-8 in event stream line"));
  if (text.front() == ':') {
    ++comments_;
    return {};
  }
  std::string_view name = text;
  std::string_view value;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    // Tests the flag and not whether the text is empty: two bare "data" lines must give "\n".
    if (has_data_) current_.data.push_back('\n');
    current_.data.append(value);
    has_data_ = true;
  } else if (name == "event") {
    current_.event = value.empty() ? "message" : std::string(value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) {
      current_.id = std::string(value);
      last_event_id_ = current_.id;
    }
  } else if (name == "retry") {
    // Only ASCII digits count; anything else leaves the time as it was.
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (!value.empty() && ec == std::errc() && end == value.data() + value.size() && value.front() != '-' &&
        value.front() != '+') {
      retry_ms_ = ms;
    }
  }
  // Unknown fields are ignored.
  return {};
}

void SseDecoder::dispatch(std::vector<SseEvent>& out) {
  out.push_back(std::move(current_));
  current_ = SseEvent{};
  has_data_ = false;
}

}  // namespace tevra::http
