// Loading a shared library's functions at run time, for the libraries the platform layer
// opens only when a command first needs them (libcurl, libcrypto).
#pragma once

#include <dlfcn.h>

namespace os {

// Sets FN to the function NAME of the loaded library LIB; false when LIB has none.
template <class F>
bool BindFunction(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace os
