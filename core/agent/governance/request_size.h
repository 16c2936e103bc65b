// The admission estimate of a governed request from cached per-message sizes. The layout runs
// for every request and again at each degrade level, with most messages unchanged between
// runs; caching each message's serialised size keeps the estimate cheap while giving exactly
// the byte count of the plain estimate (prompt::request_admission_tokens).
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/provider/model_provider.h"

namespace tevra::agent::governance {

class MessageSizeCache {
 public:
  // The compact JSON size in bytes of the message as the admission estimate writes it.
  std::uint64_t message_bytes(const provider::Message& m);
  std::size_t size() const { return sizes_.size(); }
  void clear() { sizes_.clear(); }

 private:
  struct Key {
    std::uint64_t hash = 0;
    std::uint64_t length = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return static_cast<std::size_t>(k.hash ^ (k.length * 0x9E3779B97F4A7C15ull));
    }
  };
  static constexpr std::size_t kMaxEntries = 1 << 16;
  std::unordered_map<Key, std::uint64_t, KeyHash> sizes_;
};

// Equal to prompt::request_admission_tokens(request), message sizes taken from the cache.
std::uint64_t cached_request_admission_tokens(const provider::ProviderRequest& request, MessageSizeCache& cache);

}  // namespace tevra::agent::governance
