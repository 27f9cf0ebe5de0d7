// The session against a SignOnly server scripted here from the primitives
// (RSA-PSS, the tests' own HKDF): the signed negotiation, the key
// establishment digests both ways, and a renegotiation that the server
// starts once the viewer runs, checked against ratchets recomputed here.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/rdr/FdInStream.h"
#include "kqcore/base/rdr/FdOutStream.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/OutStreamV4.h"
#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/v5client/Derive_test.h"
#include "tools/v5client/Session.h"

namespace v5client {
namespace {

using namespace derive;

// The server signs this text and the viewer's options name it, so the two must be identical for a
// handshake to succeed.
const char* const kEndpoint = "127.0.0.1::5900";

// Made on first use and then shared by the tests. The modulus size is set through a global call,
// so it goes back to 2048 before anything else can generate a key.
crypto::RsaPrivateKey& serverKey() {
  static crypto::RsaPrivateKey* key = [] {
    class Made : public crypto::RsaPrivateKeyReady {
     public:
      void privateKeyReady(crypto::RsaPrivateKey*) override {}
    } made;
    crypto::setRsaModulusBits(1024);
    auto* k = new crypto::RsaPrivateKey;
    k->generate(&made, false);
    crypto::setRsaModulusBits(2048);
    return k;
  }();
  return *key;
}

Bytes bytesOf(rdr::MemOutStream& os) {
  const auto* p = static_cast<const uint8_t*>(os.data());
  return Bytes(p, p + os.length());
}

// The server's end of a socket pair, speaking framed messages.
class ScriptedSignOnly {
 public:
  // The framed streams sit on top of the raw ones, so in and out must be declared, and thereby
  // built, first. The timeout lets a silent viewer fail the test and not hang it.
  explicit ScriptedSignOnly(int fd) : in(fd), out(fd), msgIn(&in), msgOut(&out) {
    in.setRewindable(false);
    msgIn.setRewindable(false);
    in.setTimeoutMs(30000);
  }

  // Reads exactly n bytes, copying when the stream answers with a pointer to its own buffer.
  Bytes read(int n, rdr::InStream& from) {
    Bytes b(static_cast<size_t>(n));
    const uint8_t* p = from.readBytes(b.data(), n);
    if (p != b.data()) std::memcpy(b.data(), p, size_t(n));
    return b;
  }
  // The next message: its type and body.
  std::pair<int, Bytes> next() {
    msgIn.startMsg(true);
    int type = msgIn.readU16();
    Bytes body;
    while (!msgIn.atEnd()) body.push_back(msgIn.readU8());
    msgIn.endMsg();
    return {type, body};
  }
  // With flush false the message waits and goes out together with the next flushed one.
  void send(int type, const Bytes& body, bool flush = true) {
    msgOut.startMsg();
    msgOut.writeU16(uint16_t(type));
    msgOut.writeBytes(body.data(), int(body.size()));
    msgOut.endMsg(flush);
  }

  // Version, negotiation and the signed key; returns the transcript. The
  // server offers serverMajor.0; the viewer answers answerMajor.0.
  Bytes handshake(const std::string& signedEndpoint, uint32_t serverMajor = 5,
                  uint32_t answerMajor = 5) {
    // Twelve characters, as in "RFB 005.000" with its newline, and the terminating NUL.
    char line[13];
    snprintf(line, sizeof line, "RFB %03u.000\n", serverMajor);
    out.writeBytes(line, 12);
    out.flush();
    snprintf(line, sizeof line, "RFB %03u.000\n", answerMajor);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read(12, in).data()), 12), line);
    auto [type, offer] = next();
    EXPECT_EQ(type, 21);
    // The first 32 bytes are the viewer's cookie. The rest of the offer goes into the transcript
    // as it came.
    client.assign(offer.begin(), offer.begin() + 32);
    server = Bytes(32, 0x5a);
    // Answers with the server's cookie and 0x0101, the single suite that signOnly() allows. Not
    // flushed, so it travels with the signed key below.
    send(21, cat({server, {0x01, 0x01}}), false);
    // Both versions are bound into the digests.
    Bytes record = cat({be32(answerMajor),
                        be32(0),
                        Bytes(offer.begin() + 32, offer.end()),
                        be32(serverMajor),
                        be32(0),
                        {0x01, 0x01}});
    crypto::RsaPublicKey pub;
    pub.setFromPrivate(serverKey());
    rdr::MemOutStream key;
    pub.write(key, true);
    Bytes compact = bytesOf(key);
    // The signature covers both cookies, the negotiation record and the endpoint behind its
    // length, 15 for kEndpoint. The public key is not in here; it enters the digests through the
    // returned transcript.
    Bytes toSign =
        cat({client, server, record, be32(uint32_t(signedEndpoint.size())), text(signedEndpoint)});
    rdr::MemOutStream sig;
    serverKey().signPss(sig, int(toSign.size()), toSign.data(), 256);
    send(23, cat({compact, bytesOf(sig)}));
    pair = cat({client, server});
    // No key exchange takes place, so the key argument is empty and the two cookies alone decide
    // the result. The session id is then derived from this secret, and the later ratchet uses
    // both.
    secret = hkdf(256, text("WqnPrimeKernelZ"), Bytes(), pair, 48);
    sessionId = hkdf(256, text("WqnTicketTag"), secret, pair, 32);
    return cat({record, compact});
  }
  // The label is followed by a zero u32 in this derivation, unlike the ones for the secret and the
  // session id.
  Bytes digest(const char* label, const Bytes& key, const Bytes& info) {
    return hkdf(256, cat({text(label), be32(0)}), key, info, 32);
  }

  rdr::FdInStream in;
  rdr::FdOutStream out;
  rdr::InStreamV4 msgIn;
  rdr::OutStreamV4 msgOut;
  Bytes client, server, pair, secret, sessionId;
};

