// The RA2 security types: one whole handshake (key swap, nonces, hashes, the
// empty credential step, the re-key of RA2r and the SecurityResult) between a server connection
// and a viewer on a socket pair, with a 2048-bit server key and a 1024-bit
// viewer key; and the EAX-protected stream's throughput next to raw AES
// (CTR) over the same bytes, so the cost of the message framing and the MAC
// shows against the cipher alone.
#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bench/BenchRsaKeys.h"
#include "kqcore/base/crypto/AesEaxStream.h"
#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/crypto/standalone/AesEax.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/NullOutStream.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"
#include "kqcore/libs/rfb/LoneSConnection.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SecTypes.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbsec/SSecTypeRA2.h"

namespace {

using benchkeys::Keys;
using benchkeys::makeKey;

// The viewer's side, reading what the loop has made the server write.
class Viewer {
 public:
  // The descriptor is borrowed: nothing here closes it, so the caller does so once the viewer is
  // done. `keyBytes` is 16 or 32 and also picks the hash.
  Viewer(int fd, io::FdSelectManager& loop, int keyBytes)
      : fd(fd), loop(loop), keyBytes(keyBytes) {}

  // Returns exactly `n` bytes, keeping surplus for later calls. The server runs on this same
  // thread, so a blocking read would wait for ever; when nothing is there the loop is run instead,
  // which is what lets the server write its answer.
  std::string take(size_t n) {
    while (buf.size() < n) {
      char tmp[4096];
      ssize_t got = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (got > 0) {
        buf.append(tmp, size_t(got));
        continue;
      }
      if (got == 0) throw std::runtime_error("closed");
      loop.processEvents(1);
    }
    std::string out = buf.substr(0, n);
    buf.erase(0, n);
    return out;
  }
  // The message must go out in one write, since a short one counts as failure. The loop pass after
  // it gives the server a chance to act on it.
  void send(const std::string& s) {
    if (::write(fd, s.data(), s.size()) != ssize_t(s.size())) throw std::runtime_error("write");
    loop.processEvents(0);
  }
  // SHA-1 (20 bytes) for 16-byte keys, SHA-256 (32 bytes) otherwise. The order of `a` and `b`
  // matters: swapping them is what tells the two directions apart.
  std::string hash(const std::string& a, const std::string& b) {
    crypto::Sha sha(keyBytes == 16 ? 160 : 256, true);
    sha.update(int(a.size()), a.data());
    sha.update(int(b.size()), b.data());
    unsigned char out[32];
    sha.final(out, sizeof out);
    return std::string(reinterpret_cast<char*>(out), keyBytes == 16 ? 20 : 32);
  }
  // Adds one to a 16-byte little-endian counter: ff 00 becomes 00 01, the carry stopping at the
  // first byte that does not wrap to zero.
  static void next(unsigned char* c) {
    for (int i = 0; i < 16; i++)
      if (++c[i]) break;
  }
  // Makes one protected message: a two-byte big-endian length, the encrypted payload and a 16-byte
  // tag. The length stays readable but the tag covers it. A 20-byte payload gives 38 bytes. Two
  // length bytes limit the payload to 65535.
  std::string seal(const std::string& payload) {
    std::string h{char(payload.size() >> 8), char(payload.size())};
    std::string body = payload;
    unsigned char tag[16];
    up.encryptMessage(upCounter, 16, reinterpret_cast<const unsigned char*>(h.data()), 2,
                      reinterpret_cast<unsigned char*>(body.data()), body.size(), tag, 16);
    next(upCounter);
    return h + body + std::string(reinterpret_cast<char*>(tag), 16);
  }
  // The reverse of `seal` for the server's messages. A nonzero result from the decryption means
  // the tag did not match. The counter moves on once per message, so messages have to be opened in
  // the order they were sent.
  std::string open() {
    std::string h = take(2);
    size_t len = size_t(uint8_t(h[0]) << 8 | uint8_t(h[1]));
    std::string body = take(len + 16);
    if (down.decryptMessage(downCounter, 16, reinterpret_cast<const unsigned char*>(h.data()), 2,
                            reinterpret_cast<unsigned char*>(body.data()), len,
                            reinterpret_cast<const unsigned char*>(body.data()) + len, 16))
      throw std::runtime_error("tag");
    next(downCounter);
    return body.substr(0, len);
  }

