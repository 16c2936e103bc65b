// Small helpers for libraries opened at run time with dlopen (libcurl, libarchive, libqrencode): a
// short run that never needs them then never maps them.
#pragma once

#include <dlfcn.h>

#include <expected>
#include <map>
#include <mutex>
#include <string>

namespace tevra::base {

// Looks `symbol` up in the opened library `handle` (and the libraries it needs) and stores it in
// `slot` with the slot's own function type. False when there is no such symbol.
template <class Fn>
bool bind_symbol(void* handle, Fn*& slot, const char* symbol) {
  void* found = ::dlsym(handle, symbol);
  if (found == nullptr) return false;
  slot = reinterpret_cast<Fn*>(found);
  return true;
}

// Binds entry points one after another, keeping the names the library lacks, so that a library
// too old for one of them can be refused as a whole with every missing name.
class SymbolBinder {
 public:
  explicit SymbolBinder(void* handle) : handle_(handle) {}
  template <class Fn>
  void operator()(Fn*& slot, const char* symbol) {
    if (bind_symbol(handle_, slot, symbol)) return;
    if (!missing_.empty()) missing_ += ", ";
    missing_ += symbol;
  }
  // The names not found, comma-separated; empty when every one was.
  const std::string& missing() const { return missing_; }

 private:
  void* handle_;
  std::string missing_;
};

// What the last failed dlopen or dlsym said.
inline std::string last_dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

// How the calls between an opened library and the libraries it brings are bound. kNow binds them
// all during the load, so a missing symbol anywhere fails the open with the loader's message.
// kLazy binds each on its first call: a shorter load (which holds the loader's lock, so threads
// started meanwhile wait), but a symbol missing deep in the library's dependencies ends the
// process at that first call. The entry points themselves are looked up at the open either way.
enum class Binding { kNow, kLazy };

// Opens the library `name` and fills a `Library` of entry points through `bind_all(binder, lib)`.
// The error begins with `what` (say "cannot use the HTTP library libcurl.so.4: ") and says why:
// the loader's message, or every entry point the library lacks. An opened library stays open
// until exit.
template <class Library, class BindAll>
std::expected<Library, std::string> open_shared_library(const std::string& name, const std::string& what,
                                                        BindAll bind_all, Binding binding = Binding::kNow) {
  void* handle = ::dlopen(name.c_str(), (binding == Binding::kLazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
  if (handle == nullptr) {
    // The loader's message starts with the name `what` already gives.
    std::string why = last_dl_error();
    if (why.starts_with(name + ": ")) why.erase(0, name.size() + 2);
    return std::unexpected(what + why);
  }
  Library lib;
  SymbolBinder bind(handle);
  bind_all(bind, lib);
  if (!bind.missing().empty()) {
    ::dlclose(handle);
    return std::unexpected(what + "missing " + bind.missing());
  }
  return lib;
}

// Each library opened once per name and process, with the outcome kept: the library's entry
// points or why it cannot be used. Meant to be created once and never destroyed (a load may still
// run on another thread while the static destructors do).
template <class Library>
class OpenedLibraries {
 public:
  using Opener = std::expected<Library, std::string> (*)(const std::string& name);
  explicit OpenedLibraries(Opener open) : open_(open) {}

  std::expected<const Library*, std::string> get(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = opened_.find(name);
    if (it == opened_.end()) it = opened_.emplace(name, open_(name)).first;
    if (!it->second) return std::unexpected(it->second.error());
    return &*it->second;
  }

 private:
  Opener open_;
  std::mutex mu_;
  std::map<std::string, std::expected<Library, std::string>> opened_;
};

}  // namespace tevra::base
