// One function of a library the program never links, bound on its first
// call through the library list `Libs` gives (see DynamicFn). Once bound, the
// library stays mapped until the process ends: such libraries keep
// per-thread state for good, and unmapping them at exit would leave that
// state unnamed to the leak checker of the sanitised builds.
//
//   inline const char* fooLibs() { return "foo[1],foo"; }
//   KQ_LIBRARY_FN(fooLibs, foo_open, foo*, const char*)
//   ... foo_open()("x") ... or has_foo_open()
#pragma once

#include "kqcore/base/plat/DynamicFn.h"

namespace plat {

// Keeps the library that supplied `fn` mapped for the rest of the process.
void keepLibraryMapped(const DynamicFn& fn);

template <const char* (*Libs)(), const char* const* Name>
const DynamicFn& libraryBinding() {
  static DynamicFn fn(Libs(), *Name);
  static bool kept = (keepLibraryMapped(fn), true);
  (void)kept;
  return fn;
}

// The function as type F, or DynamicFnLoadFailed.
template <typename F, const char* (*Libs)(), const char* const* Name>
F needLibraryFn() {
  const DynamicFn& fn = libraryBinding<Libs, Name>();
  if (!fn) throw DynamicFnLoadFailed(Libs(), *Name);
  return fn.as<F>();
}

}  // namespace plat

// Declares `name()`, the bound function (throwing when absent), and
// `has_name()`, in the current namespace.
#define KQ_LIBRARY_FN(libs, name, ret, ...)                         \
  inline constexpr const char* name##Name = #name;                  \
  using name##Type = ret (*)(__VA_ARGS__);                          \
  inline name##Type name() {                                        \
    return ::plat::needLibraryFn<name##Type, &libs, &name##Name>(); \
  }                                                                 \
  inline bool has_##name() {                                        \
    return bool(::plat::libraryBinding<&libs, &name##Name>());      \
  }
