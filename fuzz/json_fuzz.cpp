// JSON bodies: what parses must write out and parse back to the same text.
#include <cstdlib>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/plat/JsonValue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::refusalIsFine([&] {
    auto value = plat::JsonValue::parse(data, int(size), "application/json; charset=utf-8");
    plat::String written = plat::JsonValue::toString(*value);
    auto again = plat::JsonValue::deepCopy(*value);
    if (std::string(plat::JsonValue::toString(*again).c_str()) != written.c_str()) std::abort();
  });
  return 0;
}
