// Protocol 5.0: one whole handshake per cipher suite (negotiation, key
// exchange, key establishment and digests, the empty authentication and
// ClientInit/ServerInit) between a server connection on the main loop and
// the project's 5.0 test client on a thread, over a socket pair, with a
// 2048-bit server key; p50 of the iterations is reported, with the
// server's own CPU; then the same for a hostile viewer key with a long
// public exponent, which the server must refuse cheaply. Then the AES-GCM
// protected update path (V4 framing into the record stream the server
// installs) beside the raw AES-GCM primitive on the same bytes in the same
// record sizes, so the stream's cost shows against the cipher alone.
#include <benchmark/benchmark.h>
#include <mbedtls/gcm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchRsaKeys.h"
#include "bench/V5Handshake.h"
#include "kqcore/base/crypto/AesGcmStream.h"
#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/rdr/NullOutStream.h"
#include "kqcore/base/rdr/OutStreamV4.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/CipherCore.h"
#include "kqcore/libs/rfb/LoneSConnection.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbsec/CipherAesGcmBase.h"
#include "kqcore/libs/rfbsec/SCipherRA4.h"
#include "kqcore/libs/rfbsec/SCipherSignOnly.h"
#include "tools/v5client/LongExponentKey.h"
#include "tools/v5client/Session.h"

