// Small helpers for libraries opened at run time with dlopen (libcurl, libarchive): a short run
// that never needs them then never maps them.
#pragma once

#include <dlfcn.h>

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

}  // namespace tevra::base
