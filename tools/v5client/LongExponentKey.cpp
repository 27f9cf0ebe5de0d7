#include "tools/v5client/LongExponentKey.h"

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace v5client {

std::shared_ptr<crypto::RsaPrivateKey> longExponentKey(int bits, int exponentBits) {
  const int w = (bits + 7) / 8, h = ((bits + 1) / 2 + 7) / 8;
  // 2^topBit + 1 in `width` big-endian bytes.
  auto number = [](rdr::MemOutStream& out, int width, int topBit) {
    std::vector<uint8_t> n(size_t(width), 0);
    n[size_t(width - 1 - topBit / 8)] |= uint8_t(1 << (topBit % 8));
    n[size_t(width - 1)] |= 1;
    out.writeBytes(n.data(), width);
  };
  // The private wire form: N, E at full width, D, then P, Q, DP, DQ, QP.
  rdr::MemOutStream out;
  out.writeU32(uint32_t(bits));
  number(out, w, bits - 1);
  number(out, w, exponentBits - 1);
  number(out, w, 0);
  for (int i = 0; i < 5; i++) number(out, h, 0);
  auto key = std::make_shared<crypto::RsaPrivateKey>();
  rdr::MemInStream in(out.data(), int(out.length()));
  if (!key->read(in)) throw plat::Exception("longExponentKey: incomplete key");
  return key;
}

}  // namespace v5client