// Closes just the server's end. The viewer's end is left to whoever runs the viewer; the endpoint
// test, which creates no Viewer, closes it by hand.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    viewerFd = fds[0];
    serverFd = fds[1];
  }
  ~Pair() { ::close(serverFd); }
  int viewerFd, serverFd;
};

// The suite must match the two bytes the scripted server answers with.
ClientOptions signOnly() {
  ClientOptions o;
  o.suites = {0x0101};
  o.serverEndpoint = kEndpoint;
  return o;
}

TEST(V5ScriptedServer, SignOnlyKeysThenARenegotiationTheServerStarts) {
  Pair p;
  auto session = std::make_shared<Session>(signOnly());
  // The viewer runs on its own thread because each side blocks waiting for the other's messages.
  // Its outcome comes back as text through the future.
  auto viewer = std::async(std::launch::async, [&] {
    refviewer::Viewer v(p.viewerFd, true);
    refviewer::ViewerOptions vo;
    vo.layer = session;
    vo.timeoutMs = 30000;
    v.handshake(vo);
    // The server's request, its final notification and its digest.
    for (int i = 0; i < 3; i++) EXPECT_EQ(v.processMessage(), refviewer::ServerMsg::LayerMsg);
    // SignOnly has no second level.
    try {
      v.processMessage();
    } catch (const refviewer::ViewerError& e) {
      return std::string(e.what());
    }
    // Reached only if the last message was accepted; the search for the error text below then
    // fails and prints this.
    return std::string("no error");
  });

  ScriptedSignOnly s(p.serverFd);
  Bytes transcript = s.handshake(kEndpoint);
  s.send(22, {0, 0, 1}, false);
  // The server's digest uses the peer B label and the viewer's the peer A label, so neither side
  // can pass by echoing the other's digest.
  s.send(22, cat({{2}, s.digest("WqnPeerBSealTag", s.secret, cat({s.pair, transcript}))}));
  // The viewer's notification and digest, bound to the same transcript.
  EXPECT_EQ(s.next(), (std::pair<int, Bytes>{22, {0, 0, 1}}));
  EXPECT_EQ(s.next(),
            (std::pair<int, Bytes>{
                22, cat({{2}, s.digest("WqnPeerASealTag", s.secret, cat({s.pair, transcript}))})}));
  s.send(6, {0, 0, 0});
  EXPECT_EQ(s.next(), (std::pair<int, Bytes>{16, {1}}));  // ClientInit
  // A 4 by 2 desktop, the 16-byte pixel format, and the name behind a one-byte length.
  s.send(16, cat({{0, 4, 0, 2},
                  {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
                  {4, 't', 'e', 's', 't'}}));

  // The server asks for new keys with a cookie of its own.
  Bytes serverCookie2(32, 0x77);
  s.send(22, cat({{0, 1, 0}, serverCookie2}));
  auto [type, answer] = s.next();
  ASSERT_EQ(type, 22);
  ASSERT_EQ(answer.size(), size_t(3 + 32));
  // The viewer repeats the request's first two bytes, sets the third to 1 and adds its own 32-byte
  // cookie.
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 3), (Bytes{0, 1, 1}));
  Bytes clientCookie2(answer.begin() + 3, answer.end());
  // Reusing the first cookie would be wrong: each key establishment needs a fresh one.
  EXPECT_NE(clientCookie2, s.client);
  // The viewer's cookie comes first, as in the handshake, although the server asked this time.
  Bytes pair2 = cat({clientCookie2, serverCookie2});
  // The old secret is the key here, so the new one depends on it as well as on the fresh cookies.
  // The session id stays that of the first handshake, and s.secret is left as it was, so the
  // digests below are given the ratcheted value.
  Bytes ratcheted = hkdf(256, text("WqnPrimeKernelZ"), s.secret, cat({pair2, s.sessionId}), 48);
  // No transcript any more: the digests bind the cookies only.
  EXPECT_EQ(s.next(),
            (std::pair<int, Bytes>{22, cat({{2}, s.digest("WqnPeerASealTag", ratcheted, pair2)})}));
  // The viewer's digest has already arrived by now; in the handshake the server's went first.
  s.send(22, {0, 0, 1}, false);
  s.send(22, cat({{2}, s.digest("WqnPeerBSealTag", ratcheted, pair2)}));
  // Asks for level 2, which this session must refuse; the viewer thread ends with that error.
  s.send(22, {1, 2});
  // Waits for the viewer thread, so the session is read below with nobody else using it.
  std::string error = viewer.get();
  EXPECT_NE(error.find("encryption level 2"), std::string::npos) << error;
  // The first key establishment is not counted, only the renegotiation.
  EXPECT_EQ(session->rekeysCompleted(), 1);
}

