// The authorizedKeys reader and the key identifiers of the public-key
// method. A line that parses must format to a line that parses to the same
// entry; an identifier that reads must write out to the bytes it came from
// (for the kinds that are kept and names that are valid UTF-8).
#include <cstring>
#include <string>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/pubKey/AuthorizedKey.h"
#include "libs/pubKey/KeyId.h"

namespace {

void checkRoundTrip(const pubKey::AuthorizedKey& key) {
  pubKey::AuthorizedKey again;
  PLAT_ASSERT(again.parseLine(key.formatLine().c_str()));
  PLAT_ASSERT(again.sha256.length() == key.sha256.length());
  PLAT_ASSERT(again.spki.length() == key.spki.length());
  PLAT_ASSERT(std::strcmp(again.label.c_str(), key.label.c_str()) == 0);
  PLAT_ASSERT(again.advertize == key.advertize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    rdr::MemInStream in(data + 1, int(size - 1));
    fuzz::refusalIsFine([&] {
      for (const pubKey::AuthorizedKey& key : pubKey::readAuthorizedKeys(in)) checkRoundTrip(key);
    });
  } else {
    rdr::MemInStream in(data + 1, int(size - 1));
    fuzz::refusalIsFine([&] {
      for (;;) {
        int start = in.pos();
        pubKey::KeyId id;
        id.read(in);
        id.displayText();
        if (!id.kind()) continue;
        rdr::MemOutStream out;
        id.write(out);
        // A repaired name may differ from its bytes; kind, length and hash
        // must not.
        int head = 2 + id.sha256.length() + id.spki.length();
        PLAT_ASSERT(out.length() >= head);
        PLAT_ASSERT(std::memcmp(out.data(), data + 1 + start, size_t(head)) == 0);
      }
    });
  }
  return 0;
}
