// The coprocess's relay of interactive PAM conversations, between a channel
// standing for the unprivileged server and scripted helpers: its own handles
// and PAM service, requests it cannot relay answered at once, helpers that
// leave or stay silent, and users whose failures are being delayed.
#include "app/ktvqrootcoproc/ItcPamRelay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kqcore/base/io/Blacklist.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"
#include "libs/intText/svr/unix/ScriptedPamHelper_test.h"

namespace coproc {
namespace {

using namespace intText::test;

// The server's end: every reply, as its name and body in hex.
class ServerEnd : public io::MsgIpc::Reader {
 public:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    std::string body;
    while (!in.atEnd()) body.push_back(char(in.readU8()));
    replies.push_back(std::string(name) + " " + hex(body));
    return true;
  }
  std::vector<std::string> replies;
};

class ItcPamRelayTest : public ::testing::Test {
 protected:
  ItcPamRelayTest() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    server_.ioAccept(new io::FdIo(fds[0], true, false));
    root_.ioAccept(new io::FdIo(fds[1], true, false));
    server_.addReader("ItcPamBeginResult", &end_);
    server_.addReader("ItcPamContinueResult", &end_);
    sysauth::pamApplicationNameParam().setParam("ownservice", plat::kPriorityPreference);
  }
  ~ItcPamRelayTest() override {
    sysauth::pamApplicationNameParam().resetToDefault(false);
    io::Blacklist::thresholdParam().resetToDefault(false);
  }

  void send(const char* name, const std::string& body) {
    rdr::FramedOutStream& out = server_.writeMsg(name);
    out.writeBytes(reinterpret_cast<const uint8_t*>(body.data()), int(body.size()));
    out.endMsg(true);
  }
  void begin(const std::string& user, const std::string& service = "theirs") {
    send("ItcPamBegin", str32(user) + str8("") + str8(service) + "\x01");
  }
  // Runs the loop until `n` replies have come (bounded).
  void awaitReplies(size_t n, int ms = 10000) {
    for (int i = 0; i < ms / 20 && end_.replies.size() < n; i++) loop_.processEvents(20);
  }
  void settle(int ms) {
    for (int i = 0; i < ms / 20; i++) loop_.processEvents(20);
  }

  io::FdSelectManager loop_;
  ServerEnd end_;
  FailureDelay delay_;
  io::MsgIpc server_{nullptr, "server"};
  io::MsgIpc root_{nullptr, "root"};
  ItcPamRelay relay_{&root_, &delay_};
};

TEST_F(ItcPamRelayTest, ConversationsRunUnderItsHandlesAndItsService) {
  ScriptedHelper helper({{"ItcPamBeginResult", prompt()},
                         {"ItcPamContinueResult", be32(uint32_t(-1)) + str32("bob")}});
  relay_.setHelperPath(helper.path().c_str());
  for (size_t round = 0; round < 2; round++) {
    begin("alice");
    awaitReplies(round + 1);
  }
  ASSERT_EQ(end_.replies.size(), 2u);
  // The helper's handle 0 becomes the relay's own.
  EXPECT_EQ(end_.replies[0], "ItcPamBeginResult " + hex(prompt()));
  EXPECT_EQ(end_.replies[1], "ItcPamBeginResult " + hex(be32(1) + prompt().substr(4)));
  EXPECT_EQ(relay_.conversations(), 2u);
  send("ItcPamContinue", be32(1) + std::string(2, '\0'));
  awaitReplies(3);
  ASSERT_EQ(end_.replies.size(), 3u);
  EXPECT_EQ(end_.replies[2], "ItcPamContinueResult " + hex(be32(uint32_t(-1)) + str32("bob")));
  // A verdict ends the conversation here; the server's end changes nothing.
  EXPECT_EQ(relay_.conversations(), 1u);
  send("ItcPamEnd", be32(1));
  send("ItcPamEnd", be32(0));
  settle(300);
  EXPECT_EQ(relay_.conversations(), 0u);
  std::vector<std::string> got = helper.got();
  ASSERT_GE(got.size(), 3u);
  // The coprocess's own service, whatever the server named; the helper's
  // conversation is always 0.
  EXPECT_EQ(got[0],
            hex(str8("ItcPamBegin") + str32("alice") + str8("") + str8("ownservice") + "\x01"));
  EXPECT_NE(std::find(got.begin(), got.end(),
                      hex(str8("ItcPamContinue") + be32(0) + std::string(2, '\0'))),
            got.end());
}

