// A shared library opened at run time by file name or path. Code that needs
// only a few functions of an optional system library uses DynamicFn instead.
#pragma once

#include "kqcore/base/plat/NonCopyable.h"

namespace plat {

class DynamicLibrary : private NonCopyable {
 public:
  DynamicLibrary() noexcept = default;
  // Closes the library when one is held.
  ~DynamicLibrary();

  // Closes a library already held, then dlopen(RTLD_LAZY | RTLD_GLOBAL); true
  // when a handle was obtained.
  bool open(const char* path);
  // dlclose when a library is held; the handle becomes null.
  void close() noexcept;
  // dlsym on the held handle: the address, or null (also when none is held).
  void* getSymbol(const char* name) const;

  bool isOpen() const noexcept { return handle_ != nullptr; }
  void* handle() const noexcept { return handle_; }

 private:
  void* handle_ = nullptr;
};

}  // namespace plat
