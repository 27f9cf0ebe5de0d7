// One scripted viewer of the 5.0 security phase against a server connection
// over a socket pair: the viewer runs its own cipher core, so the handshake
// digests are checked for real; the suite's key exchange is replaced by a
// fixed shared secret. Later versions that keep the 5.0 phase reuse it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/rfb/CipherSuites.h"
#include "kqcore/libs/rfb/ViewerCipherCore.h"
#include "kqcore/libs/rfbsec/FixedSecretCipher.h"
#include "kqcore/libs/rfbsec/ScriptedViewer_test.h"

namespace rfbsec::test {

using Buf = plat::MBuf<unsigned char>;
using ViewerCore = rfb::ViewerCipherCore;

struct Msg {
  int type = -1;
  std::string body;
};

constexpr int kSync = 20, kCipher = 22;

// One viewer connection.
class V5Session {
 public:
  // `transport` makes the server's transport over its end of the pair;
  // `versionLine` is what both sides say.
  explicit V5Session(io::FdSelectManager& m, rfb::SecVerifier* verifier = nullptr,
                     const std::function<io::Io*(int)>& transport = nullptr,
                     const std::string& versionLine = "RFB 005.000\n")
      : mgr(m), version(versionLine[6] - '0', 0) {
    factory.verifier = verifier;
    rfbsec::test::prepareServerSide();
    ciphers.cipherSuites = {0x0202, 0x0303};
    auth.flows = {kqauth::AuthFlow{}};
    auth.noneFactory = &kqauth::SSessionAnonFactory::instance();
    int fds[2];
    iotest::socketPair(fds);
    viewerFd = fds[1];
    io::Io* t = transport ? transport(fds[0]) : new io::FdIo(fds[0], true, false);
    owner = std::make_unique<V5Owner>(t, &ciphers, &auth);
    owner->approveAtOnce = false;
    owner->conn.framebuffer = rfb::Rect(0, 0, 64, 32);
    owner->conn.name = plat::String("desk");
    owner->conn.start();
    EXPECT_EQ(readBytes(12), versionLine);
    send(versionLine);
  }
  ~V5Session() {
    owner.reset();
    for (int i = 0; i < 5; i++) mgr.processEvents(0);
    close(viewerFd);
  }

  rfb::SConnection& conn() { return owner->conn; }

  void send(const std::string& bytes) {
    ASSERT_EQ(::write(viewerFd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    for (int i = 0; i < 3; i++) mgr.processEvents(5);
  }
  void sendMsg(int type, const std::string& body) { send(frame(u16(type) + body)); }

  std::string readBytes(size_t n) {
    iotest::runUntil(mgr, [&] {
      iotest::readAvailable(viewerFd, pending);
      return pending.size() >= n;
    });
    std::string r = pending.substr(0, n);
    pending.erase(0, r.size());
    return r;
  }
  // The next whole message from the server (single-frame messages only).
  Msg readMsg() {
    std::string h = readBytes(2);
    if (h.size() < 2) return {};
    size_t len = ((uint8_t(h[0]) << 8) | uint8_t(h[1])) & 0x7fff;
    std::string b = readBytes(len);
    if (b.size() < 2) return {};
    return {(uint8_t(b[0]) << 8) | uint8_t(b[1]), b.substr(2)};
  }

  std::string negotiation(const std::vector<int>& suites, bool clientOrder) {
    std::string b(32, '\x11');
    b += u16(int(suites.size()));
    for (int s : suites) b += u16(s);
    return b + u8(clientOrder ? 1 : 0) + u16(0);
  }

  // Negotiates and answers the server's key establishment; returns the suite.
  int establish(const std::vector<int>& suites = {0x0202}, bool clientOrder = false,
                const std::function<void(std::string&)>& edit = nullptr) {
    std::string neg = negotiation(suites, clientOrder);
    sendMsg(21, neg);
    Msg m = readMsg();
    if (m.type != 21 || m.body.size() != 34) {
      ADD_FAILURE() << conn().getCloseInfo().message();
      return -1;
    }
    int chosen = (uint8_t(m.body[32]) << 8) | uint8_t(m.body[33]);
    std::vector<rfb::CipherSuite> list(suites.begin(), suites.end());
    viewer = std::make_unique<ViewerCore>(rfb::CipherSuite(chosen));
    Buf serverRandom(reinterpret_cast<const unsigned char*>(m.body.data()), 32, true);
    Buf clientRandom(reinterpret_cast<const unsigned char*>(neg.data()), 32, true);
    viewer->core.setCookies(clientRandom, serverRandom,
                            rfb::encodeCipherNegotiation(version, list, clientOrder, {}, version,
                                                         rfb::CipherSuite(chosen)));
    viewer->core.setSharedSecret(fixedSecret(), Buf(0, true));
    // The viewer's own digest binds the transcript, which verifying the
    // server's digest forgets.
    Msg notification = readMsg(), digest = readMsg();
    EXPECT_EQ(notification.type, kCipher);
    EXPECT_EQ(digest.type, kCipher);
    rdr::MemInStream n(notification.body.data(), int(notification.body.size()));
    viewer->core.processMsg(n);
    viewer->core.completeKeyExchange(nullptr);
    rdr::MemInStream d(digest.body.data(), int(digest.body.size()));
    viewer->core.verifyDigest(d, 0, nullptr);
    std::string out = viewer->writer.out;
    viewer->writer.out.clear();
    if (edit) edit(out);
    send(out);
    return chosen;
  }

  // Through the None flow to the desktop user's query (state 3).
  void toQuery() {
    ASSERT_EQ(establish(), 0x0202);
    ASSERT_EQ(conn().getState(), rfb::SConnection::kQuery);
  }

  void expectClosedWith(const char* text) {
    EXPECT_EQ(conn().getState(), rfb::SConnection::kClosed);
    EXPECT_THAT(conn().getCloseInfo().message(), ::testing::HasSubstr(text));
  }

  io::FdSelectManager& mgr;
  // Both sides speak it.
  rfb::Version version;
  SCipherFactoryMgr ciphers;
  FixedSecretFactory factory{&ciphers};
  kqauth::SAuthFactoryMgr auth;
  std::unique_ptr<V5Owner> owner;
  std::unique_ptr<ViewerCore> viewer;
  int viewerFd = -1;
  std::string pending;
};

}  // namespace rfbsec::test