namespace {

using benchkeys::Keys;
using benchkeys::makeKey;

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Handshakes of `suite` with the viewer's key; the server's CPU (its loop
// is this thread) goes into "server_cpu_ms" (p50). A viewer refused on
// purpose (`refused`) must fail, any other must succeed.
void handshakes(benchmark::State& state, int suite,
                const std::shared_ptr<crypto::RsaPrivateKey>& viewerKey, bool refused) {
  static crypto::RsaPrivateKey* serverKey = makeKey(2048);
  rfb::registerAllEncoders();
  rfb::registerSProtoFactories(false);
  io::FdSelectManager loop;
  Keys keys;
  keys.key = serverKey;
  rfbsec::SCipherFactoryMgr ciphers;
  ciphers.cipherSuites = {suite};
  rfbsec::SCipherRA4Factory ra4(&ciphers, &keys);
  rfbsec::SCipherRA4neFactory ra4ne(&ciphers, &keys);
  rfbsec::SCipherSignOnlyFactory signOnly(&ciphers, &keys);
  kqauth::SAuthFactoryMgr auth;
  auth.flows = {kqauth::AuthFlow{}};
  auth.noneFactory = &kqauth::SSessionAnonFactory::instance();
  std::vector<double> ms, cpu;
  for (auto _ : state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    std::string error;
    {
      auto* transport = new io::FdIo(fds[0], true, false);
      // SignOnly has no record protection: only for a secure transport.
      if (suite == 0x0101) transport->addFlag("secureTransport");
      rfb::LoneV5SConnection owner(transport, &ciphers, &auth);
      owner.conn.framebuffer = rfb::Rect(0, 0, 64, 32);
      owner.conn.name = plat::String("bench");
      v5client::ClientOptions options;
      options.suites = {uint16_t(suite)};
      options.viewerKey = viewerKey;
      const char* endpoint = transport->myEndpoint();
      options.serverEndpoint = endpoint ? endpoint : "";
      auto start = std::chrono::steady_clock::now();
      double cpuStart = threadCpuMs();
      error = bench::runV5Handshake(loop, owner, fds[1], options);
      cpu.push_back(threadCpuMs() - cpuStart);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    for (int i = 0; i < 3; i++) loop.processEvents(0);
    ::close(fds[1]);
    if (error.empty() == refused) {
      state.SkipWithError(refused ? "the viewer was not refused" : error.c_str());
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  if (!ms.empty()) state.counters["p50_ms"] = ms[ms.size() / 2];
  if (!cpu.empty()) state.counters["server_cpu_ms"] = cpu[cpu.size() / 2];
}

void BM_V5Handshake(benchmark::State& state) {
  static std::shared_ptr<crypto::RsaPrivateKey> viewerKey(makeKey(2048));
  handshakes(state, int(state.range(0)), viewerKey, false);
}
BENCHMARK(BM_V5Handshake)
    ->Arg(0x0202)
    ->Arg(0x0303)
    ->Arg(0x0b03)
    ->Arg(0x0204)
    ->Arg(0x0101)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// A viewer key that the server would have to encrypt under before any
// login: an 8192-bit modulus with an exponent of the given bits.
void BM_V5LongExponentViewerKey(benchmark::State& state) {
  handshakes(state, 0x0202, v5client::longExponentKey(8192, int(state.range(0))), true);
}
BENCHMARK(BM_V5LongExponentViewerKey)->Arg(33)->Arg(8191)->Unit(benchmark::kMillisecond);

// A framebuffer update's worth of pixel bytes: 512x512 at 32 bits.
constexpr int kUpdateBytes = 512 * 512 * 4;
// The payload of one record of the server's protected output stream.
constexpr int kRecordPayload = rfbsec::CipherAesGcmBase::kOutBufSize;

const std::vector<unsigned char>& updateBytes() {
  static std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> b(kUpdateBytes);
    uint32_t x = 12345;
    for (auto& c : b) c = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    return b;
  }();
  return bytes;
}

class NoCallback : public rfb::CipherCoreCallback {
 public:
  void outgoingKeysChanged() override {}
  void checkIncomingLevel(int) override {}
  rfb::MsgWriter* getWriter() override { return nullptr; }
  void peerIdEstablished(int, const unsigned char*) override {}
};

// The server's outgoing keying material for a suite, from a fixed secret.
plat::MBuf<unsigned char> outgoingMaterial(int suite, int length) {
  NoCallback cb;
  rfb::CipherCore core(rfb::CipherSuite(suite), 1, &cb);
  plat::MBuf<unsigned char> cookie(32, true), secret(32, true);
  for (int i = 0; i < 32; i++) cookie[i] = uint8_t(i), secret[i] = uint8_t(3 * i + 1);
  core.setCookies(cookie, cookie, plat::MBuf<unsigned char>(0, true));
  core.setSharedSecret(secret, plat::MBuf<unsigned char>(0, true));
  plat::MBuf<unsigned char> m;
  core.deriveKeyingMaterial(m, length, false, true);
  return m;
}

// One update as the 5.0 writer sends it: V4 frames into the AES-GCM record
// stream of the record cipher.
void BM_V5ProtectedUpdate(benchmark::State& state) {
  const int keyBytes = int(state.range(0)) / 8;
  plat::MBuf<unsigned char> m = outgoingMaterial(keyBytes == 16 ? 0x0202 : 0x0303, keyBytes + 12);
  rdr::NullOutStream sink;
  crypto::AesGcmOutStream records(&sink, kRecordPayload);
  records.setKey(plat::MBuf<unsigned char>(m.data(), keyBytes, true), m.data() + keyBytes);
  rdr::OutStreamV4 frames(&records);
  const std::vector<unsigned char>& bytes = updateBytes();
  for (auto _ : state) {
    frames.startMsg();
    frames.writeBytes(bytes.data(), int(bytes.size()));
    frames.endMsg(true);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kUpdateBytes);
}
BENCHMARK(BM_V5ProtectedUpdate)->Arg(128)->Arg(256);

// The primitive alone: the same bytes sealed in records of the same
// payload size, with the length field as additional data.
void BM_V5RawAesGcm(benchmark::State& state) {
  const int keyBytes = int(state.range(0)) / 8;
  plat::MBuf<unsigned char> m = outgoingMaterial(keyBytes == 16 ? 0x0202 : 0x0303, keyBytes + 12);
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, m.data(), unsigned(keyBytes * 8));
  unsigned char nonce[12];
  std::memcpy(nonce, m.data() + keyBytes, 12);
  const std::vector<unsigned char>& bytes = updateBytes();
  std::vector<unsigned char> out(size_t(kRecordPayload) + 2 + 16);
  for (auto _ : state) {
    for (int off = 0; off < kUpdateBytes; off += kRecordPayload) {
      int len = std::min(kRecordPayload, kUpdateBytes - off);
      out[0] = uint8_t(len >> 8);
      out[1] = uint8_t(len);
      mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, size_t(len), nonce, 12, out.data(), 2,
                                bytes.data() + off, out.data() + 2, 16, out.data() + 2 + len);
      for (int i = 0; i < 12 && ++nonce[i] == 0; i++) {
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  mbedtls_gcm_free(&gcm);
  state.SetBytesProcessed(int64_t(state.iterations()) * kUpdateBytes);
}
BENCHMARK(BM_V5RawAesGcm)->Arg(128)->Arg(256);

}  // namespace
