/*
 * Checks AES-EAX at two levels: the cipher core against published vectors and an independent
 * reference, then the framed streams built on it. The reference recomputes each part from library
 * CMAC and single-block AES, so the core is not compared with its own logic. The stream tests seal
 * strings into a memory sink, one flush per message, and compare the frames with the reference or
 * read them back through an input stream fed a few bytes at a time. The later tests tie themselves
 * to the byte layout of the serialised state, so a change to that layout means recomputing their
 * offsets.
 */
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/cmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/crypto/AesEaxStream.h"
#include "kqcore/base/crypto/TestStreams.h"
#include "kqcore/base/crypto/TestUtil_test.h"
#include "kqcore/base/crypto/standalone/AesEax.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"

namespace crypto {
namespace {

using namespace test;

// EAX straight from its definition, on the library's CMAC and AES:
// N = OMAC0(nonce), H = OMAC1(header), C = CTR_N(msg), tag = N ^ H ^ OMAC2(C).
Bytes referenceEax(const Bytes& key, const Bytes& nonce, const Bytes& header, const Bytes& msg) {
  // CMAC takes its cipher as a descriptor that fixes the key size, so the choice follows the key:
  // 16 bytes select AES-128, anything else AES-256.
  const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(
      key.size() == 16 ? MBEDTLS_CIPHER_AES_128_ECB : MBEDTLS_CIPHER_AES_256_ECB);
  // OMAC with tweak t is CMAC over one extra leading block, all zero but for t in its last byte.
  // Empty data therefore still authenticates 16 bytes, and equal nonce, header and ciphertext give
  // different results.
  auto omac = [&](unsigned char t, const Bytes& data) {
    Bytes in(16, 0);
    in[15] = t;
    in.insert(in.end(), data.begin(), data.end());
    Bytes out(16);
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a lambda returning
    // Bytes cannot do.
    EXPECT_EQ(
        0, mbedtls_cipher_cmac(info, key.data(), key.size() * 8, in.data(), in.size(), out.data()));
    return out;
  };
  Bytes n = omac(0, nonce), h = omac(1, header);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, key.data(), unsigned(key.size() * 8));
  Bytes c = msg;
  // The counter starts from the nonce's OMAC, not the nonce itself, which is why a nonce of any
  // length works. It is a copy because n is needed again for the tag.
  Bytes ctr = n;
  for (size_t off = 0; off < c.size(); off += 16) {
    unsigned char ks[16];
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, ctr.data(), ks);
    // The last block may be partial: for 17 bytes the second pass uses one keystream byte and
    // drops the other 15.
    for (size_t i = 0; i < 16 && off + i < c.size(); i++) c[off + i] ^= ks[i];
    // Adds one to the counter as a big-endian number: the carry moves left only while a byte wraps
    // to 0, so ..00 ff becomes ..01 00. The stream's message counter is little-endian and
    // unrelated to this one.
    for (int i = 15; i >= 0; i--)
      if (++ctr[size_t(i)] != 0) break;
  }
  mbedtls_aes_free(&aes);
  // The tag covers the ciphertext, so this must come after the encryption loop and before the tag
  // bytes are appended to c.
  Bytes cm = omac(2, c);
  for (int i = 0; i < 16; i++) c.push_back(n[size_t(i)] ^ h[size_t(i)] ^ cm[size_t(i)]);
  return c;
}

// Ciphertext and tag; with `byteByByte` every input goes in one byte a call.
Bytes coreEax(const Bytes& key, const Bytes& nonce, const Bytes& header, const Bytes& msg,
              bool byteByByte) {
  AesEax eax;
  eax.setKey(key.data(), int(key.size()));
  // The call order matters: key, then nonce, then the whole header, then the message, and the tag
  // last. The message is encrypted in place, so out holds ciphertext when the tag is added.
  eax.startMessage(nonce.data(), nonce.size());
  Bytes out = msg;
  if (byteByByte) {
    for (unsigned char b : header) eax.addHeader(&b, 1);
    for (unsigned char& b : out) eax.encrypt(&b, 1);
  } else {
    eax.addHeader(header.data(), header.size());
    eax.encrypt(out.data(), out.size());
  }
  unsigned char tag[16];
  eax.computeTag(tag, 16);
  out.insert(out.end(), tag, tag + 16);
  return out;
}

