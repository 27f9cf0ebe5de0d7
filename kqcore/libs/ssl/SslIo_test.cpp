/*
 * Tests the TLS transport and its engine against local servers with test certificates. Most tests
 * connect through SslConnector over TCP and let an event loop run until a Client has recorded the
 * expected data, ending or failure. The last test leaves out the loop and the transport and feeds
 * an engine by hand from a blocking socket. Two mbed TLS functions are wrapped to count how often
 * a certificate chain is verified.
 */
#include "kqcore/libs/ssl/SslIo.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <string>

#include "kqcore/base/io/TcpConnector.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/ssl/SslConnector.h"
#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/SslSettings.h"
#include "kqcore/libs/ssl/SslTestUtil_test.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "kqcore/libs/ssl/SslVerifier.h"

// Counts mbed TLS's chain verifications, ours through the profile entry and
// any the library runs by itself during a handshake.
namespace chaincount {
std::atomic<int> verifications{0};
// Set while the profile entry runs, so that a nested call of the restartable function is not
// counted twice. It is per thread, so one thread's verification does not hide another's.
thread_local bool inside = false;
}  // namespace chaincount

extern "C" int mbedtls_x509_crt_verify_restartable(
    mbedtls_x509_crt* crt, mbedtls_x509_crt* trustCa, mbedtls_x509_crl* caCrl,
    const mbedtls_x509_crt_profile* profile, const char* cn, uint32_t* flags,
    int (*fVrfy)(void*, mbedtls_x509_crt*, int, uint32_t*), void* pVrfy,
    mbedtls_x509_crt_restart_ctx* rsCtx) {
  using Fn = decltype(&mbedtls_x509_crt_verify_restartable);
  // RTLD_NEXT finds the definition after this one in the search order, which is the library's own;
  // this needs mbed TLS to be linked as a shared library.
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mbedtls_x509_crt_verify_restartable"));
  if (!chaincount::inside) chaincount::verifications++;
  return next(crt, trustCa, caCrl, profile, cn, flags, fVrfy, pVrfy, rsCtx);
}

extern "C" int mbedtls_x509_crt_verify_with_profile(
    mbedtls_x509_crt* crt, mbedtls_x509_crt* trustCa, mbedtls_x509_crl* caCrl,
    const mbedtls_x509_crt_profile* profile, const char* cn, uint32_t* flags,
    int (*fVrfy)(void*, mbedtls_x509_crt*, int, uint32_t*), void* pVrfy) {
  using Fn = decltype(&mbedtls_x509_crt_verify_with_profile);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mbedtls_x509_crt_verify_with_profile"));
  // Counted here, at the outer entry; the flag then keeps the restartable wrapper from adding to
  // the count for the same verification.
  chaincount::verifications++;
  chaincount::inside = true;
  int ret = next(crt, trustCa, caCrl, profile, cn, flags, fVrfy, pVrfy);
  chaincount::inside = false;
  return ret;
}

namespace {

using iotest::runUntil;
using ssltest::Pki;
using ssltest::Server;

// The owner of one TLS connection: keeps what it reads and how it ended,
// and sends `toSend` as fast as the transport takes it.
struct Client : io::IoConnected, io::IoHandler {
  ~Client() override {
    // The client is going away, so it asks for no callback, and nothing is flushed.
    if (io) io->shutdown(false, false);
  }
  void connected(io::IoConnector*, io::Io* transport) override {
    io = transport;
    // Taken before this client becomes the handler: a true value would mean that the ready signal
    // reached it ahead of the report.
    writableBeforeReport = sawWritable;
    io->setHandler(this, true);
    // The streams are already set when the connector reports, so sending starts here instead of
    // waiting for another writable event.
    pump();
  }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override {
    failed = true;
    error = e.str();
    // Other exceptions leave the code at 999, which lies outside the 24 codes and so marks a
    // failure that is not an SslException.
    if (auto* s = dynamic_cast<const ssl::SslException*>(&e)) code = s->code();
  }
  void ioReadable(io::Io*) override {
    rdr::InStream& in = *io->in;
    try {
      while (in.nUnread() > 0 || in.check(false, 1)) {
        received.append(reinterpret_cast<const char*>(in.getPtr()), size_t(in.nUnread()));
        // The whole buffered run was appended, so all of it is consumed before asking for more.
        in.setptr(in.getEnd());
        in.setCheckpoint();
      }
    } catch (rdr::EndOfStream&) {
      // A clean end and an error are kept apart, because the tests tell close_notify from
      // truncation by them.
      ended = true;
    } catch (plat::Exception& e) {
      readError = e.str();
    }
    pump();
  }
  void ioWritable(io::Io*) override {
    sawWritable = true;
    pump();
  }
  void ioShutdown(io::Io*) override {
    io = nullptr;
    shut = true;
  }
  // Writes until all is sent or the transport reports no space; the rest waits for the next
  // readable or writable event. Both handlers call it, and it does nothing before the output
  // stream exists or after the shutdown.
  void pump() {
    if (!io || !io->out) return;
    while (sent < toSend.size()) {
      int space = io->out->spaceAvailable();
      if (space <= 0) break;
      // The check above keeps a negative space from turning into a huge size_t. With 6552 bytes of
      // space and megabytes left, 6552 are written.
      int n = int(std::min<size_t>({size_t(space), toSend.size() - sent, 65536}));
      io->out->writeBytes(toSend.data() + sent, n);
      sent += size_t(n);
      io->out->flush();
    }
  }

