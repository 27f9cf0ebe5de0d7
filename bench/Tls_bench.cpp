// Full TLS 1.2 handshakes of the TLS connector against openssl s_server, with
// openssl s_time's handshakes against the same server as the baseline; and
// bulk throughput through the TLS transport (1 MiB out to openssl s_server
// in its echo mode and back, on loopback) against the raw AES-128-GCM
// primitive sealing and opening the same bytes in 16 KiB records, the
// record size of the transport. Both count the bytes of both directions.
#include <mbedtls/gcm.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/TcpConnector.h"
#include "kqcore/libs/ssl/SslConnector.h"
#include "kqcore/libs/ssl/SslTestUtil_test.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "kqcore/libs/ssl/SslVerifier.h"

namespace {

constexpr size_t kBulk = 1 << 20;
constexpr size_t kRecord = 16384;

// Writes what it is given as space allows and counts what comes back.
struct Echo : io::IoConnected, io::IoHandler {
  void connected(io::IoConnector*, io::Io* transport) override {
    io = transport;
    io->setHandler(this, true);
  }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override { error = e.str(); }
  void ioReadable(io::Io*) override {
    rdr::InStream& in = *io->in;
    try {
      while (in.nUnread() > 0 || in.check(false, 1)) {
        received += size_t(in.nUnread());
        in.setptr(in.getEnd());
        in.setCheckpoint();
      }
    } catch (plat::Exception& e) {
      error = e.str();
    }
    pump();
  }
  void ioWritable(io::Io*) override { pump(); }
  void ioShutdown(io::Io*) override { io = nullptr; }
  void pump() {
    while (io && toSend > 0) {
      int space = io->out->spaceAvailable();
      if (space <= 0) return;
      int n = int(std::min<size_t>({size_t(space), toSend, data.size()}));
      io->out->writeBytes(data.data(), n);
      io->out->flush();
      toSend -= size_t(n);
    }
  }
  io::Io* io = nullptr;
  std::string error;
  std::vector<uint8_t> data = std::vector<uint8_t>(65536, 0x5a);
  size_t toSend = 0;
  size_t received = 0;
};

void BM_TlsTransportEcho(benchmark::State& state) {
  ssltest::Server server("san", "echo");
  io::FdSelectManager loop;
  auto tm = ssl::SslTrustManager::create(ssltest::Pki::instance().lookup({"root"}));
  Echo echo;
  auto* tcp = new io::TcpAddrConnector(io::IpInfo("127.0.0.1", server.port()), "localhost");
  ssl::SslConnector connector(tcp, &ssl::SslPublicHttpsVerifier::instance(), tm.get(), "localhost",
                              nullptr);
  connector.start(&echo);
  while (!echo.io && echo.error.empty()) loop.processEvents(100);
  if (!echo.io) {
    state.SkipWithError(echo.error.c_str());
    return;
  }
  for (auto _ : state) {
    size_t target = echo.received + kBulk;
    echo.toSend = kBulk;
    echo.pump();
    while (echo.received < target && echo.io && echo.error.empty()) loop.processEvents(100);
  }
  if (!echo.error.empty()) state.SkipWithError(echo.error.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kBulk));
  if (echo.io) echo.io->shutdown(false, false);
}
BENCHMARK(BM_TlsTransportEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawAesGcmSealOpen(benchmark::State& state) {
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  unsigned char key[16] = {1, 2, 3, 4};
  mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128);
  std::vector<unsigned char> plain(kRecord, 0x5a), sealed(kRecord), opened(kRecord);
  unsigned char iv[12] = {}, aad[13] = {}, tag[16];
  for (auto _ : state) {
    for (size_t done = 0; done < kBulk; done += kRecord) {
      iv[11]++;
      mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, kRecord, iv, sizeof(iv), aad,
                                sizeof(aad), plain.data(), sealed.data(), sizeof(tag), tag);
      if (mbedtls_gcm_auth_decrypt(&gcm, kRecord, iv, sizeof(iv), aad, sizeof(aad), tag,
                                   sizeof(tag), sealed.data(), opened.data()) != 0)
        state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(opened.data());
  }
  // Sealing and opening one record each stand for the two directions.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kBulk));
  mbedtls_gcm_free(&gcm);
}
BENCHMARK(BM_RawAesGcmSealOpen)->Unit(benchmark::kMillisecond);

// One full handshake per iteration: connect, verify, close.
void BM_TlsFullHandshake(benchmark::State& state) {
  ssltest::Server server("san", "rev");
  io::FdSelectManager loop;
  auto tm = ssl::SslTrustManager::create(ssltest::Pki::instance().lookup({"root"}));
  for (auto _ : state) {
    Echo client;
    auto* tcp = new io::TcpAddrConnector(io::IpInfo("127.0.0.1", server.port()), "localhost");
    ssl::SslConnector connector(tcp, &ssl::SslPublicHttpsVerifier::instance(), tm.get(),
                                "localhost", nullptr);
    connector.start(&client);
    while (!client.io && client.error.empty()) loop.processEvents(100);
    if (!client.io) {
      state.SkipWithError(client.error.c_str());
      return;
    }
    client.io->shutdown(false, false);
  }
}
BENCHMARK(BM_TlsFullHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// openssl s_time's new-session handshakes (TLS 1.2) for 3 s against the same
// kind of server; the time per handshake is reported as manual time, and
// s_time's own CPU time per handshake as the counter cpu_ms.
void BM_OpensslSTimeHandshake(benchmark::State& state) {
  ssltest::Server server("san", "rev");
  double cpuMs = 0;
  for (auto _ : state) {
    std::string cmd = "openssl s_time -connect 127.0.0.1:" + std::to_string(server.port()) +
                      " -new -tls1_2 -time 3 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("openssl s_time did not start");
      return;
    }
    char line[512];
    long connections = 0, cpuConnections = 0;
    double seconds = 0, cpuSeconds = 0;
    while (fgets(line, sizeof line, p)) {
      // Its own CPU time comes first ("N connections in Xs; ..."), then the
      // real time.
      if (strstr(line, "real seconds")) {
        if (sscanf(line, "%ld connections in %lf", &connections, &seconds) == 2) break;
      } else if (strstr(line, "connections/user sec")) {
        if (sscanf(line, "%ld connections in %lf", &cpuConnections, &cpuSeconds) != 2)
          cpuConnections = 0;
      }
    }
    pclose(p);
    if (connections <= 0) {
      state.SkipWithError("no s_time figure");
      return;
    }
    state.SetIterationTime(seconds / double(connections));
    if (cpuConnections > 0) cpuMs += 1000 * cpuSeconds / double(cpuConnections);
  }
  // The client's CPU time per handshake, comparable with the CPU column of
  // BM_TlsFullHandshake.
  state.counters["cpu_ms"] = benchmark::Counter(cpuMs / double(state.iterations()));
}
BENCHMARK(BM_OpensslSTimeHandshake)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