// The AES-128 test vectors of the EAX paper.
TEST(AesEax, PaperVectors) {
  // cipher is the ciphertext followed by the 16-byte tag, so the first row, with its empty
  // message, is a tag alone.
  struct Vector {
    const char *msg, *key, *nonce, *header, *cipher;
  } vectors[] = {
      {"", "233952DEE4D5ED5F9B9C6D6FF80FF478", "62EC67F9C3A4A407FCB2A8C49031A8B3",
       "6BFB914FD07EAE6B", "E037830E8389F27B025A2D6527E79D01"},
      {"F7FB", "91945D3F4DCBEE0BF45EF52255F095A4", "BECAF043B0A23D843194BA972C66DEBD",
       "FA3BFD4806EB53FA", "19DD5C4C9331049D0BDAB0277408F67967E5"},
      {"1A47CB4933", "01F74AD64077F2E704C0F60ADA3DD523", "70C3DB4F0D26368400A10ED05D2BFF5E",
       "234A3463C1264AC6", "D851D5BAE03A59F238A23E39199DC9266626C40F80"},
      {"481C9E39B1", "D07CF6CBB7F313BDDE66B727AFD3C5E8", "8408DFFF3C1A2B1292DC199E46B7D617",
       "33CCE2EABFF5A79D", "632A9D131AD4C168A4225D8E1FF755939974A7BEDE"},
      {"40D0C07DA5E4", "35B6D0580005BBC12B0587124557D2C2", "FDB6B06676EEDC5C61D74276E1F8E816",
       "AEB96EAEBE2970E9", "071DFE16C675CB0677E536F73AFE6A14B74EE49844DD"},
      {"4DE3B35C3FC039245BD1FB7D", "BD8E6E11475E60B268784C38C62FEB22",
       "6EAC5C93072D8E8513F750935E46DA1B", "D4482D1CA78DCE0F",
       "835BB4F15D743E350E728414ABB8644FD6CCB86947C5E10590210A4F"},
      {"8B0A79306C9CE7ED99DAE4F87F8DD61636", "7C77D6E813BED5AC98BAA417477A2E7D",
       "1A8C98DCD73D38393B2BF1569DEEFC19", "65D2017990D62528",
       "02083E3979DA014812F59F11D52630DA30137327D10649B0AA6E1C181DB617D7F2"},
      {"1BDA122BCE8A8DBAF1877D962B8592DD2D56", "5FFF20CAFAB119CA2FC73549E20F5B0D",
       "DDE59B97D722156D4D9AFF2BC7559826", "54B9F04E6A09189A",
       "2EC47B2C4954A489AFC7BA4897EDCDAE8CC33B60450599BD02C96382902AEF7F832A"},
      {"6CF36720872B8513F6EAB1A8A44438D5EF11", "A4A4782BCFFD3EC5E7EF6D8C34A56123",
       "B781FCF2F75FA5A8DE97A9CA48E522EC", "899A175897561D7E",
       "0DE18FD0FDD91E7AF19F1D8EE8733938B1E8E7F6D2231618102FDB7FE55FF1991700"},
      {"CA40D7446E545FFAED3BD12A740A659FFBBB3CEAB7", "8395FCF1E95BEBD697BD010BC766AAC3",
       "22E7ADD93CFC6393C57EC0B3C17D6B44", "126735FCC320D25A",
       "CB8920F87A6C75CFF39627B56E3ED197C552D295A7CFC46AFC253B4652B1AF3795B124AB6E"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.cipher);
    Bytes msg = fromHex(v.msg), key = fromHex(v.key), nonce = fromHex(v.nonce),
          header = fromHex(v.header);
    Bytes want = fromHex(v.cipher);
    EXPECT_EQ(coreEax(key, nonce, header, msg, false), want);
    EXPECT_EQ(coreEax(key, nonce, header, msg, true), want);

    AesEax eax;
    eax.setKey(key.data(), int(key.size()));
    Bytes buf = want;
    // Returns 0 when the tag matches. msg.size() splits the vector: a 2-byte message has its tag
    // at offset 2 of the 18 bytes.
    EXPECT_EQ(0, eax.decryptMessage(nonce.data(), nonce.size(), header.data(), header.size(),
                                    buf.data(), msg.size(), want.data() + msg.size(), 16));
    // Only the front of buf is plaintext now; the 16 bytes after it still hold the tag.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(msg.size())), msg);
    // The decryption above overwrote buf, so the ciphertext is restored first. Then one tag bit
    // alone is wrong, and the refusal can come from nothing else.
    buf = want;
    buf[buf.size() - 1] ^= 1;
    EXPECT_NE(0, eax.decryptMessage(nonce.data(), nonce.size(), header.data(), header.size(),
                                    buf.data(), msg.size(), buf.data() + msg.size(), 16));
  }
}

