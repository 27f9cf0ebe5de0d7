// Message catalogues in the PO form and the quoted strings inside them.
#include "fuzz/FuzzInput.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/rdr/MemInStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::refusalIsFine([&] {
    rdr::MemInStream in(data, int(size));
    loc::Localize::instance().parsePo(in, "fuzz.po", "xx");
  });
  std::string text = fuzz::text(data, size);
  fuzz::refusalIsFine([&] {
    plat::DString out;
    loc::parsePoString(text.c_str(), out);
  });
  return 0;
}
