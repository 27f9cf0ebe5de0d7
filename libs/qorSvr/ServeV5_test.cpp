// Protocol 5.0 through the server program: the reference viewer program and
// the 5.0 test client against the real server with its agent on a private
// Xvfb display, over loopback. The suites come from the server's
// `Encryption` setting; the client offers the one under test. Every process
// is started here and stopped by its pid.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/v5client/LongExponentKey.h"
#include "tools/v5client/Session.h"

namespace qorSvr {
namespace {

const std::string kNoUi = "StartUI=0";
const char* const kAllSuites = "RA4_128,RA4_256,RA4b_256,RA4ne_128,SignOnly";

std::shared_ptr<crypto::RsaPrivateKey> viewerKey() {
  return sharedViewerKey();
}

v5client::ClientOptions offering(uint16_t suite) {
  v5client::ClientOptions o;
  o.suites = {suite};
  o.viewerKey = viewerKey();
  return o;
}

std::string describe(const std::exception& e) {
  std::string text = e.what();
  if (auto* v = dynamic_cast<const refviewer::ViewerError*>(&e); v && !v->typeName().empty())
    text += " [" + v->typeName() + "]";
  return text;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at++) n++;
  return n;
}

// A 5.0 connection through the client library, past ServerInit.
struct V5Viewer {
  std::shared_ptr<v5client::Session> session;
  std::unique_ptr<refviewer::Viewer> viewer;
  std::string error;  // empty when the handshake succeeded

  V5Viewer(Server& server, v5client::ClientOptions options) {
    int fd = server.connect();
    if (fd < 0) {
      error = "no connection";
      return;
    }
    session = std::make_shared<v5client::Session>(std::move(options));
    viewer = std::make_unique<refviewer::Viewer>(fd, true);
    refviewer::ViewerOptions vo;
    vo.timeoutMs = 60000;
    vo.layer = session;
    try {
      viewer->handshake(vo);
    } catch (const std::exception& e) {
      error = describe(e);
    } catch (const plat::Exception& e) {
      // The end of the stream among them: the server closed.
      error = e.str();
    }
  }
  // A full update in Raw; false with the reason in error when the
  // connection fails.
  bool update() {
    try {
      viewer->setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize});
      viewer->requestUpdate(false);
      viewer->readUntilUpdateEnd();
      return true;
    } catch (const std::exception& e) {
      error = describe(e);
    } catch (const plat::Exception& e) {
      // The end of the stream among them: the server closed.
      error = e.str();
    }
    return false;
  }
};

class ServeV5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    // Something to see: a terminal's white background in the corner.
    term.env = {{"DISPLAY", x.name()}};
    term.start("/usr/bin/xterm", {"-geometry", "30x4+0+0", "-e", "sh", "-c", "sleep 600"});
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end; sleepMs(100)) {
      std::optional<Capture> c = captureScreen(x.name());
      if (c && c->at(4, 4) == 0xFFFFFF) break;
    }
  }
  // The server with 5.0 on the given suites, no password, its key in its
  // own directory.
  std::unique_ptr<Server> start(const std::string& encryption,
                                const std::vector<std::string>& more = {}) {
    std::vector<std::string> security = {"SecurityTypes=None", "Encryption=" + encryption,
                                         "Authentication=None",
                                         "RsaPrivateKeyFile=" + keys.dir() + "/private.key"};
    security.insert(security.end(), more.begin(), more.end());
    auto s = std::make_unique<Server>(x, std::vector<std::string>{kNoUi}, freePort(), security);
    EXPECT_TRUE(s->run.waitForStderr("agent connected")) << s->run.err();
    return s;
  }

  Xvfb x;
  RunProgram term;
  RunProgram keys;
};

TEST_F(ServeV5Test, EverySuiteShowsTheDesktopToTheViewerProgram) {
  std::unique_ptr<Server> server = start(kAllSuites);
  for (const char* suite : {"RA4_128", "RA4_256", "RA4b_256", "RA4ne_128", "SignOnly"}) {
    SCOPED_TRACE(suite);
    long diff = -1;
    std::string summary;
    // Both pictures are snapshots of a live screen: a few rounds let them meet.
    for (int round = 0; round < 5 && diff != 0; round++) {
      RunProgram viewer;
      std::string ppm = viewer.dir() + "/screen.ppm";
      viewer.start(
          REFVIEWER_PATH,
          {"-proto", "5.0", "-suite", suite, "-encodings", "raw,desktopsize,cursor", "-updates",
           "1", "-ppm", ppm, "-timeout", "60000", "127.0.0.1:" + std::to_string(server->port())});
      ASSERT_EQ(viewer.wait(120), 0) << viewer.err() << "\n" << server->run.err();
      summary = viewer.out();
      std::optional<Capture> picture = readPpm(ppm);
      std::optional<Capture> capture = captureScreen(x.name());
      ASSERT_TRUE(picture && capture);
      diff = differing(*picture, *capture);
    }
    EXPECT_EQ(diff, 0);
    EXPECT_NE(summary.find("protocol 5.0, desktop "), std::string::npos) << summary;
    EXPECT_NE(server->run.err().find(std::string("Choosing cipher suite ") + suite),
              std::string::npos);
  }
  EXPECT_EQ(server->terminate(), 0);
}