// Lengths around the block size, both key sizes, against the definition.
TEST(AesEax, MatchesTheDefinition) {
  rdr::PseudoRandomStream rnd(7, false);
  auto randomBytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = rnd.readU8();
    return b;
  };
  for (size_t keyLen : {16u, 32u}) {
    // Nonce length 0 leaves just the tweak block to authenticate, and 17 spills one byte into a
    // further block.
    for (size_t nonceLen : {0u, 1u, 16u, 17u}) {
      for (size_t headerLen : {0u, 2u, 16u, 33u}) {
        for (size_t msgLen : {0u, 1u, 15u, 16u, 17u, 32u, 70u}) {
          SCOPED_TRACE(testing::Message()
                       << keyLen << " " << nonceLen << " " << headerLen << " " << msgLen);
          Bytes key = randomBytes(keyLen), nonce = randomBytes(nonceLen);
          Bytes header = randomBytes(headerLen), msg = randomBytes(msgLen);
          Bytes want = referenceEax(key, nonce, header, msg);
          // ASSERT stops at the first mismatch, and the trace names its four lengths.
          ASSERT_EQ(coreEax(key, nonce, header, msg, false), want);
          ASSERT_EQ(coreEax(key, nonce, header, msg, true), want);
        }
      }
    }
  }
}

const Bytes kKey(16, 0x42);

// Returns the wire bytes of the messages under one key. The stream is made with an empty key and
// keyed afterwards, because only setKey accepts a starting counter; a null counter means 0.
Bytes sealed(const std::vector<std::string>& msgs, const Bytes& key = kKey,
             const Bytes* counter = nullptr) {
  rdr::MemOutStream sink;
  AesEaxOutStream out(&sink, plat::MBuf<unsigned char>(), 0);
  plat::MBuf<unsigned char> c = counter ? mbufOf(*counter) : plat::MBuf<unsigned char>();
  out.setKey(mbufOf(key), counter ? &c : nullptr);
  for (const std::string& m : msgs) {
    out.writeBytes(m.data(), int(m.size()));
    out.flush();
  }
  return bytesOf(sink);
}

