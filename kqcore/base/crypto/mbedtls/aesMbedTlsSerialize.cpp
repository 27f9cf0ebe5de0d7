#include "kqcore/base/crypto/mbedtls/aesMbedTlsSerialize.h"

#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace crypto {

namespace {

constexpr int kBufWords = int(sizeof(mbedtls_aes_context::buf) / sizeof(uint32_t));

}  // namespace

void aesSerialize(rdr::OutStream& os, const mbedtls_aes_context* ctx) {
  // A context that was never keyed has no round-key pointer yet.
  int rk_offset = ctx->rk ? int(ctx->rk - ctx->buf) : 0;
  PLAT_ASSERT(rk_offset >= 0 && rk_offset < (int)sizeof(ctx->buf));
  os.writeU32(uint32_t(ctx->nr));
  os.writeU16(uint16_t(rk_offset));
  os.writeBytes(ctx->buf, int(sizeof(ctx->buf)));
}

void aesUnserialize(rdr::InStream& is, mbedtls_aes_context* ctx) {
  uint32_t rounds = is.readU32();
  int rk_offset = is.readU16();
  // The cipher runs `rounds` rounds over rounds + 1 round keys from the
  // offset on: all of them must lie inside the key buffer. A schedule
  // without rounds was never keyed and cannot protect anything. One check
  // covers every offset, so each bad one gets the same clear error.
  if (rounds != 10 && rounds != 12 && rounds != 14)
    throw plat::Exception("AES key schedule: bad number of rounds");
  if (rk_offset + 4 * (int(rounds) + 1) > kBufWords)
    throw plat::Exception("AES key schedule: round keys exceed the key buffer");
  uint32_t buf[kBufWords];
  const uint8_t* p = is.readBytes(buf, int(sizeof(buf)));
  if (p != reinterpret_cast<const uint8_t*>(buf)) std::memcpy(buf, p, sizeof(buf));

  ctx->nr = int(rounds);
  std::memcpy(ctx->buf, buf, sizeof(buf));
  ctx->rk = ctx->buf + rk_offset;
  plat::secureZero(buf, sizeof(buf));

  // The AES code sets itself up (tables, instruction-set detection) on its
  // first keying; make sure that has happened in this process.
  mbedtls_aes_context scratch;
  mbedtls_aes_init(&scratch);
  const unsigned char zeroKey[16] = {};
  mbedtls_aes_setkey_enc(&scratch, zeroKey, 128);
  mbedtls_aes_free(&scratch);
}

}  // namespace crypto
