// The viewer's RA4-PSK suites against the server's own pre-shared-key
// factory over a socket pair: the server's transport carries the keys as a
// brokered connection's would, the viewer holds its half from the offer and
// checks the server's RSA key against the offer's hash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/rfb/SProtoV5.h"
#include "kqcore/libs/rfbsec/Ra4TestKit_test.h"
#include "kqcore/libs/rfbsec/ScriptedViewer_test.h"
#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/v5client/PskServer_test.h"
#include "tools/v5client/Session.h"

namespace v5client {
namespace {

using Buf = plat::MBuf<unsigned char>;
using refviewer::ViewerError;

constexpr int kServerBits = PskServer::kKeyBits;
// Differs from the server's size, so the two sides cannot end up with the same RSA key.
constexpr int kViewerBits = 2304;

// Hashes the public half in its wire form with SHA-256. Each side's expected hash is made here, so
// it must cover the same bytes that the session hashes.
std::vector<uint8_t> keyHash(const crypto::RsaPrivateKey& key) {
  crypto::RsaPublicKey pub;
  pub.setFromPrivate(key);
  rdr::MemOutStream wire;
  pub.write(wire, false);
  Buf hash(0, true);
  crypto::shaDigest(256, int(wire.length()), wire.data(), hash, false);
  return std::vector<uint8_t>(hash.data(), hash.data() + hash.length());
}

Secret secretText(const std::string& s) {
  return secretOf(s.data(), s.size());
}

// What both ends report after one run. An empty viewerError means that the handshake finished; the
// viewer thread writes the first two fields and the calling thread the others.
struct Outcome {
  std::string viewerError;
  // None: the stream ended under the viewer.
  std::optional<ViewerError::Kind> kind;
  rfb::SConnection::State serverState = rfb::SConnection::kClosed;
  std::string serverClose;
  bool sameSessionId = false;
};

// One side's view of all the keys. A run takes two of these, so a test can spoil a value on one
// side and leave it right on the other. The pre-shared keys differ in length as well as in
// content, 16 against 24 bytes.
struct Keys {
  std::string serverPsk = std::string(16, 's');
  std::string viewerPsk = std::string(24, 'v');
  // What the server expects of the viewer's RSA key, and the viewer of the
  // server's.
  std::vector<uint8_t> viewerKeyHash;
  std::vector<uint8_t> serverKeyHash;
};

// Runs one handshake over a socket pair. The server is driven by the select loop on the calling
// thread, while the viewer has a thread of its own so that it can wait for the server's answers.
Outcome run(PskServer& server, int suite, const Keys& serverSide, const Keys& viewerSide,
            bool hint = true) {
  io::FdSelectManager mgr;
  int fds[2];
  iotest::socketPair(fds);
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  std::unique_ptr<rfbsec::test::V5Owner> started =
      server.accept(new io::FdIo(fds[0], true, false), bytes(serverSide.serverPsk),
                    bytes(serverSide.viewerPsk), serverSide.viewerKeyHash);
  rfbsec::test::V5Owner& owner = *started;

  ClientOptions options;
  options.suites = {uint16_t(suite)};
  auto viewerKey = std::make_shared<crypto::RsaPrivateKey>();
  viewerKey->copy(rfbsec::ra4test::rsaKey(kViewerBits));
  options.viewerKey = viewerKey;
  // An empty string leaves the option unset, which is how the tests describe a viewer that lacks
  // this key.
  if (!viewerSide.viewerPsk.empty()) options.ownPsk = secretText(viewerSide.viewerPsk);
  if (!viewerSide.serverPsk.empty()) options.serverPsk = secretText(viewerSide.serverPsk);
  options.serverKeySha256 = viewerSide.serverKeyHash;
  options.pskHint = hint;
  auto session = std::make_shared<Session>(options);

  Outcome out;
  // `out` itself has no lock: the viewer thread fills it in, and the calling thread reads it only
  // after the join.
  std::atomic<bool> done{false};
  std::thread viewer([&] {
    try {
      refviewer::Viewer v(fds[1], false);
      refviewer::ViewerOptions vo;
      vo.layer = session;
      v.handshake(vo);
    } catch (const ViewerError& e) {
      out.viewerError = e.what();
      // Only this handler records a kind, so a test can tell the viewer's own refusal from a
      // stream that ended under it.
      out.kind = e.kind();
    } catch (const std::exception& e) {
      out.viewerError = e.what();
    } catch (const plat::Exception& e) {
      // The server hung up.
      out.viewerError = e.str();
      out.kind = std::nullopt;
    }
    // A refusing viewer hangs up, as the real one does.
    if (!out.viewerError.empty()) ::shutdown(fds[1], SHUT_RDWR);
    // Set last, after the error is recorded and the socket shut down, because it ends the server's
    // loop below.
    done = true;
  });
  iotest::runUntil(
      mgr, [&] { return done.load(); }, iotest::kDeadlineMs, 5);
  viewer.join();
  // After a failure the server needs more turns of the loop to notice the shutdown and close, for
  // which it gets up to two seconds. After a success the condition already holds.
  iotest::runUntil(
      mgr,
      [&] { return out.viewerError.empty() || owner.conn.getState() == rfb::SConnection::kClosed; },
      2000, 5);
  out.serverState = owner.conn.getState();
  out.serverClose = owner.conn.getCloseInfo().message();
  // The ids are compared only if the server got as far as a 5.0 protocol object with a cipher and
  // the viewer had no error; otherwise sameSessionId stays false.
  if (auto* proto = dynamic_cast<rfb::SProtoV5Up*>(owner.conn.getSProto());
      proto && proto->getCipher() && out.viewerError.empty())
    out.sameSessionId = rfbsec::ra4test::str(proto->getCipher()->getCore().getSessionId()) ==
                        rfbsec::ra4test::str(Buf(session->keys().sessionId().data(),
                                                 session->keys().sessionId().length(), false));
  // Closed only after the last turn of the loop, since an earlier close could look to the server
  // like a viewer that left.
  close(fds[1]);
  return out;
}

Keys matchingKeys() {
  Keys k;
  k.viewerKeyHash = keyHash(rfbsec::ra4test::rsaKey(kViewerBits));
  k.serverKeyHash = keyHash(rfbsec::ra4test::rsaKey(kServerBits));
  return k;
}

TEST(V5PskSuites, EachSuiteReachesTheNormalStateWithTheSameKeys) {
  PskServer server;
  Keys keys = matchingKeys();
  for (int suite : {0x0602, 0x0703, 0x0f03}) {
    for (bool hint : {true, false}) {
      SCOPED_TRACE(suiteName(uint16_t(suite)) + (hint ? " with hint" : " without hint"));
      // Both sides get the same keys, so the hint alone varies within a suite, and the session
      // must open with it and without it.
      Outcome o = run(server, suite, keys, keys, hint);
      EXPECT_EQ(o.viewerError, "") << o.serverClose;
      EXPECT_EQ(o.serverState, rfb::SConnection::kNormal) << o.serverClose;
      EXPECT_TRUE(o.sameSessionId);
    }
  }
}

// Each case flips one bit on one side and leaves all lengths as they were, so the failure comes
// from the content alone. For example, the first 's' (0x73) of the server key becomes 'r' (0x72).
TEST(V5PskSuites, AnyMismatchOfKeyOrHashFailsTheSession) {
  PskServer server;
  Keys good = matchingKeys();
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. The viewer's keys
    // come first here, whereas run takes the server's first.
    void (*edit)(Keys& viewer, Keys& server);
    bool hint;
    std::optional<ViewerError::Kind> kind;
    const char* viewerText;  // part of the viewer's error, "" for any
    const char* serverText;  // part of the server's close text, "" for any
  };
  const Case cases[] = {
      // The hint names other keys: the server passes over its PSK suites.
      {"wrong server key, hinted", [](Keys& v, Keys&) { v.serverPsk[0] ^= 1; }, true,
       ViewerError::Kind::Closed, "", "No matching cipher suites"},
      // Unhinted, the keys differ only inside the shared secret: the digests
      // cannot match.
      {"wrong viewer key, unhinted", [](Keys& v, Keys&) { v.viewerPsk[3] ^= 1; }, false,
       ViewerError::Kind::Protocol, "fails its AES-GCM tag", ""},
      {"wrong hash of the server's key", [](Keys& v, Keys&) { v.serverKeyHash[31] ^= 1; }, true,
       ViewerError::Kind::AuthFailed, "not the expected one", ""},
      // The server checks the viewer's RSA key once the digests agree.
      {"server expects another viewer key", [](Keys&, Keys& s) { s.viewerKeyHash[0] ^= 1; }, true,
       std::nullopt, "", "Bad peer identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case keep one edit from carrying over into the next.
    Keys viewer = good, serverSide = good;
    c.edit(viewer, serverSide);
    Outcome o = run(server, 0x0602, serverSide, viewer, c.hint);
    // Stops the test here if the session opened, as the checks below would then have no failure to
    // describe.
    ASSERT_NE(o.viewerError, "") << "the session was opened";
    EXPECT_EQ(o.kind, c.kind) << o.viewerError;
    // Searching for "" finds position 0, so an empty expected text accepts any message.
    EXPECT_NE(o.viewerError.find(c.viewerText), std::string::npos) << o.viewerError;
    EXPECT_NE(o.serverState, rfb::SConnection::kNormal);
    EXPECT_NE(o.serverClose.find(c.serverText), std::string::npos) << o.serverClose;
  }
}

TEST(V5PskSuites, AViewerWithoutTheKeysOrHashRefusesTheServersChoiceOfOne) {
  PskServer server;
  const struct {
    const char* name;
    void (*edit)(Keys&);
  } cases[] = {
      {"no own key", [](Keys& k) { k.viewerPsk.clear(); }},
      {"no server key", [](Keys& k) { k.serverPsk.clear(); }},
      {"no server key hash", [](Keys& k) { k.serverKeyHash.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the viewer's copy loses a value. The server keeps the full set and can still choose the
    // suite, so the refusal has to come from the viewer.
    Keys keys = matchingKeys(), viewer = keys;
    c.edit(viewer);
    Outcome o = run(server, 0x0703, keys, viewer);
    EXPECT_EQ(o.kind, ViewerError::Kind::Unsupported) << o.viewerError;
    // The three cases share one message, so a missing key hash is reported in the same words as a
    // missing key.
    EXPECT_NE(o.viewerError.find("needs both pre-shared keys"), std::string::npos) << o.viewerError;
    EXPECT_NE(o.serverState, rfb::SConnection::kNormal);
  }
}

}  // namespace
}  // namespace v5client
