#include "kqcore/base/io/DgramSendQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/io/SctpTestUtil_test.h"

namespace io {
namespace {

// Records batches; takes at most `room` datagrams while room is not
// negative, then refuses as a full local queue does.
class BatchRecorder : public sctptest::RecordingDgram {
 public:
  int sendBatch(int count, const DgramOut* dgrams) override {
    batches.push_back(count);
    int take = room < 0 ? count : std::min(count, room);
    if (room >= 0) room -= take;
    if (failNext && count > 0) {
      failNext = false;
      throw plat::Exception("link down");
    }
    for (int i = 0; i < take; i++) send(dgrams[i].count, dgrams[i].ranges);
    return take;
  }
  std::vector<int> batches;
  int room = -1;
};

struct Failures : DgramSendQueue::Callback {
  void sendQueueFailed(const plat::Exception& e) override { errors.push_back(e.str()); }
  std::vector<std::string> errors;
};

struct SendQueueTest : ::testing::Test {
  sctptest::FakeTimers timers;
  BatchRecorder below;
  Failures failures;
  DgramSendQueue queue{&failures};
  SendQueueTest() { queue.setTransport(&below); }

  void sendText(const std::string& s) { queue.sendBytes(s.data(), int(s.size())); }
  std::vector<std::string> sentTexts() const {
    std::vector<std::string> out;
    for (const sctptest::Bytes& b : below.sent) out.emplace_back(b.begin(), b.end());
    return out;
  }
};

TEST_F(SendQueueTest, OnePassGoesOutAsOneBatchAtTheNextPass) {
  rdr::Bytes parts[2] = {{2, reinterpret_cast<const uint8_t*>("ab")},
                         {1, reinterpret_cast<const uint8_t*>("c")}};
  queue.send(2, parts);
  sendText("d");
  sendText("");
  EXPECT_TRUE(below.sent.empty());
  EXPECT_EQ(queue.queuedDatagrams(), 3);
  EXPECT_EQ(queue.queuedBytes(), 4);
  timers.runDue();
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"abc", "d", ""}));
  EXPECT_EQ(below.batches, std::vector<int>{3});
  EXPECT_EQ(queue.queuedDatagrams(), 0);
  // Nothing queued: the next pass sends nothing.
  timers.advanceMs(5);
  EXPECT_EQ(below.batches.size(), 1u);
  // The names and sizes are the transport's.
  EXPECT_EQ(queue.mtu(), below.mtuValue);
  EXPECT_STREQ(queue.displayName(), "recording");
  EXPECT_FALSE(queue.receive());
}

TEST_F(SendQueueTest, AFullQueueIsSentAtOnce) {
  for (int i = 0; i < DgramSendQueue::kMaxDatagrams; i++) sendText(std::to_string(i));
  EXPECT_EQ(below.sent.size(), size_t(DgramSendQueue::kMaxDatagrams));
  EXPECT_EQ(queue.queuedDatagrams(), 0);
  // By bytes too.
  std::string big(DgramSendQueue::kMaxBytes / 2, 'b');
  sendText(big);
  sendText(big);
  EXPECT_EQ(below.sent.size(), size_t(DgramSendQueue::kMaxDatagrams) + 2);
}

TEST_F(SendQueueTest, WhatTheLocalQueueRefusesWaitsInOrder) {
  below.room = 2;
  for (int i = 0; i < 5; i++) sendText(std::to_string(i));
  timers.runDue();
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(queue.queuedDatagrams(), 3);
  // New datagrams wait behind the old ones.
  sendText("5");
  below.room = 1;
  timers.advanceMs(DgramSendQueue::kRetryMs);
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"0", "1", "2"}));
  below.room = -1;
  timers.advanceMs(DgramSendQueue::kRetryMs);
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_TRUE(failures.errors.empty());
}