TEST_F(ServeV5Test, NullAndPreSharedKeyOnlySuitesAreRefused) {
  std::unique_ptr<Server> server =
      start("Null,RA4-PSK-Only_128,RA4-PSK-Only_256,RA4b-PSK-Only_256,RA4_128");
  for (uint16_t suite : {0x0001, 0x0402, 0x0403, 0x0c03}) {
    SCOPED_TRACE(suite);
    V5Viewer v(*server, offering(suite));
    // Before initialisation the viewer learns only that authentication
    // failed; the log has the reason.
    EXPECT_NE(v.error.find("[AuthError]"), std::string::npos) << v.error;
  }
  // The server may log the last refusal just after the viewer saw it.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < end &&
       occurrences(server->run.err(), "[NoMatchingCipherSuites] No matching cipher suites") < 4;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(occurrences(server->run.err(), "[NoMatchingCipherSuites] No matching cipher suites"),
            4u)
      << server->run.err();
  // The same server serves the suite it has.
  V5Viewer ok(*server, offering(0x0202));
  EXPECT_EQ(ok.error, "");
  EXPECT_TRUE(ok.update()) << ok.error;
  EXPECT_EQ(server->terminate(), 0);
}

// The server encrypts under the viewer's key before any login: a key with a
// long exponent is refused before it costs anything, in 5.0 as the key
// exchange's own error; the next viewer is served.
TEST_F(ServeV5Test, ViewerKeyWithALongExponentIsRefusedBeforeTheServerEncrypts) {
  std::unique_ptr<Server> server = start(kAllSuites);
  struct Case {
    int bits, exponentBits;
  } cases[] = {{2048, 33}, {8192, 8191}};
  size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exponentBits);
    v5client::ClientOptions hostile = offering(0x0202);
    hostile.viewerKey = v5client::longExponentKey(c.bits, c.exponentBits);
    V5Viewer v(*server, hostile);
    EXPECT_NE(v.error, "");
    refused++;
    for (auto end = Clock::now() + std::chrono::seconds(10);
         Clock::now() < end && occurrences(server->run.err(), "illegal public exponent") < refused;)
      sleepMs(20);
    EXPECT_EQ(occurrences(server->run.err(), "illegal public exponent"), refused)
        << server->run.err();
  }
  V5Viewer ok(*server, offering(0x0202));
  EXPECT_EQ(ok.error, "");
  EXPECT_TRUE(ok.update()) << ok.error;
  EXPECT_EQ(server->terminate(), 0);
}

TEST_F(ServeV5Test, KeysRenegotiateRefreshAndDropToIntegrityOnly) {
  std::unique_ptr<Server> server = start(kAllSuites);
  {
    V5Viewer v(*server, offering(0x0303));
    ASSERT_EQ(v.error, "") << server->run.err();
    ASSERT_TRUE(v.update()) << v.error;
    // The viewer asks for new keys; the server's answer and digest come
    // between updates.
    v.session->requestRekey();
    for (int i = 0; i < 5 && v.session->rekeysCompleted() == 0; i++)
      ASSERT_TRUE(v.update()) << v.error;
    EXPECT_EQ(v.session->rekeysCompleted(), 1);
    EXPECT_EQ(v.session->keys().rekeyState(), v5client::KeySchedule::Rekey::Idle);
    // A refresh at the same level moves the count and keeps the session.
    v.session->changeEncryption(1);
    EXPECT_EQ(v.session->keys().outgoingKeyCount(), 1u);
    ASSERT_TRUE(v.update()) << v.error;
    EXPECT_EQ(v.viewer->framebuffer().width(), kWidth);
  }
  {
    // RA4ne: both directions on HMAC-SHA1 once authentication is done.
    V5Viewer v(*server, offering(0x0204));
    ASSERT_EQ(v.error, "") << server->run.err();
    ASSERT_TRUE(v.update()) << v.error;
    EXPECT_EQ(v.session->keys().outgoingLevel(), 2);
    EXPECT_EQ(v.session->keys().incomingLevel(), 2);
    EXPECT_EQ(v.session->recordIn().key().kind(), v5client::RecordKey::Kind::HmacSha1);
  }
  EXPECT_EQ(server->terminate(), 0);
}