  io::Io* io = nullptr;
  bool failed = false;
  bool ended = false;
  bool shut = false;
  bool sawWritable = false;
  bool writableBeforeReport = false;
  uint32_t code = 999;
  std::string error, readError, received, toSend;
  size_t sent = 0;
};

class SslIoTest : public ::testing::Test {
 protected:
  // Connects to the server as `name` (the TCP peer name), telling the
  // engine `host` (null: none).
  void connect(const Server& server, const char* name, const char* host,
               ssl::SslVerifier* verifier = &ssl::SslPublicHttpsVerifier::instance()) {
    // The TCP connection goes to the loopback address whatever the name is; the name is what the
    // verifier later sees as the peer endpoint. The SslConnector takes over the TCP connector.
    auto* tcp = new io::TcpAddrConnector(io::IpInfo("127.0.0.1", server.port()), name);
    connector.reset(new ssl::SslConnector(tcp, verifier, tm.get(), host, nullptr));
    connector->start(&client);
    ASSERT_TRUE(runUntil(
        loop, [&] { return client.io || client.failed; }, 60000));
  }
  // A fatal assertion in a helper ends only the helper, so the test body goes on and its own
  // checks still run.
  void runUntilTrue(const std::function<bool()>& done, int ms = 60000) {
    ASSERT_TRUE(runUntil(loop, done, ms));
  }

