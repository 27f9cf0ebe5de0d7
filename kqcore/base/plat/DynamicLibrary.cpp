/*
 * Holds at most one dlopen handle: opening first closes the held library, closing twice is
 * harmless, and lookups without a library or name give null.
 */
#include "kqcore/base/plat/DynamicLibrary.h"

#include <dlfcn.h>

namespace plat {

DynamicLibrary::~DynamicLibrary() {
  close();
}

bool DynamicLibrary::open(const char* path) {
  close();
  if (!path) return false;
  handle_ = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
  return handle_ != nullptr;
}

void DynamicLibrary::close() noexcept {
  if (!handle_) return;
  dlclose(handle_);
  handle_ = nullptr;
}

void* DynamicLibrary::getSymbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}

}  // namespace plat