  // Sets both directions' keys from the two nonces and restarts both counters at zero. With
  // 16-byte keys only the first 16 of the hash's 20 bytes are used. Both ends must switch at the
  // same message, or the next tag fails.
  void derive(const std::string& serverNonce, const std::string& clientNonce) {
    std::string upKey = hash(serverNonce, clientNonce), downKey = hash(clientNonce, serverNonce);
    up.setKey(reinterpret_cast<const unsigned char*>(upKey.data()), keyBytes);
    down.setKey(reinterpret_cast<const unsigned char*>(downKey.data()), keyBytes);
    memset(upCounter, 0, sizeof upCounter);
    memset(downCounter, 0, sizeof downCounter);
  }

  // Runs the viewer's part from the server's public key to the final result, throwing at the first
  // answer that is not as expected.
  void handshake(crypto::RsaPrivateKey& own, bool rekey) {
    std::string head = take(4);
    uint32_t bits = uint32_t(uint8_t(head[0])) << 24 | uint32_t(uint8_t(head[1])) << 16 |
                    uint32_t(uint8_t(head[2])) << 8 | uint8_t(head[3]);
    // The length in bits is followed by two numbers of that size, rounded up to bytes: 2048 bits
    // give 2 * 256 = 512 more bytes. The raw bytes are kept because the hashes cover them.
    std::string serverWire = head + take(2 * ((bits + 7) / 8));
    crypto::RsaPublicKey serverPub;
    rdr::MemInStream kin(serverWire.data(), int(serverWire.size()));
    serverPub.read(kin, false);
    crypto::RsaPublicKey ownPub;
    ownPub = own;
    rdr::MemOutStream msg;
    ownPub.write(msg, false);
    // Copied before the encrypted nonce is appended to the same `msg`, as the hashes cover the
    // public key alone.
    std::string ownWire(reinterpret_cast<const char*>(msg.data()), size_t(msg.length()));
    std::string clientNonce(size_t(keyBytes), '\x5a');
    serverPub.encryptTo(msg, keyBytes, clientNonce.data());
    send(std::string(reinterpret_cast<const char*>(msg.data()), size_t(msg.length())));
    std::string n = take(2);
    // The length prefix stays in `n`, because the decryption reads it from the stream too.
    n += take(size_t(uint8_t(n[0]) << 8 | uint8_t(n[1])));
    rdr::MemInStream nin(n.data(), int(n.size()));
    plat::MBuf<unsigned char> serverNonce(0, true);
    own.decryptPkcs1(nin, serverNonce, -1);
    std::string sn(reinterpret_cast<const char*>(serverNonce.data()), size_t(keyBytes));
    derive(sn, clientNonce);
    // The server hashes its own key first, and the viewer's reply below has the two swapped, so
    // neither side can simply echo the other's hash.
    if (open() != hash(serverWire, ownWire)) throw std::runtime_error("hash");
    send(seal(hash(ownWire, serverWire)));
    if (open() != std::string(1, '\0')) throw std::runtime_error("mask");
    if (rekey) {
      std::string serverNew = open(), clientNew(size_t(keyBytes), '\x33');
      // Sealed under the old keys, so it must go before `derive` replaces them. The result after
      // it arrives under the new ones.
      send(seal(clientNew));
      derive(serverNew, clientNew);
    }
    // Four zero bytes are the SecurityResult for success.
    if (open() != std::string(4, '\0')) throw std::runtime_error("result");
  }