  io::FdSelectManager loop;
  std::unique_ptr<ssl::SslTrustManager> tm =
      ssl::SslTrustManager::create(Pki::instance().lookup({"root"}));
  Client client;
  std::unique_ptr<ssl::SslConnector> connector;
};

TEST_F(SslIoTest, TenMegabytesEchoBothWays) {
  Server server("san", "echo");
  // 10485760 bytes are 1024 times the 10240-byte pipe limit, so the transfer depends on decryption
  // and sending being resumed again and again.
  client.toSend.resize(10 << 20);
  uint32_t x = 12345;
  // A generator with a fixed seed makes the data the same in each run. The top byte is used
  // because the low bits of such a generator repeat after short periods.
  for (char& c : client.toSend) c = char((x = x * 1103515245 + 12345) >> 24);
  connect(server, "localhost", "localhost");
  ASSERT_FALSE(client.failed) << client.error;
  EXPECT_TRUE(client.io->hasFlag("secureTransport"));
  EXPECT_FALSE(client.writableBeforeReport);
  // A shutdown also ends the wait, so a lost connection fails at the comparison below and not
  // after the full three minutes.
  runUntilTrue([&] { return client.received.size() >= client.toSend.size() || client.shut; },
               180000);
  // Compared as a boolean so that a failure prints the size received and not megabytes of data.
  EXPECT_TRUE(client.received == client.toSend) << client.received.size();
  EXPECT_EQ(client.readError, "");
}

TEST_F(SslIoTest, CloseNotifyEndsTheStreamCleanly) {
  Server server("san", "rev");
  // The first line comes back reversed, and the second makes the server close; only the four bytes
  // of the first answer are expected.
  client.toSend = "abc\nCLOSE\n";
  connect(server, "localhost", "localhost");
  ASSERT_FALSE(client.failed) << client.error;
  runUntilTrue([&] { return client.ended || !client.readError.empty(); });
  EXPECT_EQ(client.received, "cba\n");
  EXPECT_EQ(client.readError, "");
}

TEST_F(SslIoTest, TruncationIsReportedAfterTheData) {
  Server server("san", "rev");
  client.toSend = "abc\n";
  // The host carries a port here, which the engine must strip before it checks the address against
  // the certificate.
  connect(server, "127.0.0.1", "127.0.0.1::443");
  ASSERT_FALSE(client.failed) << client.error;
  // The answer must have arrived before the server is stopped; otherwise the data could be lost
  // with the connection and the test would depend on timing.
  runUntilTrue([&] { return client.received == "cba\n"; });
  server.stop();
  runUntilTrue([&] { return client.ended || !client.readError.empty(); });
  EXPECT_EQ(client.readError, "SSL Error: Underlying stream truncated");
  EXPECT_FALSE(client.ended);
  EXPECT_EQ(client.received, "cba\n");
}

// Each server must be reported through connectFailed with no transport handed over. With no host
// the engine has no name to check, and the verifier refuses with 9; given the wrong host, the
// engine refuses first with 0. The TLS 1.1 server fails because only TLS 1.2 is offered, and that
// error is no SslException, hence 999.
TEST_F(SslIoTest, ServersThatMustBeRefused) {
  struct Case {
    const char* cert;
    const char* name;
    const char* host;
    std::vector<std::string> options;
    uint32_t code;
    const char* text;
  } cases[] = {
      // The verifier's name check, and the library's when it knows the host.
      {"san",
       "wronghost",
       nullptr,
       {},
       9,
       "SSL Error: SSL certificate does not match intended host"},
      {"san", "wronghost", "wronghost", {}, 0, "X.509 Error: Invalid certificate"},
      {"ip", "localhost", "127.0.0.2", {}, 0, "X.509 Error: Invalid certificate"},
      {"self", "localhost", "localhost", {}, 4, "X.509 Error: Self-signed certificate not trusted"},
      {"expired", "localhost", "localhost", {}, 2, "X.509 Error: Certificate expired"},
      {"clientonly", "localhost", "localhost", {}, 6, "X.509 Error: Certificate usage not correct"},
      {"san",
       "localhost",
       "localhost",
       {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
       999,
       "ssl_handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.name);
    // Clears the results of the previous case. That case expected a failure and so holds no live
    // transport that the assignment would drop.
    client = Client();
    Server server(c.cert, "rev", c.options);
    connect(server, c.name, c.host);
    EXPECT_TRUE(client.failed);
    EXPECT_EQ(client.io, nullptr);
    EXPECT_EQ(client.code, c.code);
    // Searched for and not compared, since a detail may follow the fixed text.
    EXPECT_NE(client.error.find(c.text), std::string::npos) << client.error;
  }
}

// The server's chain is verified once per handshake, by the trust manager.
TEST_F(SslIoTest, TheChainIsVerifiedOnce) {
  Server server("san", "rev");
  // The counter is shared by the whole process, so what earlier tests added is cleared just before
  // the handshake.
  chaincount::verifications = 0;
  connect(server, "localhost", "localhost");
  ASSERT_FALSE(client.failed) << client.error;
  EXPECT_EQ(chaincount::verifications.load(), 1);
}

TEST_F(SslIoTest, AnAddressHostIsCheckedAgainstAddressNames) {
  Server server("ip", "rev");
  client.toSend = "xy\n";
  connect(server, "127.0.0.1", "127.0.0.1");
  ASSERT_FALSE(client.failed) << client.error;
  runUntilTrue([&] { return client.received == "yx\n"; });
}

// Drives an engine over a blocking socket, handing it the server's bytes one
// at a time.
TEST(SslEngineTest, HandshakeFedOneByteAtATime) {
  Server server("san", "rev");
  auto tm = ssl::SslTrustManager::create(Pki::instance().lookup({"root"}));
  int count = 0;
  const int* suites = ssl::SslIo::profileSuites(ssl::kTlsProfileNormal, &count);
  const int versions[] = {ssl::kTls12};
  std::unique_ptr<ssl::SslEngine> engine(
      ssl::SslEngine::create(tm.get(), count, suites, 1, versions, "localhost", nullptr));
  int fd = tcptest::connectTo(io::IpInfo("127.0.0.1", server.port()));
  ASSERT_GE(fd, 0);
  rdr::MemIoStream in;
  rdr::MemOutStream out;
  // Sends what the engine produced and then frees the buffer that release() hands over, so the
  // next call sends only new output.
  auto sendOut = [&] {
    if (out.length() > 0) {
      ASSERT_EQ(send(fd, out.data(), size_t(out.length()), 0), out.length());
    }
    delete[] out.release();
  };
  std::string pending;
  auto receive = [&] {
    char buf[4096];
    pollfd p = {fd, POLLIN, 0};
    // The socket blocks, so the poll limits the wait for a silent server to 20 seconds.
    ASSERT_GT(poll(&p, 1, 20000), 0);
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    pending.append(buf, size_t(n));
  };
  int falses = 0;
  bool done = engine->handshake(in, out);
  while (!done) {
    falses++;
    sendOut();
    // More is received only when all earlier bytes were fed, so the engine sees each record grow
    // byte by byte and must return false on the incomplete ones.
    if (pending.empty()) receive();
    in.writeU8(uint8_t(pending[0]));
    pending.erase(0, 1);
    done = engine->handshake(in, out);
    // Bounds the loop in case the handshake never completes.
    ASSERT_LT(falses, 100000);
  }
  sendOut();
  EXPECT_GT(falses, 500);  // a call per byte of the server's flights
  EXPECT_TRUE(pending.empty());
  // The chain is leaf first, so index 2 is the root that the trust manager was given.
  ASSERT_EQ(engine->peerCertificates().size(), 3u);
  EXPECT_STREQ(engine->peerCertificates()[2]->subjectName().c_str(), "CN=Test Root");

  const char line[] = "hello\n";
  engine->write(reinterpret_cast<const uint8_t*>(line), 6, out);
  sendOut();
  rdr::MemOutStream plain;
  while (plain.length() < 6) {
    receive();
    in.writeBytes(pending.data(), int(pending.size()));
    pending.clear();
    // The plaintext stream has room for the short answer, so each read must end by running out of
    // input, even when only part of a record has arrived.
    EXPECT_EQ(engine->read(in, plain), ssl::SslEngine::kWantRead);
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data()), 6), "olleh\n");
  close(fd);
}

}  // namespace
