// A client library with only a few of the functions, for the tests of a
// library that lacks the cookie loader.
#include <cstdlib>

extern "C" {

__attribute__((visibility("default"))) const char* pa_get_library_version() {
  return "0.0-kqfake";
}

__attribute__((visibility("default"))) const char* pa_strerror(int) {
  return "fake error";
}

// Reached only by a caller that went on without the cookie loader.
__attribute__((visibility("default"))) void* pa_context_new_with_proplist(void*, const char*,
                                                                          void*) {
  abort();
}
}
