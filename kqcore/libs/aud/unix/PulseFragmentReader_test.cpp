// The reading side of a capture, fed by a stand-in for the record stream.
#include "kqcore/libs/aud/unix/PulseFragmentReader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/libs/aud/unix/PulseException.h"

namespace aud {
namespace {

constexpr int kFrameBytes = 4;

// Fragments in order: bytes of data, a hole (no data) or a failing peek.
class Fragments : public PulseFragmentSource {
 public:
  struct Item {
    std::string data;
    bool hole = false;
    size_t holeBytes = 0;
    bool failPeek = false;
  };
  void add(const std::string& data) { items.push_back({data}); }
  void hole(size_t bytes) { items.push_back({"", true, bytes}); }
  void failingPeek() { items.push_back({"", false, 0, true}); }

  PulseStream::Fragment peek() override {
    if (items.empty()) return {nullptr, 0};
    peeked = items.front();
    items.pop_front();
    if (peeked.failPeek) throw PulseError("pa_stream_peek", 3);
    if (peeked.hole) return {nullptr, peeked.holeBytes};
    lastData = peeked.data.data();
    return {lastData, peeked.data.size()};
  }
  void drop() override { drops++; }

  std::deque<Item> items;
  Item peeked;
  const void* lastData = nullptr;
  int drops = 0;
};

struct Block {
  std::string bytes;
  int frames;
  uint64_t position;
  const void* data;
};

class Consumer : public AudioCaptureCallback {
 public:
  void formatChanged(const AudioFormat&) override {}
  void audioCaptured(const void* data, int frames, uint64_t position) override {
    blocks.push_back({std::string(static_cast<const char*>(data), size_t(frames) * kFrameBytes),
                      frames, position, data});
    if (failNext) {
      failNext = false;
      throw plat::Exception("consumer is full");
    }
  }
  void captureFailed() override {}
  std::vector<Block> blocks;
  bool failNext = false;
};

class PulseFragmentReaderTest : public testing::Test {
 protected:
  ~PulseFragmentReaderTest() override { pulseCoalesceParam().unsetParam(10, true); }

  // Reads everything queued, as one pass of the event loop would.
  void readAll() {
    while (!source.items.empty()) reader.readOne(source);
  }
  // The next timer pass.
  void pass() { manager.processEvents(0); }
  std::vector<std::string> logged() { return os::TestLogCapture::instance().lines(); }

  os::TestLogCapture::Route route{"AudioCapturePulse:oscap:100"};
  io::FdSelectManager manager;
  Fragments source;
  Consumer consumer;
  PulseFragmentReader reader{&consumer, kFrameBytes};
};

TEST_F(PulseFragmentReaderTest, FragmentsOfOnePassArriveAsOneBlock) {
  source.add("aaaabbbb");
  source.add("cccc");
  source.add("ddddeeeeffff");
  readAll();
  EXPECT_TRUE(consumer.blocks.empty());
  EXPECT_EQ(source.drops, 3);
  pass();
  ASSERT_EQ(consumer.blocks.size(), 1u);
  EXPECT_EQ(consumer.blocks[0].bytes, "aaaabbbbccccddddeeeeffff");
  EXPECT_EQ(consumer.blocks[0].frames, 6);
  EXPECT_EQ(consumer.blocks[0].position, 0u);
  // The next pass goes on from there; nothing is delivered twice.
  source.add("gggg");
  readAll();
  pass();
  pass();
  ASSERT_EQ(consumer.blocks.size(), 2u);
  EXPECT_EQ(consumer.blocks[1].bytes, "gggg");
  EXPECT_EQ(consumer.blocks[1].position, 6u);
  EXPECT_EQ(reader.position(), 7u);
}

TEST_F(PulseFragmentReaderTest, WithoutCoalescingEachFragmentIsItsOwnBlock) {
  pulseCoalesceParam().setParam("0", 10);
  const uint64_t positions[] = {0, 2, 3};
  source.add("aaaabbbb");
  source.add("cccc");
  source.add("dddd");
  for (uint64_t position : positions) {
    reader.readOne(source);
    ASSERT_FALSE(consumer.blocks.empty());
    EXPECT_EQ(consumer.blocks.back().position, position);
    // The stream's own buffer, not a copy.
    EXPECT_EQ(consumer.blocks.back().data, source.lastData);
  }
  pass();
  EXPECT_EQ(consumer.blocks.size(), 3u);
  EXPECT_EQ(source.drops, 3);
}

// A hole moves the position on without a call, so the next block shows the
// gap; what was coalesced before it goes out first.
TEST_F(PulseFragmentReaderTest, HolesAdvanceThePosition) {
  source.add("aaaabbbb");
  source.hole(5 * kFrameBytes);
  source.add("cccc");
  readAll();
  ASSERT_EQ(consumer.blocks.size(), 1u);
  EXPECT_EQ(consumer.blocks[0].bytes, "aaaabbbb");
  pass();
  ASSERT_EQ(consumer.blocks.size(), 2u);
  EXPECT_EQ(consumer.blocks[1].bytes, "cccc");
  EXPECT_EQ(consumer.blocks[1].position, 7u);
  EXPECT_EQ(source.drops, 3);
  EXPECT_EQ(os::TestLogCapture::instance().count("AudioCapturePulse: Hole of 5 ticks"), 1);
}

// Failures end the fragment, never the capture: it is dropped when it was
// peeked, the reason is logged, and the next fragment is read as usual.
TEST_F(PulseFragmentReaderTest, BadFragmentsAndFailingConsumersAreLoggedAndSkipped) {
  struct Case {
    const char* name;
    bool coalesce;
    void (*queue)(Fragments&, Consumer&);
    std::string logLine;
    int drops;        // of the failing fragment
    uint64_t nextAt;  // the position of the good fragment after it
  } cases[] = {
      {"not whole frames", true, [](Fragments& s, Consumer&) { s.add("aaaab"); },
       "AudioCapturePulse: Error reading data: [PulseException] Bad data length 5", 1, 0},
      {"hole not whole frames", false, [](Fragments& s, Consumer&) { s.hole(6); },
       "AudioCapturePulse: Error reading data: [PulseException] Bad data length 6", 1, 0},
      {"peek fails", true, [](Fragments& s, Consumer&) { s.failingPeek(); },
       "AudioCapturePulse: Error reading data: [PulseError] pa_stream_peek: ", 0, 0},
      {"consumer fails", false,
       [](Fragments& s, Consumer& c) {
         s.add("aaaabbbb");
         c.failNext = true;
       },
       "AudioCapturePulse: Error reading data: consumer is full", 1, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    os::TestLogCapture::instance().clear();
    pulseCoalesceParam().setParam(k.coalesce, 10);
    Fragments s;
    Consumer c;
    PulseFragmentReader r(&c, kFrameBytes);
    k.queue(s, c);
    r.readOne(s);
    EXPECT_EQ(s.drops, k.drops);
    std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(k.logLine, 0), 0u) << lines[0];
    s.add("cccc");
    r.readOne(s);
    pass();
    ASSERT_FALSE(c.blocks.empty());
    EXPECT_EQ(c.blocks.back().bytes, "cccc");
    EXPECT_EQ(c.blocks.back().position, k.nextAt);
  }
}

TEST_F(PulseFragmentReaderTest, NothingToReadDropsNothing) {
  reader.readOne(source);
  pass();
  EXPECT_EQ(source.drops, 0);
  EXPECT_TRUE(consumer.blocks.empty());
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace aud
