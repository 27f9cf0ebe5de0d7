// The drawing logic under a fake clock, with a back end that records what it
// is asked to draw, and the overlay channel's messages from a socket pair.
#include "libs/annotation/server/annotators/AnnotatorBase.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "libs/annotation/server/annotators/AnnotatorChannel.h"

namespace annotation {
namespace {

// The one clock of these tests, handed out by reference so that a test can set it. It is static
// and keeps its value from test to test, so the fixture sets it again at each start.
plat::Time& fakeNow() {
  static plat::Time now = 0;
  return now;
}
// The clock setters need a function that returns the time by value; fakeNow returns a reference
// and would not fit Clock.
plat::Time readFakeNow() {
  return fakeNow();
}

struct RecordingWindow : AnnotationWindow {
  explicit RecordingWindow(const rfb::Rect& r) : AnnotationWindow(r) {}
  void setVisible(bool on) override { shown.push_back(on); }
  // Each setVisible call in order, repeats included, so comparing the whole vector also catches a
  // needless second show or hide.
  std::vector<bool> shown;
};

// One redraw: the window, the rectangle and what getAnnotations gave.
struct Drawn {
  size_t window;
  rfb::Rect rect;
  // Holding these records keeps the pool from making them over, so their colours can still be read
  // after later redraws.
  std::vector<Record> records;
  int64_t atMs;
};

// Leaves all the logic to the base and supplies only its two hooks: windows made from `areas`, and
// a redraw that notes what it would have drawn.
class RecordingAnnotator : public AnnotatorBase {
 public:
  explicit RecordingAnnotator(io::MsgIpc* channel = nullptr) : AnnotatorBase(channel) {}
  // Two windows side by side, meeting at x = 100. A change here shows only once the windows are
  // made again.
  std::vector<rfb::Rect> areas{rfb::Rect(0, 0, 100, 100), rfb::Rect(100, 0, 200, 100)};
  // Makes createWindows throw, which is how a back end tells the base that it has no windows.
  bool failCreate = false;
  std::vector<Drawn> drawn;
  std::vector<bool> availability;

  // The cast holds because createWindows makes only RecordingWindows. The reference is good only
  // until the windows are rebuilt, unless the caller keeps the pointer.
  RecordingWindow& window(size_t i) { return static_cast<RecordingWindow&>(*windows().at(i)); }

 protected:
  std::vector<WindowPtr> createWindows() override {
    if (failCreate) throw plat::Exception("no display");
    std::vector<WindowPtr> out;
    for (const rfb::Rect& r : areas) out.push_back(std::make_shared<RecordingWindow>(r));
    return out;
  }
  void redrawWindow(const WindowPtr& w, const rfb::Rect& rect) override {
    // Finds the window by identity. The search has no end check, so `w` must be one of the current
    // windows().
    size_t index = 0;
    while (windows()[index] != w) index++;
    // Asks for the records during the redraw, as a real back end does, so they carry the alpha of
    // this moment.
    drawn.push_back(Drawn{index, rect, getAnnotations(rect), nowMs()});
  }
};

struct AvailabilityLog : AnnotatorWorker::Callback {
  void availabilityChanged(bool available) override { reports.push_back(available); }
  std::vector<bool> reports;
};

ShapePtr line(int x1, int y1, int x2, int y2, int width = 4) {
  return ShapePtr(new LineData(x1, y1, x2, y2, width));
}

// Runs the annotator without a channel on a loop whose time moves only through advance(), which
// makes fade and redraw times exact.
class AnnotatorBaseTest : public ::testing::Test {
 protected:
  AnnotatorBaseTest() {
    // The timers and the annotator's "now" must read the same clock: one decides when a step runs,
    // the other how far the fade has come.
    loop.timerManager().setClock(&readFakeNow);
    fakeNow() = 1000 * plat::kTimeUnitsPerSec;
    annotator.setClock(&readFakeNow);
    // Set before init(), so that the first report, that windows exist, is logged too.
    annotator.setCallback(&log);
    annotator.init();
  }
  // Moves the fake clock in 1-ms steps, running the loop at each.
  void advance(int ms) {
    // One large jump would run late timers in a single pass; small steps let each fire at its own
    // millisecond, so the spacing can be measured.
    for (int i = 0; i < ms; i++) {
      fakeNow() += plat::kTimeUnitsPerMs;
      loop.processEvents(0);
    }
  }
  int64_t now() const { return fakeNow() / plat::kTimeUnitsPerMs; }
  // The defaults give alpha 0xA0 (160 of 255, the top byte of the colour) and a fade that begins
  // without delay and lasts 3000 ms.
  void add(const ShapePtr& s, uint32_t colour = 0xA0FF0000, Timing t = {0, 3000},
           uint64_t owner = 1) {
    annotator.addAnnotation(owner, kShapeLine, s, t, colour);
  }