TEST_F(ServeV5Test, TheServerKeyIsCheckedAgainstTheExpectedOne) {
  std::unique_ptr<Server> server = start(kAllSuites);
  V5Viewer first(*server, offering(0x0202));
  ASSERT_EQ(first.error, "");
  const std::vector<uint8_t>& wire = first.session->serverKeyWire();
  plat::MBuf<unsigned char> hash;
  crypto::shaDigest(256, int(wire.size()), wire.data(), hash, false);
  for (uint16_t suite : {0x0202, 0x0101}) {
    SCOPED_TRACE(suite);
    v5client::ClientOptions pinned = offering(suite);
    pinned.serverKeySha256.assign(hash.data(), hash.data() + 32);
    V5Viewer good(*server, pinned);
    EXPECT_EQ(good.error, "");
    pinned.serverKeySha256[0] ^= 1;
    V5Viewer bad(*server, pinned);
    EXPECT_NE(bad.error.find("not the expected one"), std::string::npos) << bad.error;
  }
  EXPECT_EQ(server->terminate(), 0);
}

std::vector<uint8_t> bytes(const void* data, int n) {
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + n);
}

std::vector<uint8_t> bytes(const plat::MBuf<unsigned char>& b) {
  return bytes(b.data(), b.length());
}

// What the handshake bound, rebuilt from its parts: the server accepted the
// viewer's digest and the viewer the server's, so these are what both
// sides derived.
TEST_F(ServeV5Test, TheHandshakeBindsTheRecordsAndSecretsAsRebuiltHere) {
  std::unique_ptr<Server> server = start(kAllSuites);
  for (uint16_t suite : {0x0202, 0x0b03}) {
    SCOPED_TRACE(suite);
    V5Viewer v(*server, offering(suite));
    ASSERT_EQ(v.error, "") << server->run.err();
    const v5client::Session& s = *v.session;
    rdr::MemOutStream record;
    for (uint32_t u : {5u, 0u}) record.writeU32(u);
    record.writeU16(1);
    record.writeU16(suite);
    record.writeU8(1);
    record.writeU16(0);
    record.writeU32(uint32_t(s.serverVersionMajor()));
    record.writeU32(uint32_t(s.serverVersionMinor()));
    record.writeU16(suite);
    EXPECT_EQ(bytes(s.negotiationRecord()), bytes(record.data(), record.length()));

    // EC values (length byte and value) of both sides, then both RSA keys
    // in their compact form.
    int ec = suite == 0x0b03 ? 56 : 32;
    std::vector<uint8_t> exchange = bytes(s.exchangeRecord());
    ASSERT_GT(exchange.size(), size_t(2 * (ec + 1)));
    EXPECT_EQ(exchange[0], ec);
    EXPECT_EQ(exchange[size_t(ec) + 1], ec);
    rdr::MemOutStream keys;
    crypto::RsaPublicKey viewerPublic, serverPublic;
    viewerPublic.setFromPrivate(*viewerKey());
    viewerPublic.write(keys, true);
    rdr::MemInStream wire(s.serverKeyWire().data(), int(s.serverKeyWire().size()));
    ASSERT_TRUE(serverPublic.read(wire, false));
    serverPublic.write(keys, true);
    EXPECT_EQ(std::vector<uint8_t>(exchange.begin() + 2 * (ec + 1), exchange.end()),
              bytes(keys.data(), keys.length()));

    // u16 length, the ECDH secret, the viewer's nonce, the server's.
    std::vector<uint8_t> shared = bytes(s.sharedSecret());
    int nonce = suite == 0x0b03 ? 32 : 16;
    ASSERT_EQ(shared.size(), size_t(2 + ec + 2 * nonce));
    EXPECT_EQ(shared[0] << 8 | shared[1], ec);
    int bits = suite == 0x0b03 ? 512 : 256;
    std::vector<uint8_t> pair = bytes(s.keys().ownCookie());
    std::vector<uint8_t> server = bytes(s.keys().peerCookie());
    pair.insert(pair.end(), server.begin(), server.end());
    plat::MBuf<unsigned char> secret =
        crypto::hkdf(bits, 48, 15, "WqnPrimeKernelZ", int(shared.size()), shared.data(),
                     int(pair.size()), pair.data());
    EXPECT_EQ(bytes(s.keys().sessionId()),
              bytes(crypto::hkdf(bits, 32, 12, "WqnTicketTag", secret.length(), secret.data(),
                                 int(pair.size()), pair.data())));
    // Bound once: the transcript is gone after the first digests.
    EXPECT_EQ(s.keys().transcript().length(), 0);
  }
  EXPECT_EQ(server->terminate(), 0);
}

