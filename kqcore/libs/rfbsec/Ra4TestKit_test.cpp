/*
 * Computes the viewer's half of the RA4 exchange and supplies the server side with RSA keys and a
 * writer that records its messages. The viewer object gathers state step by step: the server's
 * keys, then the server's nonce and its own, from which the shared secret and exchange record are
 * put together. Reading the server's keys has to come before making the viewer's nonce message,
 * which is encrypted under them. RSA keys are cached by size, so the key store and the tests see
 * the same key for the same size.
 */
#include "kqcore/libs/rfbsec/Ra4TestKit_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/rdr/MemInStream.h"

namespace rfbsec::ra4test {

namespace {

class Ignore : public crypto::RsaPrivateKeyReady {
 public:
  void privateKeyReady(crypto::RsaPrivateKey*) override {}
};

std::string bytesOf(rdr::MemOutStream& o) {
  return std::string(reinterpret_cast<const char*>(o.data()), size_t(o.length()));
}

std::string u16be(size_t n) {
  return {char(n >> 8 & 0xff), char(n & 0xff)};
}

}  // namespace

std::string str(const Buf& b) {
  // An empty buffer becomes an empty string without its data pointer being used.
  return b.empty() ? std::string()
                   : std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length()));
}

Buf buf(const std::string& s) {
  return Buf(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()), true);
}

crypto::RsaPrivateKey& rsaKey(int bits) {
  // Kept for the whole program, as one static pointer.
  static auto* keys = new std::map<int, crypto::RsaPrivateKey*>;
  // A reference to the map slot: a new size starts as null and is filled in through it below.
  crypto::RsaPrivateKey*& k = (*keys)[bits];
  if (!k) {
    crypto::setRsaModulusBits(bits);
    k = new crypto::RsaPrivateKey;
    Ignore done;
    k->generate(&done, false);
    // The size is a global setting, so the usual 2048 is restored for keys generated elsewhere.
    crypto::setRsaModulusBits(2048);
  }
  return *k;
}

void KeyStore::requestPrivateKey(crypto::RsaPrivateKeyReady* cb) {
  // Counted before the answer is chosen, so held and immediate requests both show up.
  requests++;
  // A nonzero laterMs overrides immediate. With both off, the request waits until deliver is
  // called.
  if (immediate && !laterMs) {
    cb->privateKeyReady(&rsaKey(bits));
    return;
  }
  waiting = cb;
  if (laterMs) timer.start(laterMs);
}

void KeyStore::cancelPrivateKeyRequest(crypto::RsaPrivateKeyReady* cb) {
  // The timer keeps running after a cancel; when it fires, deliver finds no waiter and does
  // nothing.
  if (waiting == cb) waiting = nullptr;
}

bool KeyStore::handleTimeout(plat::Timer*) {
  deliver();
  return false;
}

void KeyStore::deliver() {
  crypto::RsaPrivateKeyReady* cb = waiting;
  // Emptied first, so the callback can place a new request.
  waiting = nullptr;
  if (cb) cb->privateKeyReady(&rsaKey(bits));
}

// The returned stream belongs to the writer and is destroyed by the next startMsg.
rdr::OutStream* CaptureWriter::startMsg(int t) {
  type = t;
  body = std::make_unique<rdr::MemOutStream>();
  return body.get();
}

void CaptureWriter::endMsg(bool flush) {
  msgs.push_back({type, bytesOf(*body), flush});
}

// The low three bits choose the sizes and bit 0x800 the curve: 0x0b03 gives 32-byte nonces, a
// 512-bit hash and Curve448. Both EC keys must be on the same curve for the shared computation.
Ra4Viewer::Ra4Viewer(int s, int rsaBits)
    : suite(s),
      nonceBytes((s & 7) == 3 ? 32 : 16),
      hashBits((s & 7) == 3 ? 512 : 256),
      rsa(rsaKey(rsaBits)),
      ec((s & 0x800) ? crypto::Curve448 : crypto::Curve25519),
      serverEc((s & 0x800) ? crypto::Curve448 : crypto::Curve25519) {
  ec.generate();
  rdr::MemOutStream o;
  ec.writePublicKey(o);
  viewerEcWire = bytesOf(o);
}