  iotest::ScopedLog quiet{"*:iotest:0"};
  // Members go in reverse order, so the annotator with its timers is destroyed before the log it
  // reports to and before this loop.
  io::FdSelectManager loop;
  AvailabilityLog log;
  RecordingAnnotator annotator;
};

TEST_F(AnnotatorBaseTest, AThreeSegmentPolylineIsDrawnAsOneLineSequence) {
  add(line(10, 10, 20, 10));
  add(line(20, 10, 20, 20));
  add(line(20, 20, 30, 30));
  EXPECT_EQ(annotator.recordCount(), 3u);
  // Exactly kRedrawDelayMs: the three lines were added at the same instant and share the redraw
  // that the first one queued.
  advance(30);
  ASSERT_EQ(annotator.drawn.size(), 1u) << "one batched redraw";
  const Drawn& d = annotator.drawn[0];
  EXPECT_EQ(d.window, 0u);
  // The points span 10 to 30 both ways, and the line width of 4 is added on every side: 10 - 4 = 6
  // and 30 + 4 = 34.
  EXPECT_EQ(d.rect, rfb::Rect(6, 6, 34, 34));
  ASSERT_EQ(d.records.size(), 1u);
  const Record& seq = d.records[0];
  EXPECT_EQ(seq->shapeType(), kShapeLineSequence);
  EXPECT_EQ(seq->sequenceFlag(), 1u);
  auto* shape = static_cast<LineSequenceData*>(seq->shape().get());
  // Three lines have six ends, but each shared end appears once, which leaves four points.
  EXPECT_EQ(shape->points(), (std::vector<rfb::Point>{{10, 10}, {20, 10}, {20, 20}, {30, 30}}));
  EXPECT_EQ(shape->width(), 4);
}

// Each case after "joined" changes one property of the second line, and that alone must keep the
// two lines apart.
TEST_F(AnnotatorBaseTest, GroupsNeedOwnerColourWidthAndJoinedEnds) {
  struct Case {
    const char* what;
    ShapePtr second;
    uint32_t colour;
    uint64_t owner;
    // How many polylines the two lines should come out as: 1 when joined, 2 when not.
    size_t sequences;
  } cases[] = {
      {"joined", line(20, 10, 30, 10), 0xA0FF0000, 1, 1},
      {"gap", line(21, 10, 30, 10), 0xA0FF0000, 1, 2},
      {"other colour", line(20, 10, 30, 10), 0xA000FF00, 1, 2},
      {"other width", line(20, 10, 30, 10, 6), 0xA0FF0000, 1, 2},
      {"other owner", line(20, 10, 30, 10), 0xA0FF0000, 2, 2},
  };
  for (const Case& c : cases) {
    // Without this the lines of the previous case would be counted as well.
    annotator.removeAll(false);
    add(line(10, 10, 20, 10));
    add(c.second, c.colour, {0, 3000}, c.owner);
    EXPECT_EQ(annotator.getAnnotations(rfb::Rect(0, 0, 200, 100)).size(), c.sequences) << c.what;
  }
}

TEST_F(AnnotatorBaseTest, AlphaFallsInThirtyMillisecondStepsAndTheLineGoesAfterThree) {
  int64_t placed = now();
  add(line(10, 10, 50, 10));
  // Checked before the loop has run: adding the line shows the window at once, not with the first
  // redraw.
  EXPECT_EQ(annotator.window(0).shown, std::vector<bool>{true});
  // Every redraw of the fade, with the alpha it drew.
  advance(3200);
  // The alpha is the top byte of the colour; a redraw that found no records counts as 0.
  std::vector<uint32_t> alphas;
  for (const Drawn& d : annotator.drawn)
    alphas.push_back(d.records.empty() ? 0 : d.records[0]->colour() >> 24);
  ASSERT_GE(alphas.size(), 10u);
  EXPECT_LT(alphas.front(), 160u) << "the first step is taken at once";
  for (size_t i = 1; i < alphas.size(); i++) EXPECT_LE(alphas[i], alphas[i - 1]) << i;
  EXPECT_EQ(alphas.back(), 0u);
  EXPECT_TRUE(annotator.drawn.back().records.empty()) << "the last redraw clears it";
  EXPECT_EQ(annotator.recordCount(), 0u);
  int64_t gone = annotator.drawn.back().atMs - placed;
  EXPECT_GE(gone, 3000);
  // The 100 ms of slack cover the wait for the next fade step and the delay of the batched redraw
  // after it.
  EXPECT_LE(gone, 3100);
  EXPECT_EQ(annotator.window(0).shown, (std::vector<bool>{true, false})) << "hidden when empty";
  // Redraws come at least 30 ms apart.
  for (size_t i = 1; i < annotator.drawn.size(); i++)
    EXPECT_GE(annotator.drawn[i].atMs - annotator.drawn[i - 1].atMs, 30) << i;

  // An emptied and hidden window has to be shown again for the next line.
  add(line(10, 10, 50, 10));
  EXPECT_EQ(annotator.window(0).shown, (std::vector<bool>{true, false, true}));
}

TEST_F(AnnotatorBaseTest, StepsAreNeverCloserThan33Milliseconds) {
  // 1000 ms at alpha 255: 33 steps of 30 ms, scheduled at least 33 ms apart
  // and caught up by skipping.
  add(line(10, 10, 50, 10), 0xFFFFFFFF, {0, 1000});
  std::vector<int64_t> times;
  std::vector<int> steps;
  // No real step is -1, so the first look is always noted, even if no alpha has been lost yet.
  int lastStep = -1;
  for (int ms = 0; ms < 1200 && annotator.recordCount(); ms++) {
    advance(1);
    auto records = annotator.getAnnotations(rfb::Rect(0, 0, 100, 100));
    if (records.empty()) break;
    // The alpha lost so far; the line starts at 255, so an alpha of 250 gives 5.
    int step = int(255 - (records[0]->colour() >> 24));
    if (step != lastStep) {
      times.push_back(now());
      steps.push_back(step);
      lastStep = step;
    }
  }
  ASSERT_GE(times.size(), 5u);
  // Starts at the second gap, because times[0] is when the line was first looked at, which need
  // not be when a step was taken.
  for (size_t i = 2; i < times.size(); i++) EXPECT_GE(times[i] - times[i - 1], 33) << i;
  EXPECT_EQ(annotator.recordCount(), 0u) << "gone within the duration and a little";
}

// Each redraw's polylines are made over from the last redraw's once nobody
// holds them: what a caller still holds keeps its shape and colour, and a
// made-over record carries only the new polyline.
TEST_F(AnnotatorBaseTest, ARedrawNeverChangesWhatAnEarlierOneStillHolds) {
  add(line(10, 10, 50, 10), 0xFF00FF00, {0, 1000});
  add(line(50, 10, 50, 60), 0xFF00FF00, {0, 1000});
  // The first two lines join at (50, 10); this one has another colour and stands apart, hence two
  // records below.
  add(line(10, 80, 40, 80), 0xFFFF0000, {0, 1000});
  rfb::Rect all(0, 0, 100, 100);
  auto describe = [](const std::vector<Record>& records) {
    std::string out;
    for (const Record& r : records)
      out += std::to_string(r->colour()) + ":" + r->shape()->describe() + ";";
    return out;
  };
  std::vector<Record> held = annotator.getAnnotations(all);
  ASSERT_EQ(held.size(), 2u);
  std::string before = describe(held);
  advance(200);
  // Made afresh while the first are held, then made over from the pool.
  std::string fresh = describe(annotator.getAnnotations(all));
  EXPECT_EQ(describe(held), before);
  EXPECT_NE(fresh, before) << "the colours have faded meanwhile";
  EXPECT_EQ(describe(annotator.getAnnotations(all)), fresh);
  // Lets go of the first records, so the next call may make them over; the clock has not moved, so
  // the result must be the same.
  held.clear();
  EXPECT_EQ(describe(annotator.getAnnotations(all)), fresh);
  annotator.removeAnnotations(1, false);
  EXPECT_TRUE(annotator.getAnnotations(all).empty());
  // A delay of -1 keeps the line from fading, so its colour can be compared exactly. One line must
  // give two points, with none left from the earlier three-point polyline.
  add(line(20, 20, 30, 20, 6), 0xFF0000FF, {-1, 1000});
  std::vector<Record> one = annotator.getAnnotations(all);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->colour(), 0xFF0000FFu);
  auto* seq = static_cast<const LineSequenceData*>(one[0]->shape().get());
  EXPECT_EQ(seq->points().size(), 2u);
  EXPECT_EQ(seq->width(), 6);
  EXPECT_EQ(one[0]->id(), 0u);
  EXPECT_EQ(one[0]->sequenceFlag(), 1u);
}

TEST_F(AnnotatorBaseTest, ClearsRemoveAtOnceOrLetWaitingRecordsFade) {
  add(line(10, 10, 50, 10), 0xA0FF0000, {-1, 300}, 1);
  add(line(10, 30, 50, 30), 0xA0FF0000, {-1, 300}, 2);
  advance(1000);
  EXPECT_EQ(annotator.recordCount(), 2u) << "a negative delay waits for a clear";
  annotator.removeAnnotations(2, false);
  EXPECT_EQ(annotator.recordCount(), 1u);
  annotator.removeAnnotations(1, true);
  EXPECT_EQ(annotator.recordCount(), 1u) << "fading, not gone";
  // Longer than the 300 ms fade, with room for the last step.
  advance(400);
  EXPECT_EQ(annotator.recordCount(), 0u);

  add(line(10, 10, 50, 10), 0xA0FF0000, {0, 3000});
  // After 100 ms this line still waits for its delay while the one before is already fading, so
  // removeAll has to empty both lists.
  add(line(10, 30, 50, 30), 0xA0FF0000, {5000, 3000});
  advance(100);
  annotator.removeAll(false);
  EXPECT_EQ(annotator.recordCount(), 0u);
}

TEST_F(AnnotatorBaseTest, AnOwnersRecordsAreCappedOldestFirst) {
  // Waiting for a clear, and fading (a loop pass after each line starts it).
  for (Timing timing : {Timing{-1, 1000}, Timing{0, 100000}}) {
    SCOPED_TRACE(timing.fadeDelayMs);
    // Line i starts at a point of its own.
    auto start = [](size_t i) { return std::pair<int, int>(int(i / 90) * 8, int(i % 90)); };
    for (size_t i = 0; i < AnnotatorBase::kMaxRecordsPerOwner + 10; i++) {
      auto [x, y] = start(i);
      add(line(x, y, x + 5, y), 0xA0FF0000, timing, 7);
      if (timing.fadeDelayMs == 0) advance(1);
    }
    // Another owner's line must neither count towards owner 7's cap nor be dropped by it, hence
    // the cap plus one.
    add(line(50, 50, 60, 60), 0xA0FF0000, timing, 8);
    EXPECT_EQ(annotator.recordCount(), AnnotatorBase::kMaxRecordsPerOwner + 1);
    std::set<std::pair<int, int>> starts;
    for (const Record& r : annotator.getAnnotations(0, 0, 200, 100)) {
      const rfb::Point& p = static_cast<LineSequenceData*>(r->shape().get())->points().front();
      starts.emplace(p.x, p.y);
    }
    for (size_t i = 0; i < 12; i++)
      EXPECT_EQ(starts.count(start(i)), i < 10 ? 0u : 1u) << "line " << i;
    annotator.removeAnnotations(7, false);
    EXPECT_EQ(annotator.recordCount(), 1u) << "the other owner keeps its line";
    annotator.removeAll(false);
  }
}

TEST_F(AnnotatorBaseTest, NothingIsKeptWithoutWindowsOrForAPointLine) {
  // Both ends are the same point, so no record is made and no window is shown.
  add(line(10, 10, 10, 10));
  EXPECT_EQ(annotator.recordCount(), 0u);
  EXPECT_TRUE(annotator.window(0).shown.empty());

  annotator.failCreate = true;
  // The exception from createWindows does not come out of here; the annotator is left without
  // windows and reports that it is unavailable.
  annotator.desktopSizeChanged();
  EXPECT_FALSE(annotator.isAvailable());
  EXPECT_EQ(log.reports, (std::vector<bool>{true, false}));
  add(line(10, 10, 40, 10));
  EXPECT_EQ(annotator.recordCount(), 0u);
  annotator.failCreate = false;
  // A failed creation is not final: init() tries again.
  annotator.init();
  EXPECT_TRUE(annotator.isAvailable());
}

TEST_F(AnnotatorBaseTest, ADesktopSizeChangeDropsRecordsAndRebuildsWindows) {
  add(line(10, 10, 150, 10));
  advance(30);
  ASSERT_EQ(annotator.drawn.size(), 2u) << "both windows meet the line";
  // The line with its width spans x 6 to 154 and y 6 to 14; the second window begins at x = 100,
  // so its part starts there.
  EXPECT_EQ(annotator.drawn[1].rect, rfb::Rect(100, 6, 154, 14)) << "clipped to the window";
  // Holding the old window also keeps its address from being used again, which makes the
  // comparison below meaningful.
  WindowPtr before = annotator.windows()[0];
  annotator.areas = {rfb::Rect(0, 0, 300, 200)};
  annotator.desktopSizeChanged();
  EXPECT_EQ(annotator.recordCount(), 0u);
  ASSERT_EQ(annotator.windows().size(), 1u);
  EXPECT_NE(annotator.windows()[0], before);
  add(line(500, 500, 600, 600));
  EXPECT_EQ(annotator.recordCount(), 1u) << "kept, though no window shows it";
}

TEST(AnnotatorBaseAlphaTest, SubtractAlphaWrapsAndKeepsTheColour) {
  // Only the top byte of the first argument counts: 0xA0 - 0x20 = 0x80. Below, 0xA0 - 0xB0 wraps
  // round to 0xF0, and the FFFFFF leaves the colour alone.
  EXPECT_EQ(AnnotatorBase::subtractAlpha(0x20000000, 0xA0123456), 0x80123456u);
  EXPECT_EQ(AnnotatorBase::subtractAlpha(0xB0FFFFFF, 0xA0123456), 0xF0123456u);
}

// The overlay's side of the channel: messages from the server, availability
// back to it, a text limit.
class AnnotatorChannelTest : public ::testing::Test, public io::MsgIpc::Callback {
 protected:
  // Joins two channels in one process through a socket pair, both served by the same loop, so
  // messages pass only while waitFor runs it.
  AnnotatorChannelTest() {
    int fds[2];
    iotest::socketPair(fds);
    server.ioAccept(new io::FdIo(fds[0], true, false));
    overlay.ioAccept(new io::FdIo(fds[1], true, false));
    server.addReader(kChannelMsg, &reader);
  }
  // The body runs before any member is destroyed, so the channel and the reader both still exist
  // here.
  ~AnnotatorChannelTest() override { server.removeReader(&reader); }
  void ipcClosed(io::MsgIpc* m) override { closed.push_back(m); }
  template <class Body>
  void send(uint8_t type, Body body) {
    rdr::FramedOutStream& os = server.writeMsg(kChannelMsg);
    os.writeU8(type);
    body(os);
    os.endMsg(true);
  }
  // Writes the fields in the order kChanAdd lists them, the owner as two halves with the high one
  // first. The delay of -1 keeps the line until a clear, since real time passes in these tests.
  void sendLine(uint64_t owner, int x1, int y1, int x2, int y2) {
    send(kChanAdd, [&](rdr::OutStream& os) {
      os.writeU32(uint32_t(owner >> 32));
      os.writeU32(uint32_t(owner));
      os.writeU32(0xA0FF0000);
      os.writeS32(-1);
      os.writeS32(1000);
      os.writeU8(kShapeLine);
      LineData(x1, y1, x2, y2, 3).write(os);
    });
  }
  bool waitFor(const std::function<bool()>& done) { return iotest::runUntil(loop, done, 10000, 5); }