  int fd;
  io::FdSelectManager& loop;
  int keyBytes;
  // Received bytes that `take` has not handed out yet.
  std::string buf;
  crypto::AesEax up, down;
  // One counter for each direction, as the two sides need not send equally many messages.
  unsigned char upCounter[16] = {}, downCounter[16] = {};
};

void BM_Ra2Handshake(benchmark::State& state) {
  // Static, so the costly key generation happens once and not again for each security type, and
  // stays outside the timed loop.
  static crypto::RsaPrivateKey* serverKey = makeKey(2048);
  static crypto::RsaPrivateKey* viewerKey = makeKey(1024);
  const int number = int(state.range(0));
  rfb::registerAllEncoders();
  rfb::registerSProtoFactories(false);
  io::FdSelectManager loop;
  rfbsec::SSecTypeFactoryMgr registry;
  registry.secTypes = {number};
  Keys keys;
  keys.key = serverKey;
  rfbsec::SSecTypeRA2Factory ra2(&registry, &kqauth::UserPasswdVerifierNone::instance(), &keys);
  for (auto _ : state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    {
      rfb::LoneSConnection owner(new io::FdIo(fds[0], true, false), &registry);
      owner.conn.start();
      Viewer v(fds[1], loop, rfb::secTypeKeyBits(number) / 8);
      try {
        // The server's version line is 12 bytes long. After the reply come two bytes, a count and
        // the single type in the registry, which the viewer then picks.
        v.take(12);
        v.send("RFB 003.008\n");
        v.take(2);
        v.send(std::string(1, char(number)));
        v.handshake(*viewerKey, rfbsec::SSecTypeRA2Base::rekeysAfterAuth(number));
      } catch (std::exception& e) {
        state.SkipWithError(e.what());
      }
    }
    // The connection is gone by now; these passes let the loop handle what is left before the
    // viewer's end closes.
    for (int i = 0; i < 3; i++) loop.processEvents(0);
    ::close(fds[1]);
  }
}
BENCHMARK(BM_Ra2Handshake)->Arg(5)->Arg(129)->Arg(133)->Unit(benchmark::kMillisecond);

// A fixed pattern, the same in every run: 5, 18, 31 and so on, wrapping at 256.
plat::MBuf<unsigned char> benchKey(int len) {
  plat::MBuf<unsigned char> k(len, true);
  for (int i = 0; i < len; i++) k[i] = static_cast<unsigned char>(i * 13 + 5);
  return k;
}

// Messages of range(0) bytes sealed by the protected stream into a sink.
void BM_EaxStream(benchmark::State& state) {
  const int size = int(state.range(0));
  const int keyLen = int(state.range(1));
  std::string payload(size_t(size), 'p');
  rdr::NullOutStream wire;
  crypto::AesEaxOutStream out(&wire, benchKey(keyLen), size);
  for (auto _ : state) {
    out.writeBytes(payload.data(), size);
    // Flushed in each iteration so that the sealing falls within the measured time.
    out.flush();
  }
  // Counts payload only, so the length, the tag and the MAC's work show up as lower throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
// Payload size and key length, both in bytes; the raw AES run uses the same pairs so that the
// figures compare line by line.
BENCHMARK(BM_EaxStream)->Args({1024, 16})->Args({16384, 16})->Args({16384, 32});

// The same bytes through AES-CTR alone.
void BM_RawAesCtr(benchmark::State& state) {
  const int size = int(state.range(0));
  const int keyLen = int(state.range(1));
  std::string buf(size_t(size), 'p');
  plat::MBuf<unsigned char> k = benchKey(keyLen);
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  // mbedtls wants the key length in bits, 16 bytes being 128. CTR needs only the encryption key
  // schedule.
  mbedtls_aes_setkey_enc(&ctx, k.data(), unsigned(keyLen * 8));
  unsigned char counter[16] = {}, block[16];
  for (auto _ : state) {
    size_t off = 0;
    auto* p = reinterpret_cast<unsigned char*>(buf.data());
    // Works in place, so each iteration encrypts the previous one's output; the counter runs on,
    // while `off` starts at zero again.
    mbedtls_aes_crypt_ctr(&ctx, buf.size(), &off, counter, block, p, p);
    benchmark::DoNotOptimize(buf.data());
  }
  mbedtls_aes_free(&ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_RawAesCtr)->Args({1024, 16})->Args({16384, 16})->Args({16384, 32});

}  // namespace