// Each frame is EAX with the counter as nonce and the length field as header.
TEST(AesEaxStream, FramesAreEaxOfCounterAndLength) {
  Bytes counter(16, 0);
  // The counter starts at 0x07ff, so the second message uses 0x0800, stored as 00 08.
  counter[0] = 0xff;
  counter[1] = 0x07;
  Bytes frames = sealed({"abc", "de"}, kKey, &counter);
  ASSERT_EQ(frames.size(), size_t(2 + 3 + 16 + 2 + 2 + 16));
  // The header is the big-endian length field as sent, and it counts plaintext only: 3, not 3 +
  // 16.
  Bytes first = referenceEax(kKey, counter, {0, 3}, {'a', 'b', 'c'});
  Bytes next(16, 0);
  next[1] = 0x08;  // little-endian carry into the second byte
  Bytes second = referenceEax(kKey, next, {0, 2}, {'d', 'e'});
  // The first frame is 2 + 3 + 16 = 21 bytes; the second starts there, and its own length field
  // puts its ciphertext at 23.
  EXPECT_EQ(Bytes(frames.begin() + 2, frames.begin() + 21), first);
  EXPECT_EQ(Bytes(frames.begin() + 23, frames.end()), second);

  // A key given at construction starts at counter 0.
  rdr::MemOutStream sink;
  AesEaxOutStream out(&sink, mbufOf(kKey), 0);
  out.writeBytes("abc", 3);
  out.flush();
  EXPECT_EQ(bytesOf(sink), sealed({"abc"}));
}

TEST(AesEaxStream, RoundTripAndTampering) {
  Bytes key256(32, 0x17);
  Bytes frames = sealed({"hello ", "", "world"}, key256);
  test::DripInStream drip(frames);
  AesEaxInStream in(&drip, mbufOf(key256), 0);
  std::string got;
  // Supplies one byte only when no plaintext is ready, so the reader has to resume at every
  // possible split of length, ciphertext and tag. The 11 characters are 6 + 0 + 5.
  while (got.size() < 11) {
    if (in.check(false, 1)) {
      got += char(in.readU8());
      in.setCheckpoint();
    } else {
      drip.arrive(1);
    }
  }
  EXPECT_EQ(got, "hello world");
  EXPECT_TRUE(drip.allConsumed());

  Bytes good = sealed({"secret message"});
  // One position in each part of the frame: the low length byte, the first ciphertext byte and the
  // last tag byte.
  for (size_t at : {size_t(1), size_t(2), good.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes bad = good;
    // The length must shrink: at 10 the frame needs 26 of the 30 bytes that follow, so a tag is
    // read and refused. At 15 it would need 31, and the data would run out before any tag check.
    bad[at] ^= (at == 1 ? 0x04 : 0x01);  // the length field shrinks from 14 to 10
    rdr::MemInStream src(bad.data(), int(bad.size()));
    AesEaxInStream in2(&src, mbufOf(kKey), 0);
    EXPECT_EQ(errorOf([&] { in2.readU8(); }), "AES authentication failure");
  }
}

// The rounds field of the serialised key schedule follows the key size.
TEST(AesEaxStream, KeySizeSelectsRounds) {
  for (auto [len, rounds] : {std::pair{16, 10}, std::pair{32, 14}}) {
    rdr::MemOutStream sink, state;
    AesEaxOutStream out(&sink, mbufOf(Bytes(size_t(len), 1)), 0);
    out.serialize(state);
    Bytes s = bytesOf(state);
    // Base 12 bytes, counter 16, seven blocks 112, then the rounds.
    ASSERT_GE(s.size(), 144u);
    // The rounds are a big-endian 32-bit field at 12 + 16 + 112 = 140, so the value sits in byte
    // 143.
    EXPECT_EQ(s[143], rounds);
    EXPECT_EQ(s[140] | s[141] | s[142], 0);
  }
}

TEST(AesEaxStream, HandOverMidMessageAndCorruptStateRefused) {
  Bytes frames = sealed({"first", "pending bytes"});
  test::DripInStream drip(frames);
  // All 23 bytes of the first frame, then the second one's length field and 4 of its 13 ciphertext
  // bytes.
  drip.arrive(2 + 5 + 16 + 2 + 4);
  rdr::MemOutStream inState;
  {
    AesEaxInStream in(&drip, mbufOf(kKey), 0);
    EXPECT_EQ(readN(in, 5), "first");
    // Four bytes are already decrypted, but none may be handed out before the tag has been
    // checked.
    EXPECT_FALSE(in.check(false, 1));
    in.serialize(inState);
  }
  const Bytes state = bytesOf(inState);
  {
    // Made without a key: the key schedule, counter and partial message all come from the state.
    // It reads on from the same source, where the first stream stopped.
    AesEaxInStream in2(&drip, plat::MBuf<unsigned char>(), 0);
    rdr::MemInStream is(state.data(), int(state.size()));
    in2.unserialize(is);
    drip.arrive(1000);
    EXPECT_EQ(readN(in2, 13), "pending bytes");
  }

  // Base 38 bytes and 4 of plaintext, counter 16, blocks 112, schedule 278,
  // then the three positions (u64 each).
  const size_t sched = 38 + 4 + 16 + 112, pos = sched + 278;
  // Pins the layout at 170 + 278 + 24 = 472 bytes; without it, a changed format would make the
  // cases below corrupt the wrong fields.
  ASSERT_EQ(state.size(), pos + 24);
  // Each case changes one byte of a good state. Round keys for 10 rounds take 44 words, so offset
  // 30 would end at word 74. A position may be at most 16: the first two cases set a low byte, to
  // 17 and 200, and the last sets the top byte of a u64, which a check on the low 32 bits would
  // miss.
  struct Bad {
    size_t at;
    unsigned char value;
    const char* error;
  } cases[] = {
      {sched + 3, 11, "AES key schedule: bad number of rounds"},
      {sched + 5, 30, "AES key schedule: round keys exceed the key buffer"},
      {pos + 7, 17, "AES-EAX state: position exceeds the block"},
      {pos + 15, 200, "AES-EAX state: position exceeds the block"},
      {pos + 16, 1, "AES-EAX state: position exceeds the block"},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.at);
    Bytes s = state;
    s[b.at] = b.value;
    rdr::MemInStream is(s.data(), int(s.size()));
    AesEaxInStream fresh(&drip, plat::MBuf<unsigned char>(), 0);
    EXPECT_EQ(errorOf([&] { fresh.unserialize(is); }), b.error);
  }
  Bytes s = state;
  // The offset is big-endian, 0x0110 = 272. Its low byte alone is 16, less than the 30 refused
  // above, so both bytes have to be read.
  s[sched + 4] = 0x01;  // offset 272 words
  s[sched + 5] = 0x10;
  rdr::MemInStream is(s.data(), int(s.size()));
  AesEaxInStream fresh(&drip, plat::MBuf<unsigned char>(), 0);
  EXPECT_EQ(errorOf([&] { fresh.unserialize(is); }),
            "AES key schedule: round keys exceed the key buffer");
}

