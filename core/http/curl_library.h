// libcurl, opened on first use. Commands that make no HTTP request (a --version, a config edit, a
// session list, an MCP stdio session) then never map libcurl and the thirty-odd libraries it
// brings, which is most of a short run's start.
#pragma once

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <expected>
#include <string>

namespace tevra::http {

// The library name a normal run opens.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// The entry points the client uses, resolved from the opened library.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  // The OpenSSL calls that add a trusted authority, found through libcurl's own TLS library, so
  // that they talk to the library libcurl uses and the program links no OpenSSL.
  decltype(&::SSL_CTX_get_cert_store) ssl_ctx_get_cert_store = nullptr;
  decltype(&::BIO_new_mem_buf) bio_new_mem_buf = nullptr;
  decltype(&::BIO_free) bio_free = nullptr;
  decltype(&::PEM_read_bio_X509) pem_read_bio_x509 = nullptr;
  decltype(&::X509_STORE_add_cert) x509_store_add_cert = nullptr;
  decltype(&::X509_free) x509_free = nullptr;
  decltype(&::ERR_clear_error) err_clear_error = nullptr;
};

// The library `name`, opened and initialised once per process and kept until exit. The error
// names the library and says why it could not be used.
std::expected<const CurlLibrary*, std::string> curl_library(const std::string& name = kCurlLibraryName);

// Starts the thread that will open the default library, before the process's environment is
// final: first parks `road_threads` threads (parked_threads.h), on the caller's thread, for those
// the run starts while the load holds the dynamic loader's lock; the new thread then waits for
// preload_curl_library() to open the library. Does nothing when such a thread was already started.
void prepare_curl_preload(std::size_t road_threads);
// Opens the default library on a thread of its own (the one prepare_curl_preload() started, else
// a new one, after parking five threads), so that a run which will soon make a request pays for
// the loading beside its other start-up work. A later curl_library() waits for it.
void preload_curl_library();
// Waits for a load that preload_curl_library() started; a prepared thread that was never told to
// load ends without loading. A run calls it before it returns from main: the exit handlers of the
// libraries already loaded (OpenSSL's clean-up among them) must not run under a load still
// initialising them.
void finish_curl_preload();

}  // namespace tevra::http
