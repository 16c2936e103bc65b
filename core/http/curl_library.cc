#include "core/http/curl_library.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/async/join_thread.h"
#include "core/async/parked_threads.h"
#include "core/base/shared_library.h"

namespace tevra::http {
namespace {

std::expected<CurlLibrary, std::string> open_library(const std::string& name) {
  const std::string what = "cannot use the HTTP library " + name + ": ";
  auto lib = base::open_shared_library<CurlLibrary>(
      name, what,
      [](base::SymbolBinder& bind, CurlLibrary& lib) {
        bind(lib.global_init, "curl_global_init");
        bind(lib.share_init, "curl_share_init");
        bind(lib.share_setopt, "curl_share_setopt");
        bind(lib.share_cleanup, "curl_share_cleanup");
        bind(lib.easy_init, "curl_easy_init");
        bind(lib.easy_setopt, "curl_easy_setopt");
        bind(lib.easy_getinfo, "curl_easy_getinfo");
        bind(lib.easy_cleanup, "curl_easy_cleanup");
        bind(lib.easy_strerror, "curl_easy_strerror");
        bind(lib.slist_append, "curl_slist_append");
        bind(lib.slist_free_all, "curl_slist_free_all");
        bind(lib.multi_init, "curl_multi_init");
        bind(lib.multi_add_handle, "curl_multi_add_handle");
        bind(lib.multi_remove_handle, "curl_multi_remove_handle");
        bind(lib.multi_perform, "curl_multi_perform");
        bind(lib.multi_info_read, "curl_multi_info_read");
        bind(lib.multi_poll, "curl_multi_poll");
        bind(lib.multi_wakeup, "curl_multi_wakeup");
        bind(lib.multi_cleanup, "curl_multi_cleanup");
        bind(lib.ssl_ctx_get_cert_store, "SSL_CTX_get_cert_store");
        bind(lib.bio_new_mem_buf, "BIO_new_mem_buf");
        bind(lib.bio_free, "BIO_free");
        bind(lib.pem_read_bio_x509, "PEM_read_bio_X509");
        bind(lib.x509_store_add_cert, "X509_STORE_add_cert");
        bind(lib.x509_free, "X509_free");
        bind(lib.err_clear_error, "ERR_clear_error");
      },
      base::Binding::kLazy);  // its ~30 dependencies bound on use: the load is on the first request's road
  if (!lib) return lib;
  if (const CURLcode code = lib->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return std::unexpected(what + "initialisation failed (" + lib->easy_strerror(code) + ")");
  }
  // Kept open until exit: transfers may still be finishing on their threads while the process ends.
  return lib;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library(const std::string& name) {
  // The default name is the only one outside the tests.
  static auto* const opened = new base::OpenedLibraries<CurlLibrary>(&open_library);
  return opened->get(name);
}

namespace {

// The threads parked by a load nobody prepared (see parked_threads.h): the headless run's signal
// watcher (and with --sse its two readers of the host's input), the agent's thread and the turn's
// cancellation bridge.
constexpr std::size_t kRoadThreads = 5;

// The loading thread and what it was told. Never destroyed: the thread is joined by
// finish_curl_preload().
struct Loader {
  enum class Go { kWait, kLoad, kSkip };
  std::mutex mu;  // guards go and thread; never held while the thread is joined
  std::condition_variable cv;
  Go go = Go::kWait;
  async::JoinThread* thread = nullptr;
};

Loader& loader() {
  static auto* const l = new Loader();
  return *l;
}

// False when the thread was told already.
bool tell_loader(Loader::Go go) {
  Loader& l = loader();
  {
    std::lock_guard lock(l.mu);
    if (l.go != Loader::Go::kWait) return false;
    l.go = go;
  }
  l.cv.notify_all();
  return true;
}

}  // namespace

void prepare_curl_preload(std::size_t road_threads) {
  Loader& l = loader();
  std::lock_guard lock(l.mu);
  if (l.thread != nullptr) return;
  // Parked here, before the loading thread exists: parked by that thread, each start would come
  // before the load on the request's road.
  async::park_threads(road_threads);
  l.thread = new async::JoinThread("http-lib-load", [] {
    Loader& l = loader();
    {
      std::unique_lock lock(l.mu);
      l.cv.wait(lock, [&] { return l.go != Loader::Go::kWait; });
      if (l.go == Loader::Go::kSkip) return;
    }
    (void)curl_library();
  });
}

void preload_curl_library() {
  prepare_curl_preload(kRoadThreads);
  // The kernel tends to queue a new thread on its creator's processor until the creator's time
  // slice ends (a millisecond or two); giving the processor up once lets the load begin now.
  // What this thread does next is not on the request's road: the request is ready long before
  // the library.
  if (tell_loader(Loader::Go::kLoad)) std::this_thread::yield();
}

void finish_curl_preload() {
  tell_loader(Loader::Go::kSkip);
  async::JoinThread* thread = nullptr;
  {
    std::lock_guard lock(loader().mu);
    thread = loader().thread;
  }
  if (thread != nullptr) thread->join();
}

}  // namespace tevra::http