TEST(AesEaxStreamDeathTest, KeyAndCounterLengthsChecked) {
  rdr::MemOutStream sink;
  // 24 bytes is a valid AES key size, yet the stream takes only 16 or 32. The expected texts are
  // regular expressions, hence the escaped brackets and bars.
  EXPECT_DEATH({ AesEaxOutStream out(&sink, mbufOf(Bytes(24, 1)), 0); },
               "\\(key.length\\(\\) == 16\\) \\|\\| \\(key.length\\(\\) == 32\\)");
  EXPECT_DEATH(
      {
        AesEaxOutStream out(&sink, plat::MBuf<unsigned char>(), 0);
        plat::MBuf<unsigned char> counter(15);
        out.setKey(mbufOf(kKey), &counter);
      },
      "!counter_ \\|\\| counter_.length\\(\\) == 16");
  // The one byte written is still unsent, so a new key would come in the middle of a message.
  EXPECT_DEATH(
      {
        AesEaxOutStream out(&sink, mbufOf(kKey), 0);
        out.writeU8(1);
        out.setKey(mbufOf(kKey));
      },
      "!plainLen\\(\\)");
  Bytes frames = sealed({"abcdef"});
  // Four bytes bring the length field and two of ciphertext. The check call starts the message,
  // and only then is setKey refused.
  EXPECT_DEATH(
      {
        test::DripInStream drip(frames);
        drip.arrive(4);
        AesEaxInStream in(&drip, mbufOf(kKey), 0);
        in.check(false, 1);
        in.setKey(mbufOf(kKey));
      },
      "!inMsg");
}

}  // namespace
}  // namespace crypto
