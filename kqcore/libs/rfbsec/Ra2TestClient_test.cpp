/*
 * Plays the viewer in an RA2 handshake over a wire and then exchanges protected messages with the
 * server. The server's key is read first, because the viewer's nonce is encrypted under it; the
 * two nonces then give one AES key per direction. Each direction has its own message counter,
 * which must advance in step with the server's, so messages have to be sealed and opened in wire
 * order. A re-key replaces both keys and restarts both counters. The RSA keys are made on first
 * use and shared by all clients in the program.
 */
#include "kqcore/libs/rfbsec/Ra2TestClient_test.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/rfb/SecTypes.h"

namespace rfbsec::test {

namespace {

// generate needs a callback object, but the caller uses the key directly, so the notification is
// dropped.
class Generated : public crypto::RsaPrivateKeyReady {
 public:
  void privateKeyReady(crypto::RsaPrivateKey*) override {}
};

// The modulus size is a global setting, so it is put back to 2048 afterwards; otherwise keys
// generated later would get this size. The callback object lives on this stack frame and must not
// be called after generate returns.
crypto::RsaPrivateKey* generate(int bits) {
  crypto::setRsaModulusBits(bits);
  auto* key = new crypto::RsaPrivateKey;
  Generated done;
  key->generate(&done, false);
  crypto::setRsaModulusBits(2048);
  return key;
}

std::string bytesOf(rdr::MemOutStream& o) {
  return std::string(reinterpret_cast<const char*>(o.data()), size_t(o.length()));
}

// High byte first: 300 gives 01 2c. Sizes above 65535 do not fit.
std::string lengthField(size_t n) {
  return {char(n >> 8 & 0xff), char(n & 0xff)};
}

// Little-endian with carry: a byte that wraps to 0 moves on to the next, so ff 00 becomes 00 01.
void increment(unsigned char* counter) {
  for (int i = 0; i < 16; i++)
    if (++counter[i]) break;
}

}  // namespace

crypto::RsaPrivateKey& serverKey() {
  static crypto::RsaPrivateKey* key = generate(1024);
  return *key;
}

crypto::RsaPrivateKey& viewerKey() {
  static crypto::RsaPrivateKey* key = generate(512);
  return *key;
}

void TestKeys::requestPrivateKey(crypto::RsaPrivateKeyReady* cb) {
  if (immediate)
    cb->privateKeyReady(&serverKey());
  else
    waiting = cb;
}

// A cancel from anyone but the current waiter leaves the held request in place.
void TestKeys::cancelPrivateKeyRequest(crypto::RsaPrivateKeyReady* cb) {
  if (waiting == cb) waiting = nullptr;
}

void TestKeys::deliver() {
  // The slot is emptied before the call, so a new request made from inside the callback is not
  // lost.
  crypto::RsaPrivateKeyReady* cb = waiting;
  waiting = nullptr;
  if (cb) cb->privateKeyReady(&serverKey());
}

std::string randomBytes(int n) {
  std::string out(size_t(n), '\0');
  crypto::RandomStream rs;
  for (char& c : out) c = char(rs.readU8());
  return out;
}

// A 128-bit type gets 16-byte keys and 20-byte SHA-1 hashes, otherwise hashes have 32 bytes.
Ra2Client::Ra2Client(ViewerWire& wire, int number, int serverKeyBits)
    : s(wire),
      keyBytes(rfb::secTypeKeyBits(number) / 8),
      hashBytes(rfb::secTypeKeyBits(number) == 128 ? 20 : 32),
      serverKeyBits_(serverKeyBits) {}

void Ra2Client::readServerKey() {
  std::string head = s.take(4);
  ASSERT_EQ(head.size(), 4u);
  uint32_t bits = uint32_t(uint8_t(head[0])) << 24 | uint32_t(uint8_t(head[1])) << 16 |
                  uint32_t(uint8_t(head[2])) << 8 | uint8_t(head[3]);
  ASSERT_EQ(bits, uint32_t(serverKeyBits_));
  // Two fields of the modulus size follow the bit count: 1024 bits give 2 * 128 = 256 bytes, 260
  // with the head. The head is kept because the key hashes cover the whole message.
  serverKeyWire = head + s.take(2 * ((bits + 7) / 8));
  rdr::MemInStream in(serverKeyWire.data(), int(serverKeyWire.size()));
  ASSERT_TRUE(serverPub.read(in, false));
}

std::string Ra2Client::keyMsg(const crypto::RsaKey& key) const {
  crypto::RsaPublicKey pub;
  // The assignment to a public key leaves the private part out of what is written.
  pub = key;
  rdr::MemOutStream o;
  pub.write(o, false);
  return bytesOf(o);
}

std::string Ra2Client::nonceMsg(const std::string& nonce) const {
  rdr::MemOutStream o;
  serverPub.encryptTo(o, int(nonce.size()), nonce.data());
  return bytesOf(o);
}

void Ra2Client::readServerNonce() {
  std::string head = s.take(2);
  ASSERT_EQ(head.size(), 2u);
  int len = uint8_t(head[0]) << 8 | uint8_t(head[1]);
  EXPECT_EQ(len, 64) << "the viewer's modulus length";
  std::string msg = head + s.take(size_t(len));
  rdr::MemInStream in(msg.data(), int(msg.size()));
  plat::MBuf<unsigned char> out(0, true);
  ASSERT_TRUE(viewerKey().decryptPkcs1(in, out, -1));
  serverNonce.assign(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
  EXPECT_EQ(int(serverNonce.size()), keyBytes);
}

// The order of a and b matters: swapping them separates the two directions. The buffer fits the
// longer digest, and the result is cut to the 20 or 32 bytes in use.
std::string Ra2Client::hash(const std::string& a, const std::string& b) const {
  crypto::Sha sha(keyBytes == 16 ? 160 : 256, true);
  sha.update(int(a.size()), a.data());
  sha.update(int(b.size()), b.data());
  unsigned char out[32];
  sha.final(out, sizeof out);
  return std::string(reinterpret_cast<const char*>(out), size_t(hashBytes));
}

void Ra2Client::deriveKeys() {
  std::string up = hash(serverNonce, clientNonce);
  std::string down = hash(clientNonce, serverNonce);
  // With 128-bit keys, the first 16 of the 20 digest bytes are used.
  toServer.setKey(reinterpret_cast<const unsigned char*>(up.data()), keyBytes);
  fromServer.setKey(reinterpret_cast<const unsigned char*>(down.data()), keyBytes);
  memset(outCounter, 0, sizeof outCounter);
  memset(inCounter, 0, sizeof inCounter);
}

std::string Ra2Client::seal(const std::string& payload) {
  std::string header = lengthField(payload.size());
  std::string body = payload;
  unsigned char tag[16];
  // The length header goes out in clear but is covered by the tag. The body is encrypted in place,
  // so a 16-byte payload takes 2 + 16 + 16 = 34 bytes on the wire.
  toServer.encryptMessage(outCounter, 16, reinterpret_cast<const unsigned char*>(header.data()), 2,
                          reinterpret_cast<unsigned char*>(body.data()), body.size(), tag, 16);
  increment(outCounter);
  return header + body + std::string(reinterpret_cast<const char*>(tag), 16);
}

std::string Ra2Client::open(bool* ok) {
  std::string header = s.take(2);
  if (header.size() < 2) {
    if (ok) *ok = false;
    return "";
  }
  int len = uint8_t(header[0]) << 8 | uint8_t(header[1]);
  std::string body = s.take(size_t(len) + 16);
  std::string tag = body.substr(size_t(len));
  body.resize(size_t(len));
  int rc = fromServer.decryptMessage(inCounter, 16,
                                     reinterpret_cast<const unsigned char*>(header.data()), 2,
                                     reinterpret_cast<unsigned char*>(body.data()), body.size(),
                                     reinterpret_cast<const unsigned char*>(tag.data()), 16);
  // The counter moves on even after a failed tag, as one message has been taken off the wire
  // either way.
  increment(inCounter);
  if (ok) *ok = rc == 0;
  // Without ok, a bad tag fails the test here. With ok the caller decides, and needs it to tell a
  // failure from an empty payload.
  if (!ok) {
    EXPECT_EQ(rc, 0) << "server message fails its tag";
  }
  return rc == 0 ? body : "";
}

void Ra2Client::keyExchange() {
  readServerKey();
  clientKeyWire = keyMsg(viewerKey());
  clientNonce = randomBytes(keyBytes);
  // Messages 2 and 4 in one write.
  s.send(clientKeyWire + nonceMsg(clientNonce));
  readServerNonce();
  deriveKeys();
  // Each side puts its own key first in its hash, so neither can send back the hash it received.
  EXPECT_EQ(open(), hash(serverKeyWire, clientKeyWire));
  s.send(seal(hash(clientKeyWire, serverKeyWire)));
}

void Ra2Client::rekey() {
  serverNonce = open();
  ASSERT_EQ(int(serverNonce.size()), keyBytes);
  clientNonce = randomBytes(keyBytes);
  // Both new nonces travel under the old keys, so the reply is sealed before deriveKeys replaces
  // them and resets the counters.
  s.send(seal(clientNonce));
  deriveKeys();
}

}  // namespace rfbsec::test