// The versions both sides spoke are in the digests; at 6.0 ClientInit and
// ServerInit carry the SDP texts.
TEST(V5ScriptedServer, TheSpokenVersionIsBoundAndSixPointZeroStartsWithSdp) {
  // The viewer answers with the lower of the version it wants and the one the server offers:
  // wanting 6 from a 5.0 server gives 5, and so does wanting 5 from a 6.0 server.
  const struct {
    int wanted;
    uint32_t serverMajor;
    uint32_t answer;
  } cases[] = {{6, 6, 6}, {5, 6, 5}, {6, 5, 5}};
  for (const auto& c : cases) {
    // Labels a failure with both numbers, so 65 means wanted 6, server 5.
    SCOPED_TRACE(c.wanted * 10 + int(c.serverMajor));
    Pair p;
    ClientOptions o = signOnly();
    o.versionMajor = c.wanted;
    auto session = std::make_shared<Session>(o);
    auto viewer = std::async(std::launch::async, [&] {
      refviewer::Viewer v(p.viewerFd, true);
      refviewer::ViewerOptions vo;
      vo.layer = session;
      vo.timeoutMs = 30000;
      vo.sdpOffer = "the offer";
      v.handshake(vo);
      return v.isV6() ? v.sdpAnswer() : v.desktopName();
    });
    ScriptedSignOnly s(p.serverFd);
    Bytes transcript = s.handshake(kEndpoint, c.serverMajor, c.answer);
    s.send(22, {0, 0, 1}, false);
    s.send(22, cat({{2}, s.digest("WqnPeerBSealTag", s.secret, cat({s.pair, transcript}))}));
    EXPECT_EQ(s.next(), (std::pair<int, Bytes>{22, {0, 0, 1}}));
    EXPECT_EQ(
        s.next(),
        (std::pair<int, Bytes>{
            22, cat({{2}, s.digest("WqnPeerASealTag", s.secret, cat({s.pair, transcript}))})}));
    s.send(6, {0, 0, 0});
    if (c.answer == 6) {
      // The offer follows the first byte behind a u32 length, 9 for "the offer".
      EXPECT_EQ(s.next(), (std::pair<int, Bytes>{16, cat({{1}, be32(9), text("the offer")})}));
      // No desktop size or pixel format is sent in this form; the SDP answer ends the message
      // behind its own length of 10.
      s.send(16, cat({{3, 's', 'i', 'x', 0}, be32(10), text("the answer")}));
      EXPECT_EQ(viewer.get(), "the answer");
    } else {
      EXPECT_EQ(s.next(), (std::pair<int, Bytes>{16, {1}}));
      s.send(16, cat({{0, 4, 0, 2},
                      {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
                      {4, 'f', 'i', 'v', 'e'}}));
      EXPECT_EQ(viewer.get(), "five");
    }
    EXPECT_EQ(session->versionMajor(), int(c.answer));
  }
}

// Drives the Session directly on raw streams, without a Viewer. The future is declared after the
// session and the socket pair, so it is destroyed first and waits for the thread that uses them.
TEST(V5ScriptedServer, ASignatureOverAnotherEndpointIsRefused) {
  Pair p;
  Session session(signOnly());
  auto viewer = std::async(std::launch::async, [&] {
    rdr::FdInStream in(p.viewerFd);
    rdr::FdOutStream out(p.viewerFd);
    in.setRewindable(false);
    in.setTimeoutMs(30000);
    try {
      session.open(in, out);
    } catch (const refviewer::ViewerError& e) {
      ::close(p.viewerFd);
      return e.kind() == refviewer::ViewerError::Kind::AuthFailed
                 ? std::string(e.what())
                 : "wrong kind: " + std::string(e.what());
    }
    ::close(p.viewerFd);
    return std::string("opened");
  });
  ScriptedSignOnly s(p.serverFd);
  // A genuine signature by the server's key, but over a text with another port than the viewer
  // expects. Since everything else matches, the endpoint alone can make it fail, and the script
  // need not go on to the digests.
  s.handshake("127.0.0.1::5901");
  std::string error = viewer.get();
  EXPECT_NE(error.find("does not verify"), std::string::npos) << error;
}

}  // namespace
}  // namespace v5client
