#include "core/base/version.h"

#include <atomic>
#include <mutex>
#include <string>

namespace tevra::base {
namespace {
std::once_flag g_once;
std::string* g_version = nullptr;  // set once, never freed: read from any thread until exit
std::atomic<bool> g_set{false};
}  // namespace

void set_product_version(std::string_view version) {
  std::call_once(g_once, [&] {
    g_version = new std::string(version);
    g_set.store(true, std::memory_order_release);
  });
}

std::string_view product_version_string() {
  if (g_set.load(std::memory_order_acquire)) return *g_version;
  return kProductVersionShort;
}

}  // namespace tevra::base