// Every request the server waits for is answered, also when it cannot be
// relayed: the server's whole loop waits meanwhile.
TEST_F(ItcPamRelayTest, RequestsItCannotRelayAreAnsweredAtOnce) {
  auto failure = [](const std::string& name, const std::string& text) {
    return name + " " + hex(be32(uint32_t(-4)) + str32(text) + str8(""));
  };
  send("ItcPamContinue", be32(5) + std::string(2, '\0'));
  awaitReplies(1);
  ASSERT_EQ(end_.replies.size(), 1u);
  EXPECT_EQ(end_.replies[0], failure("ItcPamContinueResult", "Unknown PAM conversation"));
  // A request that cannot be read is refused; the channel stays.
  begin(std::string(1025, 'u'));
  awaitReplies(2);
  ASSERT_EQ(end_.replies.size(), 2u);
  EXPECT_EQ(end_.replies[1], failure("ItcPamBeginResult", "String exceeds maximum length"));
  end_.replies.erase(end_.replies.begin());

  ScriptedHelper leaving(std::vector<ScriptedHelper::Reply>{{"exit", ""}});
  relay_.setHelperPath(leaving.path().c_str());
  begin("alice");
  awaitReplies(2);
  ASSERT_EQ(end_.replies.size(), 2u);
  EXPECT_EQ(end_.replies[1], failure("ItcPamBeginResult", "PAM helper ended without an answer"));

  relay_.setHelperPath("/nonexistent/ktvqpamhelper");
  begin("alice");
  awaitReplies(3);
  ASSERT_EQ(end_.replies.size(), 3u);
  EXPECT_EQ(end_.replies[2].rfind("ItcPamBeginResult " + hex(be32(uint32_t(-4))), 0), 0u);
  settle(200);
  EXPECT_EQ(relay_.conversations(), 0u);
}

// With a threshold of one failure, the user's next begin is refused at once
// without a helper, while another user goes on.
TEST_F(ItcPamRelayTest, UsersWhoseFailuresAreDelayedAreRefusedAtOnce) {
  io::Blacklist::thresholdParam().setParam("1", plat::kPriorityPreference);
  ScriptedHelper refusing(
      {{"ItcPamBeginResult", prompt()}, {"ItcPamContinueResult", be32(uint32_t(-2))}});
  relay_.setHelperPath(refusing.path().c_str());
  begin("alice");
  awaitReplies(1);
  send("ItcPamContinue", be32(0) + std::string(2, '\0'));
  awaitReplies(2);
  ASSERT_EQ(end_.replies.size(), 2u);
  EXPECT_EQ(end_.replies[1], "ItcPamContinueResult " + hex(be32(uint32_t(-2))));
  size_t helpersBefore = refusing.got().size();
  begin("alice");
  awaitReplies(3);
  ASSERT_EQ(end_.replies.size(), 3u);
  EXPECT_EQ(end_.replies[2], "ItcPamBeginResult " + hex(be32(uint32_t(-2))));
  EXPECT_EQ(refusing.got().size(), helpersBefore) << "a helper was asked";
  begin("bob");
  awaitReplies(4);
  ASSERT_EQ(end_.replies.size(), 4u);
  // Handles are not reused at once.
  EXPECT_EQ(end_.replies[3], "ItcPamBeginResult " + hex(be32(1) + prompt().substr(4)));
}

}  // namespace
}  // namespace coproc
