// The RA2 family against the server program on loopback: the RA2 test client
// (keys and protection computed on its own from the primitives) logs in with
// the classic password over each number, reaches the normal state and reads
// the first framebuffer update; a wrong password is refused with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/libs/rfbsec/Ra2TestClient_test.h"
#include "libs/qorSvr/Ra2Wire_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/v5client/LongExponentKey.h"

namespace qorSvr {
namespace {

using ra2wire::ra2Be;
using ra2wire::ra2Str8;
using ra2wire::Ra2Stream;
using ra2wire::ra2U16;
using ra2wire::ra2U8;
using ra2wire::SocketWire;

// Offered by SecurityTypes=RA2,RA2ne, in the families' order.
const std::vector<int> kOffered = {13, 133, 5, 129, 6, 130};

struct Ra2Case {
  int number;
  bool rightPassword;
};

class ServeRa2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    rfbsec::test::viewerKey();
  }
  void TearDown() override {
    if (HasFailure() && server) ADD_FAILURE() << "server log:\n" << server->run.err();
  }

  // One connection through the security phase with the password; the right
  // one goes on to ServerInit and a whole first update, a wrong one ends
  // with the refusal over the streams the type then uses, and the server
  // closes. `placeholder`: the server still showed its picture from before
  // the agent, and would drop this viewer when the desktop changes size.
  void login(const Ra2Case& c, bool* placeholder) {
    SocketWire wire(server->connect());
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(wire.take(4), "RFB ");
    wire.take(8);
    wire.send("RFB 003.008\n");
    std::vector<int> offered;
    for (char t : wire.take(ra2Be(wire.take(1)))) offered.push_back(uint8_t(t));
    ASSERT_EQ(offered, kOffered);
    wire.send(ra2U8(c.number));

    rfbsec::test::Ra2Client client(wire, c.number);
    client.keyExchange();
    if (HasFatalFailure()) return;
    Ra2Stream stream(wire, client);
    EXPECT_EQ(stream.read(1), ra2U8(2)) << "mask: the password alone";
    stream.write(ra2Str8("") + ra2Str8(c.rightPassword ? kConfigPassword : "not-the-password"));
    if (c.number == 13 || c.number == 133) client.rekey();
    stream.setProtected(c.number != 6 && c.number != 130);
    if (!c.rightPassword) {
      EXPECT_EQ(stream.readU32(), 1u);
      EXPECT_EQ(stream.read(stream.readU32()), kBadPasswordText);
      EXPECT_TRUE(wire.closedQuietly());
      return;
    }
    ASSERT_EQ(stream.readU32(), 0u);

    stream.write(ra2U8(1));
    std::string init = stream.read(24);
    ASSERT_EQ(init.size(), 24u);
    int width = int(ra2Be(init.substr(0, 2))), height = int(ra2Be(init.substr(2, 2)));
    if (width != kWidth || height != kHeight) {
      *placeholder = true;
      return;
    }
    int bytesPerPixel = uint8_t(init[4]) / 8;
    stream.read(ra2Be(init.substr(20, 4)));

    stream.write(ra2U8(3) + ra2U8(0) + ra2U16(0) + ra2U16(0) + ra2U16(width) + ra2U16(height));
    std::string head = stream.read(4);
    ASSERT_EQ(head.size(), 4u);
    ASSERT_EQ(uint8_t(head[0]), 0) << "a FramebufferUpdate first";
    std::vector<bool> covered(size_t(width) * size_t(height));
    for (uint32_t i = 0, n = ra2Be(head.substr(2, 2)); i < n; i++) {
      std::string rect = stream.read(12);
      ASSERT_EQ(rect.size(), 12u);
      uint32_t rx = ra2Be(rect.substr(0, 2)), ry = ra2Be(rect.substr(2, 2));
      uint32_t w = ra2Be(rect.substr(4, 2)), h = ra2Be(rect.substr(6, 2));
      ASSERT_EQ(ra2Be(rect.substr(8, 4)), 0u) << "Raw, the only encoding asked for";
      ASSERT_LE(rx + w, uint32_t(width));
      ASSERT_LE(ry + h, uint32_t(height));
      ASSERT_EQ(stream.read(size_t(w) * h * size_t(bytesPerPixel)).size(),
                size_t(w) * h * size_t(bytesPerPixel));
      for (uint32_t y = ry; y < ry + h; y++)
        for (uint32_t x = rx; x < rx + w; x++) covered[size_t(y) * size_t(width) + x] = true;
    }
    EXPECT_EQ(std::count(covered.begin(), covered.end(), false), 0) << "the whole desktop";
  }

