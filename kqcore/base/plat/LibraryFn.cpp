#include "kqcore/base/plat/LibraryFn.h"

#include <dlfcn.h>

namespace plat {

void keepLibraryMapped(const DynamicFn& fn) {
  Dl_info info{};
  if (!fn || !dladdr(fn.address(), &info) || !info.dli_fname) return;
  // A reference of its own that is never dropped.
  dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace plat
