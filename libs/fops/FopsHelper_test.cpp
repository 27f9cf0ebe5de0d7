// The helper's request stream on a real channel, spoken with the reference
// viewer's own encoder and decoder of the requests and answers.
#include "libs/fops/FopsHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "libs/fops/FopsTestSupport_test.h"
#include "tools/refviewer/FopsClient.h"

namespace fops {
namespace {

using refviewer::FopsAnswer;
using refviewer::FopsClient;
using refviewer::FopsRequest;

// The server's end: every "fops" body and notification in order.
struct ServerEnd : io::MsgIpc::Callback, io::MsgIpc::Reader {
  // Both message names are routed to this one reader; `readMsg` tells them apart by name.
  ServerEnd() {
    ipc = &channel;
    channel.addReader("fops", this);
    channel.addReader("fopsNotification", this);
  }
  ~ServerEnd() override {
    channel.removeReader(this);
    ipc = nullptr;
  }
  void ipcClosed(io::MsgIpc*) override { closed = true; }
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    if (!std::strcmp(name, "fopsNotification")) {
      notifications.push_back(in.readU8());
      return true;
    }
    // A body may arrive in pieces: `current` keeps what has come so far between calls and is
    // stored and cleared only once the message has ended.
    if (readReady(in, current) != ReadResult::End) return false;
    bodies.push_back(current);
    current.clear();
    return true;
  }
  io::MsgIpc channel{this, "serverEnd"};
  std::vector<std::string> bodies;
  std::vector<int> notifications;
  std::string current;
  bool closed = false;
};

class FopsHelperTest : public ::testing::Test {
 protected:
  // Joins the two channels by a socket pair, so the server's end and the helper both live in the
  // test process and talk through real descriptors.
  FopsHelperTest() {
    char templ[] = "/tmp/fopshelper-XXXXXX";
    home = mkdtemp(templ);
    int fds[2];
    iotest::socketPair(fds);
    server.channel.ioAccept(new io::FdIo(fds[0], true, false));
    helper = std::make_unique<FopsHelper>(new io::FdIo(fds[1], true, false), home);
  }
  ~FopsHelperTest() override {
    // The helper goes first, while the server's end and the home folder still exist.
    helper.reset();
    std::system(("rm -rf " + home).c_str());
  }
  void send(const std::string& body) {
    rdr::FramedOutStream& os = server.channel.writeMsg("fops");
    os.writeBytes(body.data(), int(body.size()));
    os.endMsg(true);
  }
  // The next `n` answers, decoded as listings when `lists`.
  std::vector<FopsAnswer> answers(size_t n, bool lists = false) {
    // Nothing moves between the two ends until the event loop runs, so this is where the helper
    // gets to read requests and its answers come back.
    EXPECT_TRUE(iotest::runUntil(
        mgr, [&] { return server.bodies.size() >= n; }, 20000, 5));
    std::vector<FopsAnswer> out;
    // Also bounded by what has arrived: after a failed wait the result is shorter than `n`, and
    // the callers' size checks stop the test before indexing it.
    for (size_t i = 0; i < n && i < server.bodies.size(); i++)
      out.push_back(FopsClient::decode(server.bodies[i], lists));
    // Removes just the answers returned. Any that came early stay for the next call, which
    // therefore continues where this one stopped.
    server.bodies.erase(server.bodies.begin(),
                        server.bodies.begin() + long(std::min(n, server.bodies.size())));
    return out;
  }
  static std::string request(uint32_t id, FopsRequest::Op op, const std::string& folder,
                             const std::string& name = {}, const std::string& newName = {}) {
    return FopsClient::encode(id, FopsRequest{op, folder, name, newName});
  }

