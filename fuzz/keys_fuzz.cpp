// Key wire forms: RSA public and private keys, EC public values and private
// scalars of every curve. A key that reads must write out again.
#include "fuzz/FuzzInput.h"
#include "kqcore/base/crypto/EcKey.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int which = data[0] % 9;
  rdr::MemInStream in(data + 1, int(size - 1));
  rdr::MemOutStream out;
  fuzz::refusalIsFine([&] {
    if (which < 2) {
      crypto::RsaKey key;
      if (key.read(in, which == 1)) {
        key.description();
        key.write(out, which == 1);
      }
    } else if (which == 2) {
      crypto::RsaPrivateKey key;
      if (key.read(in)) {
        key.check();
        key.write(out);
      }
    } else {
      int curve = (which - 3) % 6;
      crypto::EcKey key(curve);
      plat::MBuf<unsigned char> raw;
      if (data[0] & 0x80) {
        if (key.readPrivateKey(in)) key.writePrivateKey(out);
      } else if (key.readPublicKey(in, &raw)) {
        key.writePublicKey(out);
      }
    }
  });
  return 0;
}