TEST_F(ServeV5Test, TamperedReplayedTruncatedAndOversizeTrafficClosesOnlyThatConnection) {
  std::unique_ptr<Server> server = start(kAllSuites);
  V5Viewer bystander(*server, offering(0x0202));
  ASSERT_EQ(bystander.error, "");
  ASSERT_TRUE(bystander.update()) << bystander.error;

  const struct {
    const char* name;
    std::function<void(V5Viewer&)> spoil;
  } cases[] = {
      {"tampered record", [](V5Viewer& v) { v.session->recordOut().corruptNextRecord(); }},
      {"replayed record", [](V5Viewer& v) { v.session->recordOut().replayLastRecord(); }},
  };
  const std::string failure = "AES authentication failure";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = occurrences(server->run.err(), failure);
    V5Viewer v(*server, offering(0x0202));
    ASSERT_EQ(v.error, "");
    c.spoil(v);
    bool served = true;
    for (int i = 0; i < 3 && served; i++) served = v.update();
    EXPECT_FALSE(served);
    for (auto end = Clock::now() + std::chrono::seconds(30);
         Clock::now() < end && occurrences(server->run.err(), failure) == before;)
      sleepMs(100);
    EXPECT_GT(occurrences(server->run.err(), failure), before) << server->run.err();
    EXPECT_TRUE(bystander.update()) << bystander.error;
  }
  {
    // More suites than a negotiation may carry.
    v5client::ClientOptions many = offering(0x0202);
    for (uint16_t id = 0x7000; many.suites.size() < 65; id++) many.suites.push_back(id);
    V5Viewer v(*server, many);
    EXPECT_NE(v.error, "");
    EXPECT_TRUE(server->run.waitForStderr("too many cipher suites", 30)) << server->run.err();
    EXPECT_TRUE(bystander.update()) << bystander.error;
  }
  {
    // The key exchange stops halfway through the viewer's keys.
    v5client::ClientOptions cut = offering(0x0202);
    cut.truncateKeyExchangeAt = 20;
    size_t before = occurrences(server->run.err(), "Connections: disconnected:");
    V5Viewer v(*server, cut);
    EXPECT_NE(v.error.find("cut short"), std::string::npos) << v.error;
    v.viewer.reset();  // the connection ends here
    for (auto end = Clock::now() + std::chrono::seconds(30);
         Clock::now() < end &&
         occurrences(server->run.err(), "Connections: disconnected:") == before;)
      sleepMs(100);
    EXPECT_GT(occurrences(server->run.err(), "Connections: disconnected:"), before);
    EXPECT_TRUE(bystander.update()) << bystander.error;
  }
  EXPECT_EQ(server->terminate(), 0);
}

TEST_F(ServeV5Test, UserAndPasswordAuthenticationRunsUnderTheCipherSuite) {
  PasswordConfig config({"Encryption=RA4_128"});
  std::vector<std::string> security = config.args();
  security.push_back(kNoUi);
  Server server(x, {}, freePort(), security);
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  v5client::ClientOptions good = offering(0x0202);
  good.password = kConfigPassword;
  V5Viewer v(server, good);
  ASSERT_EQ(v.error, "") << server.run.err();
  EXPECT_EQ(v.session->offeredMethods(), std::vector<int>{1});
  ASSERT_TRUE(v.update()) << v.error;
  EXPECT_EQ(v.viewer->framebuffer().width(), kWidth);

  v5client::ClientOptions wrong = offering(0x0202);
  wrong.password = "not-the-password";
  V5Viewer refused(server, wrong);
  // Before initialisation the viewer gets only the generic text; the log
  // names the refusal.
  EXPECT_NE(refused.error.find("[AuthError]"), std::string::npos) << refused.error;
  EXPECT_TRUE(server.run.waitForStderr("Failed authentication attempt for user", 30))
      << server.run.err();
  EXPECT_EQ(server.run.err().find(kConfigPassword), std::string::npos);
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace qorSvr