std::string Ra4Viewer::keysMsg() const {
  rdr::MemOutStream o;
  crypto::RsaPublicKey pub;
  pub = rsa;
  pub.write(o, true);
  return viewerEcWire + bytesOf(o);
}

bool Ra4Viewer::readServerKeys(const std::string& body) {
  rdr::MemInStream in(body.data(), int(body.size()));
  Buf raw;
  serverEc.readPublicKey(in, &raw);
  serverEcWire = str(raw);
  int start = in.pos();
  if (!serverRsa.read(in, true)) return false;
  // Keeps the exact bytes received, since the exchange record must contain them unchanged. For a
  // 33-byte EC value the slice starts at 33.
  serverRsaCompact = body.substr(size_t(start), size_t(in.pos() - start));
  // Bytes left over after the key make the message invalid.
  return in.pos() == int(body.size());
}

void Ra4Viewer::readServerNonce(const std::string& body) {
  rdr::MemInStream in(body.data(), int(body.size()));
  Buf out(0, true);
  ASSERT_TRUE(rsa.decryptOaep(in, out, hashBits));
  serverNonce = out;
}

std::string Ra4Viewer::nonceMsg() {
  // Each call draws a new nonce, and sharedSecret uses the latest, so the message sent must come
  // from the last call.
  viewerNonce = Buf(nonceBytes, true);
  crypto::RandomStream rs;
  for (int i = 0; i < nonceBytes; i++) viewerNonce[i] = rs.readU8();
  rdr::MemOutStream o;
  serverRsa.encryptOaepTo(o, nonceBytes, viewerNonce.data(), hashBits);
  return bytesOf(o);
}

Buf Ra4Viewer::sharedSecret(const Buf& viewerPsk, const Buf& serverPsk) const {
  Buf ecdh(0, true);
  ec.computeShared(ecdh, serverEc);
  // For suite 0x0202 this is 2 + 32 + 16 + 16 = 66 bytes. Bit 0x400 adds the pre-shared keys: with
  // 24 and 20 bytes, another 2 + 24 + 2 + 20 = 48, giving 114.
  std::string s = u16be(size_t(ecdh.length())) + str(ecdh) + str(viewerNonce) + str(serverNonce);
  if (suite & 0x400)
    s += u16be(size_t(viewerPsk.length())) + str(viewerPsk) + u16be(size_t(serverPsk.length())) +
         str(serverPsk);
  return buf(s);
}

Buf Ra4Viewer::exchangeRecord() const {
  // Cuts the EC value off the front of message 2, which leaves the compact RSA key.
  std::string viewerRsa = keysMsg().substr(viewerEcWire.size());
  return buf(viewerEcWire + serverEcWire + viewerRsa + serverRsaCompact);
}

Buf Ra4Viewer::keyWire() const {
  rdr::MemOutStream o;
  crypto::RsaPublicKey pub;
  pub = rsa;
  pub.write(o, false);
  return buf(bytesOf(o));
}

Buf sessionIdOf(int hashBits, const Buf& secret, const Buf& clientCookie, const Buf& serverCookie) {
  Buf pair = buf(str(clientCookie) + str(serverCookie));
  static const char prime[] = "WqnPrimeKernelZ";
  static const char ticket[] = "WqnTicketTag";
  // Two steps: 48 bytes from the secret, then 32 bytes from those 48, both bound to the same
  // cookie pair. The sizeof minus 1 keeps the terminating zero out of the label.
  Buf master = crypto::hkdf(hashBits, 48, int(sizeof prime) - 1, prime, secret.length(),
                            secret.data(), pair.length(), pair.data());
  return crypto::hkdf(hashBits, 32, int(sizeof ticket) - 1, ticket, master.length(), master.data(),
                      pair.length(), pair.data());
}

}  // namespace rfbsec::ra4test
