// The association's packets leave through its send queue: in order with
// the packets it sends itself, and with the transport's failures reaching
// the association as they did when every packet went out on its own.
#include <gtest/gtest.h>

#include "kqcore/base/io/SctpAssocLink_test.h"
#include "kqcore/base/io/SctpChunks.h"
#include "kqcore/base/io/SctpIo.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace io {
namespace {

// The chunk types of a packet as the path carried it.
std::vector<uint8_t> queuedTestChunkTypes(const sctptest::Bytes& d) {
  std::vector<uint8_t> types;
  size_t off = size_t(kSctpCommonHeaderLen);
  while (off + 4 <= d.size()) {
    types.push_back(d[off]);
    size_t len = size_t(d[off + 2] << 8 | d[off + 3]);
    if (len < 4) break;
    off += (len + 3) & ~size_t(3);
  }
  return types;
}

TEST(SctpSendQueueTest, ControlPacketsLeaveAfterTheQueuedData) {
  // The pumps outlive the pair, whose end calls them.
  sctpassoc::Pump sender(64 << 10, 1, 2), reader(0, 2, 1);
  sctpassoc::Pair pair;
  ASSERT_TRUE(pair.connect());
  SctpIo* client = pair.result.io;
  sender.attach(client);
  reader.attach(pair.accepted.ios.at(0));
  ASSERT_TRUE(pair.path.runUntil([&] { return reader.received == sender.toSend; }, 20000));
  pair.path.runUntil([] { return false; }, 200);  // idle: no pacing slot pending

  // New data goes into the queue within this pass...
  const std::vector<sctptest::Bytes>& sent = pair.path.b->sent;
  size_t before = sent.size();
  sender.toSend += 16 << 10;
  sender.ioWritable(client);
  EXPECT_EQ(sent.size(), before);
  // ...and a HEARTBEAT from the peer in the same pass is answered at once,
  // behind it.
  rdr::MemOutStream hb;
  writeCommonHeader(hb, 9899, 5000, client->ownTag());
  const uint8_t info[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  writeHeartbeatChunk(hb, info, sizeof info);
  client->receivePacket(int(hb.length()), static_cast<const uint8_t*>(hb.data()));
  size_t firstData = sent.size(), heartbeatAck = sent.size();
  for (size_t i = before; i < sent.size(); i++) {
    for (uint8_t t : queuedTestChunkTypes(sent[i])) {
      if (t == kSctpData && firstData == sent.size()) firstData = i;
      if (t == kSctpHeartbeatAck && heartbeatAck == sent.size()) heartbeatAck = i;
    }
  }
  ASSERT_LT(heartbeatAck, sent.size());
  EXPECT_LT(firstData, heartbeatAck);
  ASSERT_TRUE(pair.path.runUntil([&] { return reader.received == sender.toSend; }, 20000));
  EXPECT_EQ(reader.corrupt, 0u);
  client->shutdown(true, true);
  pair.accepted.ios[0]->shutdown(true, true);
  EXPECT_TRUE(pair.allGone(10000));
}

TEST(SctpSendQueueTest, AFailingTransportUnderQueuedDataClosesTheAssociation) {
  // The pumps outlive the pair, whose end calls them.
  sctpassoc::Pump sender(1 << 20, 1, 2), reader(0, 2, 1);
  sctpassoc::Pair pair;
  ASSERT_TRUE(pair.connect());
  SctpIo* client = pair.result.io;
  sender.attach(client);
  reader.attach(pair.accepted.ios.at(0));
  ASSERT_TRUE(pair.path.runUntil([&] { return reader.received > 0; }, 20000));
  pair.path.b->failSends = true;
  ASSERT_TRUE(pair.path.runUntil([&] { return !sender.error.empty(); }, 20000))
      << "state " << int(client->state());
  EXPECT_NE(sender.error.find("Transport error: link down"), std::string::npos) << sender.error;
  // The reader's error closed it, and it told its handler.
  ASSERT_TRUE(pair.path.runUntil([&] { return sender.shutdownCalls == 1; }, 1000));
  pair.accepted.ios[0]->shutdown(false, false);
}

}  // namespace
}  // namespace io