  io::FdSelectManager mgr;
  std::string home;
  ServerEnd server;
  std::unique_ptr<FopsHelper> helper;
};

TEST_F(FopsHelperTest, RequestsFormOneStreamAcrossMessages) {
  std::ofstream(home + "/file") << "abc";
  std::string mk = request(1, FopsRequest::kMkdir, "", "made");
  std::string ls = request(2, FopsRequest::kList, home);
  // Two requests in one body, the second cut across into a third body.
  send(mk + ls.substr(0, 7));
  // The cuts fall inside fields. The first 7 bytes of the listing are its length and three bytes
  // of the id; these 3 are the last id byte, the operation and the first byte of the folder's
  // length.
  send(ls.substr(7, 3));
  send(ls.substr(10));
  std::vector<FopsAnswer> got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 1u);
  EXPECT_TRUE(got[0].ok) << got[0].error;
  // Asks for listing decoding this time, since the answer to the mkdir carried no entries. Finding
  // "made" in the listing also shows that the requests ran in the order sent.
  got = answers(1, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 2u);
  ASSERT_EQ(got[0].entries.size(), 2u);
  EXPECT_EQ(got[0].entries[0].name, "file");
  EXPECT_EQ(got[0].entries[0].size, 3u);
  EXPECT_EQ(got[0].entries[1].name, "made");
  EXPECT_TRUE(got[0].entries[1].directory);
  EXPECT_EQ(server.notifications, std::vector<int>{1}) << "once, at the first request";
}

TEST_F(FopsHelperTest, AMalformedRequestGetsAnErrorAndTheNextIsStillServed) {
  // Puts the U32 length before a hand-made body. Only its lowest byte is filled in, so a body must
  // stay under 256 bytes.
  auto record = [](const std::string& body) {
    std::string r(4, '\0');
    r[3] = char(body.size());
    return r + body;
  };
  std::string id7("\0\0\0\x07", 4);
  std::string good = request(8, FopsRequest::kMkdir, "", "ok");
  // In the first record operation 9 has a valid empty folder, so nothing but the operation number
  // is wrong. The third announces a string of 9 bytes and has 2. The last bad record is a single
  // byte, too short for the U32 id. All travel in one body with the good request behind them.
  send(record(id7 + "\x09" + std::string(4, '\0')) +                 // unknown operation
       record(id7 + "\x01") +                                        // folder missing
       record(id7 + "\x01" + std::string("\0\0\0\x09", 4) + "ab") +  // string cut short
       record(id7 + "\x01" + std::string(4, '\0') + "tail") +        // bytes left over
       record("\x01") + good);                                       // no id
  std::vector<FopsAnswer> got = answers(6);
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_FALSE(got[i].ok);
    EXPECT_EQ(got[i].error, "Malformed request");
    // The id is echoed where it could be read, in the first four; the record without one is
    // answered with 0.
    EXPECT_EQ(got[i].id, i < 4 ? 7u : 0u);
  }
  EXPECT_EQ(got[5].id, 8u);
  EXPECT_TRUE(got[5].ok);
  // Looks on disk as well, so the good request is known to have run and not merely been answered.
  struct stat st;
  EXPECT_EQ(stat((home + "/ok").c_str(), &st), 0);
}

TEST_F(FopsHelperTest, ARequestLongerThanTheBoundEndsTheHelper) {
  // This length is 2147483647, far above the bound of 65536. One byte follows it, so the error
  // answer can only come from the length itself, not from a completed request.
  std::string length("\x7f\xff\xff\xff", 4);
  send(length + "x");
  std::vector<FopsAnswer> got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].error, "Request too long");
  // The answer may arrive before the close is noticed, so the loop runs on until `ipcClosed` has
  // set the flag.
  EXPECT_TRUE(iotest::runUntil(
      mgr, [&] { return server.closed; }, 20000, 5));
  EXPECT_TRUE(helper->finished());
  // No 1 comes before the 0: that notification is sent when a request is handled, and this one is
  // refused before that.
  EXPECT_EQ(server.notifications, std::vector<int>{0});
}

}  // namespace
}  // namespace fops
