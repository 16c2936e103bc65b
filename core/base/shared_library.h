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

// What the last failed dlopen or dlsym said.
inline std::string last_dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace tevra::base
