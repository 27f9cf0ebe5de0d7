// A 5.0 session over a brokered connection, end to end on loopback: the
// viewer's cloud end answers an offer made by hand, runs the checks against
// the server's own ICE end, takes the server's SCTP association, and over it
// the 5.0 client meets the server's RA4-PSK factory, whose transport carries
// the keys of the two offers as the server's offer callback sets them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "kqcore/libs/rfb/SProtoV5.h"
#include "kqcore/libs/rfbsec/Ra4TestKit_test.h"
#include "tools/refviewer/CloudServerEnd_test.h"
#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/v5client/CloudOptions.h"
#include "tools/v5client/PskServer_test.h"

namespace v5client {
namespace {

using namespace refviewer::cloudtest;

constexpr int kServerBits = PskServer::kKeyBits;

TEST(V5CloudSession, ThePskSuiteRunsOverTheServersAssociation) {
  PskServer pskServer;

  io::FdSelectManager loop;
  ServerChecks server;
  OfferParts parts;
  parts.records = {udpRecord(server.address)};
  parts.keyHash = sha256Of(rfbsec::ra4test::rsaKey(kServerBits));
  refviewer::CloudPeer::Options options = loopbackOptions();
  // The 256-bit suites need a 2048-bit key on both sides.
  options.viewerKey = std::make_shared<crypto::RsaPrivateKey>();
  options.viewerKey->copy(rfbsec::ra4test::rsaKey(kServerBits));
  refviewer::CloudPeer peer(makeOffer(parts), options);
  ServerView answer(peer.answer());
  hosted::BedPtr app = decode(peer.applicationData());
  Bytes viewerPsk = bytesOf(app->asMap().get("any/rfb-psk").asOpaque().value);
  Bytes viewerHash = bytesOf(app->asMap().get("any/rfb-rsa-sha256").asOpaque().value);

  // What the offer callback adds to a connected brokered transport.
  std::unique_ptr<rfbsec::test::V5Owner> owner;
  server.onConnected = [&](io::Io* io) {
    server.io = nullptr;
    owner = pskServer.accept(io, parts.psk, viewerPsk, viewerHash);
  };
  server.start(answer, parts.secret);

  ClientOptions co;
  useCloudPeer(peer, co);
  auto session = std::make_shared<Session>(co);
  std::atomic<bool> done{false};
  std::string error;
  std::thread viewer([&] {
    int fd = -1;
    try {
      fd = peer.connectDirect();
      refviewer::Viewer v(fd, false);
      refviewer::ViewerOptions vo;
      vo.layer = session;
      v.handshake(vo);
    } catch (const refviewer::ViewerError& e) {
      error = e.what();
    } catch (const plat::Exception& e) {
      error = e.str();
    }
    done = true;
    // The bridge ends the association once the viewer hangs up.
    if (fd >= 0) ::close(fd);
  });
  iotest::runUntil(
      loop, [&] { return done.load(); }, iotest::kDeadlineMs, 5);
  viewer.join();
  ASSERT_EQ(error, "") << server.failed << (owner ? owner->conn.getCloseInfo().message() : "");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->conn.getState(), rfb::SConnection::kNormal);
  // The strongest suite was chosen; both ends hold the same session id.
  EXPECT_EQ(session->suite().id, 0x0f03);
  auto* proto = dynamic_cast<rfb::SProtoV5Up*>(owner->conn.getSProto());
  ASSERT_TRUE(proto && proto->getCipher());
  const plat::MBuf<unsigned char>& id = proto->getCipher()->getCore().getSessionId();
  EXPECT_EQ(std::vector<uint8_t>(id.data(), id.data() + id.length()),
            std::vector<uint8_t>(
                session->keys().sessionId().data(),
                session->keys().sessionId().data() + session->keys().sessionId().length()));
  iotest::runUntil(
      loop, [&] { return owner->conn.getState() == rfb::SConnection::kClosed; }, 10000, 5);
}

}  // namespace
}  // namespace v5client