// Flagged ranges go out by reference (what the caller has there when they
// are sent or copyStable is called), the others as copied; both keep their
// order in and across datagrams while some wait behind a refusal.
TEST_F(SendQueueTest, StableRangesAreSentByReference) {
  char kept[3][3] = {"k0", "k1", "k2"};
  char copied[3][3] = {"c0", "c1", "c2"};
  below.room = 1;
  for (int i = 0; i < 3; i++) {
    rdr::Bytes parts[3] = {{2, reinterpret_cast<const uint8_t*>(copied[i])},
                           {2, reinterpret_cast<const uint8_t*>(kept[i])},
                           {1, reinterpret_cast<const uint8_t*>("-")}};
    queue.sendStable(3, parts, 0b010);
  }
  EXPECT_EQ(queue.queuedBytes(), 15);
  timers.runDue();
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"c0k0-"});
  // A datagram queued behind the waiting ones.
  char late[] = "late";
  rdr::Bytes tail[2] = {{4, reinterpret_cast<const uint8_t*>(late)},
                        {1, reinterpret_cast<const uint8_t*>("!")}};
  queue.sendStable(2, tail, 0b01);
  for (auto& k : kept) k[0] = 'K';
  for (auto& c : copied) c[0] = 'C';
  late[0] = 'L';
  EXPECT_EQ(queue.queuedDatagrams(), 3);
  EXPECT_EQ(queue.queuedBytes(), 15);
  // Copied now, the bytes may change again.
  queue.copyStable();
  for (auto& k : kept) k[0] = 'X';
  late[0] = 'X';
  below.room = -1;
  timers.advanceMs(DgramSendQueue::kRetryMs);
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"c0k0-", "c1K1-", "c2K2-", "Late!"}));
  EXPECT_EQ(queue.queuedBytes(), 0);
}

TEST_F(SendQueueTest, AFullQueueThatCannotDrainRefusesTheSend) {
  below.room = 0;
  for (int i = 0; i < DgramSendQueue::kMaxDatagrams; i++) sendText(std::to_string(i));
  EXPECT_THROW(sendText("over"), DgramDropException);
  // The batch form stops at the refusal instead.
  rdr::Bytes b{1, reinterpret_cast<const uint8_t*>("x")};
  DgramOut outs[2] = {{1, &b}, {1, &b}};
  EXPECT_EQ(queue.sendBatch(2, outs), 0);
  below.room = -1;
  EXPECT_TRUE(queue.flush());
  ASSERT_EQ(below.sent.size(), size_t(DgramSendQueue::kMaxDatagrams));
  EXPECT_EQ(sentTexts().back(), std::to_string(DgramSendQueue::kMaxDatagrams - 1));
}

TEST_F(SendQueueTest, AFailureEmptiesTheQueue) {
  // At the pass: the callback hears of it.
  sendText("a");
  below.failNext = true;
  timers.runDue();
  EXPECT_EQ(failures.errors, std::vector<std::string>{"link down"});
  EXPECT_EQ(queue.queuedDatagrams(), 0);
  // Flushed by the owner: thrown.
  sendText("b");
  below.failNext = true;
  EXPECT_THROW(queue.flush(), plat::Exception);
  EXPECT_EQ(queue.queuedDatagrams(), 0);
  timers.advanceMs(2);
  EXPECT_EQ(failures.errors.size(), 1u);
  EXPECT_TRUE(below.sent.empty());
}

TEST_F(SendQueueTest, ChangingTransportSendsWhatWaitsToTheOldOne) {
  sendText("old");
  BatchRecorder next;
  queue.setTransport(&next);
  sendText("new");
  timers.runDue();
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"old"});
  ASSERT_EQ(next.sent.size(), 1u);
  queue.setTransport(nullptr);
  EXPECT_THROW(sendText("none"), plat::Exception);
}

// The default batch of a transport: one send each, stopping at a refusal,
// and a failure of a later datagram ends the batch before it.
TEST(DgramTest, DefaultBatchSendsOneByOne) {
  sctptest::RecordingDgram d;
  rdr::Bytes b[3] = {{1, reinterpret_cast<const uint8_t*>("a")},
                     {1, reinterpret_cast<const uint8_t*>("b")},
                     {1, reinterpret_cast<const uint8_t*>("c")}};
  DgramOut outs[3] = {{1, &b[0]}, {1, &b[1]}, {1, &b[2]}};
  EXPECT_EQ(d.sendBatch(3, outs), 3);
  d.dropNext = 1;
  EXPECT_EQ(d.sendBatch(3, outs), 0);
  d.failNext = true;
  EXPECT_THROW(d.sendBatch(3, outs), plat::Exception);
  EXPECT_EQ(d.sendBatch(3, outs), 3);
  EXPECT_EQ(d.sent.size(), 6u);
}

}  // namespace
}  // namespace io