  struct Reader : io::MsgIpc::Reader {
    bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
      uint8_t type = in.readU8();
      // Availability may be reported again every second, so tests should look at the first report
      // or wait for one, not count them.
      if (type == kChanAvailable) reports.push_back(in.readU8() != 0);
      return true;
    }
    std::vector<bool> reports;
  } reader;
  iotest::ScopedLog quiet{"*:iotest:0"};
  io::FdSelectManager loop;
  std::vector<io::MsgIpc*> closed;
  io::MsgIpc server{this, "server"};
  io::MsgIpc overlay{this, "overlay"};
};

TEST_F(AnnotatorChannelTest, MessagesPlaceAndClearAndAvailabilityGoesBack) {
  // Declared after the fixture's members, so it is gone before the channel it reads from.
  RecordingAnnotator annotator(&overlay);
  annotator.init();
  ASSERT_TRUE(waitFor([&] { return !reader.reports.empty(); }));
  EXPECT_TRUE(reader.reports[0]);

  // The two halves differ, and the remove message must build the same 64-bit owner as the add
  // messages did.
  uint64_t big = 0x1122334455667788ull;
  sendLine(big, 0, 0, 10, 10);
  sendLine(big, 10, 10, 20, 10);
  sendLine(5, 0, 50, 10, 50);
  // The count is of stored lines, not polylines: the first two join when drawn but still count as
  // two.
  ASSERT_TRUE(waitFor([&] { return annotator.recordCount() == 3; }));
  send(kChanRemove, [&](rdr::OutStream& os) {
    os.writeU32(uint32_t(big >> 32));
    os.writeU32(uint32_t(big));
    os.writeU8(0);
  });
  ASSERT_TRUE(waitFor([&] { return annotator.recordCount() == 1; })) << "the full owner counts";
  // A shape type of no shape ends that message; the next one is read.
  send(kChanAdd, [&](rdr::OutStream& os) {
    // Five zero words fill the owner's two halves, the colour, the delay and the duration; the
    // shape type follows.
    for (int i = 0; i < 5; i++) os.writeU32(0);
    os.writeU8(1);
  });
  send(kChanText, [](rdr::OutStream& os) { os.writeString32("hello"); });
  // The text arriving shows that the bad message before it cost neither the channel nor its place
  // in the stream.
  ASSERT_TRUE(waitFor([&] { return annotator.text() == "hello"; }));
  send(kChanNoText, [](rdr::OutStream&) {});
  send(kChanRemoveAll, [](rdr::OutStream& os) { os.writeU8(0); });
  ASSERT_TRUE(waitFor([&] { return annotator.recordCount() == 0 && !annotator.hasText(); }));

  // One byte more than kMaxTextLength. Unlike an unknown shape type, this closes the channel.
  std::string longText(1025, 'x');
  send(kChanText, [&](rdr::OutStream& os) { os.writeString32(longText.c_str()); });
  ASSERT_TRUE(waitFor([&] { return !closed.empty(); })) << "a text over 1024 bytes ends it";
}

}  // namespace
}  // namespace annotation
