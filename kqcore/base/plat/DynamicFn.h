// Functions of optional system libraries, bound on first use.
//
// The library list names candidate libraries separated by ",":
//   "pam[0,1]"   tries libpam.so.0, then libpam.so.1 (never libpam.so)
//   "pam"        tries libpam.so
//   "/opt/x.so"  (any text with "/") is opened by that path
// The symbol list names alternatives of one function ("a_v2,a"): the first
// candidate library exporting any of them wins, and the first listed name it
// exports is bound. With plainNames every item goes to dlopen unchanged.
//
// Each use keeps its DynamicFn in a function-local static, so concurrent first
// uses construct it once; the address never changes afterwards:
//   static plat::DynamicFn fn("pam[0,1],pam", "pam_strerror");
//   if (!fn) throw plat::DynamicFnLoadFailed("pam[0,1],pam", "pam_strerror");
//   auto strerr = fn.as<const char* (*)(void*, int)>();
//
// Searches are logged at verbose level on the source "DynamicFn" and are
// serialised by one process-wide recursive mutex.
#pragma once

#include "kqcore/base/plat/DynamicLibrary.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/NonCopyable.h"

namespace plat {

class DynamicFn : private NonCopyable {
 public:
  // Never throws for a missing library or function: the address stays null.
  DynamicFn(const char* libs, const char* symbols, bool plainNames = false);
  // Closes the library handle.
  ~DynamicFn() = default;

  void* address() const noexcept { return fn_; }
  explicit operator bool() const noexcept { return fn_ != nullptr; }
  // The address as a function pointer of the real signature.
  template <typename F>
  F as() const noexcept {
    return reinterpret_cast<F>(fn_);
  }
  // The library that supplied the function (closed when unbound).
  const DynamicLibrary& library() const noexcept { return lib_; }

 private:
  bool tryLoad(const char* file, const char* symbols);

  void* fn_ = nullptr;
  DynamicLibrary lib_;
};

// "Function %s not found in %s library" (function, library list), type
// "DynamicFnLoadFailed". Thrown by users of an unbound DynamicFn.
class DynamicFnLoadFailed : public Exception {
 public:
  DynamicFnLoadFailed(const char* libs, const char* function);
};

}  // namespace plat