  Xvfb x;
  std::unique_ptr<Server> server;
};

TEST_F(ServeRa2Test, EveryNumberLogsInAndAWrongPasswordIsRefused) {
  PasswordConfig config;
  std::vector<std::string> args = config.args();
  args.emplace_back("SecurityTypes=RA2,RA2ne");
  server = std::make_unique<Server>(x, std::vector<std::string>{}, freePort(), args);
  ASSERT_TRUE(server->run.waitForStderr("agent connected"));

  const Ra2Case cases[] = {{13, true}, {133, true}, {5, true},   {129, true},
                           {6, true},  {130, true}, {13, false}, {6, false}};
  for (const Ra2Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.number << (c.rightPassword ? " right" : " wrong"));
    bool placeholder = true;
    for (auto end = Clock::now() + std::chrono::seconds(60); placeholder && Clock::now() < end;
         sleepMs(placeholder ? 200 : 0)) {
      placeholder = false;
      login(c, &placeholder);
      if (HasFatalFailure()) return;
    }
    EXPECT_FALSE(placeholder) << "the agent's desktop never came";
  }
  EXPECT_EQ(server->run.err().find(kConfigPassword), std::string::npos);
  EXPECT_EQ(server->terminate(), 0);
}

// The server encrypts its nonce under the viewer's key before any login: a
// key with a long exponent is refused before it costs anything, and the
// next viewer logs in.
TEST_F(ServeRa2Test, ViewerKeyWithALongExponentIsRefusedBeforeTheServerEncrypts) {
  PasswordConfig config;
  std::vector<std::string> args = config.args();
  args.emplace_back("SecurityTypes=RA2,RA2ne");
  server = std::make_unique<Server>(x, std::vector<std::string>{}, freePort(), args);
  ASSERT_TRUE(server->run.waitForStderr("agent connected"));
  std::shared_ptr<crypto::RsaPrivateKey> hostile = v5client::longExponentKey(2048, 2047);
  for (int number : {6, 13}) {
    SCOPED_TRACE(number);
    SocketWire wire(server->connect());
    ASSERT_TRUE(wire.ok());
    wire.take(12);
    wire.send("RFB 003.008\n");
    wire.take(ra2Be(wire.take(1)));
    wire.send(ra2U8(number));
    rfbsec::test::Ra2Client client(wire, number);
    client.readServerKey();
    if (HasFatalFailure()) return;
    wire.send(client.keyMsg(*hostile));
    EXPECT_TRUE(wire.closedQuietly()) << "no nonce under the viewer's key";
  }
  auto refusals = [&] {
    const std::string log = server->run.err(),
                      line = "Closing: [ProtocolError] Protocol error: illegal public exponent";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
    return n;
  };
  for (auto end = Clock::now() + std::chrono::seconds(10); refusals() < 2 && Clock::now() < end;)
    sleepMs(20);
  EXPECT_EQ(refusals(), 2u) << server->run.err();
  bool placeholder = true;
  for (auto end = Clock::now() + std::chrono::seconds(60); placeholder && Clock::now() < end;
       sleepMs(placeholder ? 200 : 0)) {
    placeholder = false;
    login({6, true}, &placeholder);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(server->terminate(), 0);
}

}  // namespace
}  // namespace qorSvr
