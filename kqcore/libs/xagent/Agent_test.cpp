// The agent program driven as a process over a socket pair, on a private
// Xvfb, speaking the "Agent" channel from the test side.
// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/base/rfb/SharedMemHandle.h"
#include "kqcore/libs/xagent/XTestServer_test.h"
#include "kqcore/libs/xagent/XorgDummy_test.h"

namespace xagent {
namespace {

using test::XTestServer;

const char* const kAgentMessages[] = {"init",
                                      "setPixelBuffer",
                                      "fbUpdate",
                                      "setCursorImage",
                                      "setCursorPos",
                                      "localInput",
                                      "serverCutText",
                                      "bell",
                                      "captureBroken",
                                      "logMsg",
                                      "desktopFailure",
                                      "desktopUidChanged",
                                      "displayModesSupported",
                                      "monitorsUpdated",
                                      "initRectAndPf",
                                      "fbSynced"};

struct Msg {
  std::string name;
  std::vector<uint8_t> body;
};

pid_t spawn(const std::vector<std::string>& argv, const char* display, int keepFd = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", display, 1);
    if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Runs a helper program to its end; its standard output is returned.
std::string runOutput(const std::vector<std::string>& argv, const char* display) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", display, 1);
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

// Xvfb, or Xorg with the dummy driver (which has RandR monitors) when given
// a mode, with a connection of the test's own.
class AgentDisplay {
 public:
  AgentDisplay() : xvfb_(std::make_unique<XTestServer>()) {
    if (!xvfb_->display()) why_ = "no Xvfb";
  }
  explicit AgentDisplay(const char* xorgMode) : xorg_(std::make_unique<test::XorgDummy>(xorgMode)) {
    if (!xorg_->name().empty()) dpy_ = XOpenDisplay(xorg_->name().c_str());
    why_ = xorg_->name().empty() ? xorg_->whyNot() : "no connection to Xorg";
  }
  ~AgentDisplay() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  AgentDisplay(const AgentDisplay&) = delete;
  AgentDisplay& operator=(const AgentDisplay&) = delete;

  Display* display() const { return xvfb_ ? xvfb_->display() : dpy_; }
  const char* name() const { return xvfb_ ? xvfb_->name() : xorg_->name().c_str(); }
  const std::string& whyNot() const { return why_; }

 private:
  std::unique_ptr<XTestServer> xvfb_;
  std::unique_ptr<test::XorgDummy> xorg_;
  Display* dpy_ = nullptr;
  std::string why_;
};

class AgentTest : public ::testing::Test, public io::MsgIpc::Callback, public io::MsgIpc::Reader {
 protected:
  AgentTest() = default;
  explicit AgentTest(const char* xorgMode) : x_(xorgMode) {}

  void SetUp() override {
    if (!x_.display()) GTEST_SKIP() << x_.whyNot();
    dpy_ = x_.display();
    root_ = DefaultRootWindow(dpy_);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    pid_ = spawn({KTVQAGENT_PATH, "user", std::to_string(fds[1])}, x_.name(), fds[1]);
    close(fds[1]);
    for (const char* name : kAgentMessages) channel_.addReader(name, this);
    channel_.ioAccept(new io::FdIo(fds[0], true, false));
    std::vector<uint8_t> level;
    putU32(level, 100);
    send("setLogLevel", level);
  }

  void TearDown() override {
    // The agent's log explains a failure.
    if (HasFailure()) {
      for (const Msg& m : inbox_) {
        if (m.name != "logMsg") continue;
        rdr::MemInStream in(m.body.data(), int(m.body.size()));
        in.readU32();
        plat::String src = in.readString8(true);
        plat::String text = in.readString(1024, true);
        std::fprintf(stderr, "agent: %s: %s\n", src.c_str(), text.c_str());
      }
    }
    channel_.close(false);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void ipcClosed(io::MsgIpc*) override { closed_ = true; }

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    // Taken in pieces: a large clipboard text does not fit the window.
    try {
      while (!in.atEnd()) {
        in.check(true, 1);
        rdr::Bytes b = in.takeBytes(in.nUnread());
        partial_.insert(partial_.end(), b.data, b.data + b.length);
        in.setCheckpoint();
      }
    } catch (rdr::BlockException&) {
      return false;
    }
    inbox_.push_back(Msg{name, std::move(partial_)});
    partial_.clear();
    return true;
  }

  // The next message of that name (earlier ones of other names stay).
  Msg waitFor(const std::string& name, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (it->name == name) {
          Msg m = std::move(*it);
          inbox_.erase(it);
          return m;
        }
      }
      if (closed_ || std::chrono::steady_clock::now() > end) return Msg{};
      mgr_.processEvents(100);
    }
  }
  void drop(const std::string& name) {
    std::erase_if(inbox_, [&](const Msg& m) { return m.name == name; });
  }

  void send(const char* name, const std::vector<uint8_t>& body = {}) {
    rdr::FramedOutStream& os = channel_.writeMsg(name);
    if (!body.empty()) os.writeBytes(body.data(), int(body.size()));
    os.endMsg(true);
  }
  static void putU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  }
  void setParam(const char* name, const char* value) {
    std::vector<uint8_t> b;
    b.push_back(uint8_t(strlen(name)));
    b.insert(b.end(), name, name + strlen(name));
    putU32(b, uint32_t(strlen(value)));
    b.insert(b.end(), value, value + strlen(value));
    putU32(b, 10);
    send("setParams", b);
  }
  void key(uint32_t keysym, bool down) {
    std::vector<uint8_t> b;
    putU32(b, keysym);
    b.push_back(down);
    send("keyEvent", b);
  }
  void pointer(int x, int y, int mask) {
    std::vector<uint8_t> b;
    putU32(b, uint32_t(x));
    putU32(b, uint32_t(y));
    putU32(b, uint32_t(mask));
    b.push_back(0);
    send("pointerEvent", b);
  }

  static std::vector<uint8_t> cutTextBody(const std::string& text) {
    std::vector<uint8_t> b;
    putU32(b, uint32_t(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    return b;
  }
  // Clipboard text from the viewer, taken by the agent.
  void sendCutText(const std::string& text) {
    send("clientCutText", cutTextBody(text));
    for (int i = 0; i < 50; i++) mgr_.processEvents(20);
  }
  // Another client owns the clipboard with this text until killed.
  pid_t offerClipboard(const std::string& text) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      setenv("DISPLAY", x_.name(), 1);
      dup2(fds[0], 0);
      close(fds[1]);
      execlp("xclip", "xclip", "-i", "-quiet", "-selection", "clipboard", nullptr);
      _exit(127);
    }
    close(fds[0]);
    for (size_t done = 0; done < text.size();) {
      ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    close(fds[1]);
    return pid;
  }

  // Maps the framebuffer as the server does: read-only, ours alone.
  void mapPixelBuffer() {
    Msg m = waitFor("setPixelBuffer");
    ASSERT_EQ(m.name, "setPixelBuffer");
    rdr::MemInStream in(m.body.data(), int(m.body.size()));
    pf_.read(in);
    for (int32_t* v : {&rect_.tl.x, &rect_.tl.y, &rect_.br.x, &rect_.br.y}) *v = in.readS32();
    stride_ = int(in.readU32());
    ASSERT_NE(in.readU8(), 0);
    plat::SharedMemReceiveOptions opts;
    opts.owner = getuid();
    opts.readOnly = true;
    shm_ = rfb::receiveSharedMem(in, opts);
    ASSERT_TRUE(shm_);
    ASSERT_GE(uint64_t(shm_->size()), uint64_t(stride_) * rect_.height() * pf_.bpp / 8);
  }

  rfb::Region readUpdate(const Msg& m, rfb::Point* delta = nullptr,
                         rfb::Region* copiedOut = nullptr) {
    rdr::MemInStream in(m.body.data(), int(m.body.size()));
    rfb::Region copied, changed;
    int state = -1;
    copied.read(in, state);
    if (copiedOut) *copiedOut = copied;
    int dx = in.readS32(), dy = in.readS32();
    if (delta) *delta = rfb::Point(dx, dy);
    state = -1;
    changed.read(in, state);
    return changed;
  }

  // An update requested and received.
  rfb::Region nextUpdate() {
    send("fbUpdateRequest");
    Msg m = waitFor("fbUpdate");
    EXPECT_EQ(m.name, "fbUpdate");
    return m.name.empty() ? rfb::Region() : readUpdate(m);
  }

  void startAndDrain() {
    mapPixelBuffer();
    send("start");
    rfb::Region first = nextUpdate();
    EXPECT_TRUE(first.equals(rfb::Region(rect_)));
  }

  void fill(const rfb::Rect& r, unsigned long pixel) {
    GC gc = XCreateGC(dpy_, root_, 0, nullptr);
    XSetForeground(dpy_, gc, pixel);
    XFillRectangle(dpy_, root_, gc, r.tl.x, r.tl.y, unsigned(r.width()), unsigned(r.height()));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  // The segment's pixels of r equal what the X server shows there, or
  // where the framebuffer's origin is on the screen.
  void expectPixelsMatch(const rfb::Rect& r, const rfb::Point& origin = rfb::Point(0, 0)) {
    XImage* img = XGetImage(dpy_, root_, r.tl.x + origin.x, r.tl.y + origin.y, unsigned(r.width()),
                            unsigned(r.height()), AllPlanes, ZPixmap);
    ASSERT_TRUE(img);
    int bytesPP = pf_.bpp / 8;
    int mismatches = 0;
    for (int y = 0; y < r.height(); y++) {
      const uint8_t* ours = shm_->data() + (size_t(r.tl.y + y) * stride_ + r.tl.x) * bytesPP;
      const char* theirs = img->data + size_t(y) * img->bytes_per_line;
      if (std::memcmp(ours, theirs, size_t(r.width()) * bytesPP) != 0) mismatches++;
    }
    XDestroyImage(img);
    EXPECT_EQ(mismatches, 0);
  }

  // An X client window that records key and button events.
  Window makeListener() {
    Window w = XCreateSimpleWindow(dpy_, root_, 0, 0, 640, 480, 0, 0, 0);
    XSelectInput(dpy_, w, KeyPressMask | ButtonPressMask | ExposureMask);
    XMapRaised(dpy_, w);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    return w;
  }
  bool nextEvent(int type, XEvent* ev) {
    for (int i = 0; i < 200; i++) {
      while (XPending(dpy_)) {
        XNextEvent(dpy_, ev);
        if (ev->type == MappingNotify) XRefreshKeyboardMapping(&ev->xmapping);
        if (ev->type == type) return true;
      }
      mgr_.processEvents(50);
    }
    return false;
  }

  AgentDisplay x_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  io::FdSelectManager mgr_{true};
  io::MsgIpc channel_{this, "Agent"};
  std::deque<Msg> inbox_;
  std::vector<uint8_t> partial_;
  bool closed_ = false;
  pid_t pid_ = -1;
  rfb::PixelFormat pf_;
  rfb::Rect rect_;
  int stride_ = 0;
  std::unique_ptr<plat::SharedMem> shm_;
};

TEST_F(AgentTest, InitThenPixelBufferMatchesScreen) {
  Msg init = waitFor("init");
  ASSERT_EQ(init.body, (std::vector<uint8_t>{0x7c, 0xca, 0x9e, 0xcb}));
  fill(rfb::Rect(10, 20, 110, 70), 0xff0000);
  mapPixelBuffer();
  EXPECT_EQ(rect_, rfb::Rect(0, 0, 1280, 800));
  EXPECT_TRUE(pf_.trueColour);
  send("start");
  EXPECT_TRUE(nextUpdate().equals(rfb::Region(rect_)));
  expectPixelsMatch(rect_);
  // A started agent reports the cursor.
  Msg cursor = waitFor("setCursorImage");
  ASSERT_FALSE(cursor.body.empty());
  // present, pixel format, rectangle, threshold, length, pixels
  rdr::MemInStream in(cursor.body.data(), int(cursor.body.size()));
  ASSERT_EQ(in.readU8(), 1);
  rfb::PixelFormat pf;
  pf.read(in);
  EXPECT_TRUE(pf.isValid());
  int32_t x1 = in.readS32(), y1 = in.readS32(), x2 = in.readS32(), y2 = in.readS32();
  in.readU32();
  uint32_t length = in.readU32();
  EXPECT_EQ(length, uint32_t((x2 - x1) * (y2 - y1) * pf.bpp / 8));
  EXPECT_EQ(size_t(in.nUnread()), size_t(length));
}

// Each way of tracking changes reports a drawing as (about) its own area.
class AgentChangeTest : public AgentTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AgentChangeTest, ChangeProducesUpdateOfThatArea) {
  setParam("CaptureMethod", GetParam());
  startAndDrain();
  rfb::Rect drawn(200, 150, 260, 190);
  fill(drawn, 0x00ff00);
  rfb::Region changed = nextUpdate();
  EXPECT_EQ(changed.rectIn(drawn), rfb::Region::kInside);
  // Polling reports whole tiles; nothing far from the drawing.
  rfb::Rect bounds = changed.getBoundingRect();
  EXPECT_TRUE(rfb::Rect(160, 128, 288, 224).encloses(bounds)) << bounds.tl.x << "," << bounds.tl.y;
  expectPixelsMatch(drawn);
  // One update per request: nothing more comes until asked.
  fill(rfb::Rect(400, 400, 420, 420), 0x0000ff);
  for (int i = 0; i < 5; i++) mgr_.processEvents(50);
  EXPECT_TRUE(waitFor("fbUpdate", 0).name.empty());
  EXPECT_EQ(nextUpdate().rectIn(rfb::Rect(400, 400, 420, 420)), rfb::Region::kInside);
}

// The batch delay is spent grabbing what changed before it: the pixels are
// in the segment before the update; what is drawn over them meanwhile is
// grabbed again for the update.
TEST_F(AgentTest, BatchDelayGrabsAheadAndDrawingMeanwhileStillArrives) {
  startAndDrain();
  setParam("UpdateBatchDelay", "400");
  const rfb::Rect first(100, 100, 500, 400), over(200, 150, 260, 200);
  send("fbUpdateRequest");
  fill(first, 0xff0000);
  auto inSegment = [&](const rfb::Rect& r, uint32_t rgb) {
    const uint8_t* row = shm_->data() + (size_t(r.tl.y) * stride_ + r.tl.x) * (pf_.bpp / 8);
    uint32_t p;
    std::memcpy(&p, row, 4);
    return (p & 0xffffff) == rgb;
  };
  for (int i = 0; i < 100 && !inSegment(first, 0xff0000); i++) mgr_.processEvents(5);
  ASSERT_TRUE(inSegment(first, 0xff0000));
  EXPECT_TRUE(waitFor("fbUpdate", 0).name.empty());
  fill(over, 0x0000ff);
  Msg m = waitFor("fbUpdate");
  ASSERT_EQ(m.name, "fbUpdate");
  EXPECT_EQ(readUpdate(m).rectIn(first), rfb::Region::kInside);
  expectPixelsMatch(first);
}

// A sync is answered at once, past the batching delays, with what was drawn
// until then in an update before "fbSynced" (asked or not), and with
// "fbSynced" alone when nothing changed.
TEST_P(AgentChangeTest, SyncSendsWhatChangedBeforeItsAnswer) {
  setParam("CaptureMethod", GetParam());
  startAndDrain();
  setParam("UpdateBatchDelay", "60000");
  setParam("UpdatePeriod", "60000");
  rfb::Rect drawn(300, 200, 364, 264);
  for (uint32_t id : {7u, 8u}) {
    SCOPED_TRACE(id);
    if (id == 7) fill(drawn, 0x00ff00);
    std::vector<uint8_t> body;
    putU32(body, id);
    send("fbSync", body);
    Msg synced = waitFor("fbSynced", 10);
    ASSERT_EQ(synced.name, "fbSynced");
    EXPECT_EQ(synced.body, body);
    // What arrived with it came first on the channel.
    Msg update = waitFor("fbUpdate", 0);
    if (id == 7) {
      ASSERT_EQ(update.name, "fbUpdate");
      EXPECT_EQ(readUpdate(update).rectIn(drawn), rfb::Region::kInside);
      expectPixelsMatch(drawn);
    } else {
      EXPECT_TRUE(update.name.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, AgentChangeTest, ::testing::Values("0", "1"));

// A moved window arrives as a copy from its old place; what it redrew on
// the way is changed, not copied.
struct MoveCase {
  const char* name;
  rfb::Rect redrawn;  // relative to the window; empty: nothing redrawn
};

class AgentMoveTest : public AgentTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(AgentMoveTest, WindowMoveIsACopy) {
  const rfb::Rect from(100, 100, 300, 250);
  const rfb::Point delta(37, 23);
  const rfb::Rect to = from.translate(delta);
  Window w = XCreateSimpleWindow(dpy_, root_, from.tl.x, from.tl.y, unsigned(from.width()),
                                 unsigned(from.height()), 0, 0, 0x202020);
  XMapWindow(dpy_, w);
  GC gc = XCreateGC(dpy_, w, 0, nullptr);
  auto stripes = [&](unsigned long base) {
    for (int x = 0; x < from.width(); x += 10) {
      XSetForeground(dpy_, gc, base + unsigned(x) * 0x010203);
      XFillRectangle(dpy_, w, gc, x, 0, 10, unsigned(from.height()));
    }
    XSync(dpy_, False);
  };
  stripes(0x400000);
  startAndDrain();
  // Whatever the drawing still reports is taken before the snapshot.
  send("fbUpdateRequest");
  for (int i = 0; i < 20; i++) mgr_.processEvents(50);
  drop("fbUpdate");
  int bytesPP = pf_.bpp / 8;
  std::vector<uint8_t> before(shm_->data(),
                              shm_->data() + size_t(stride_) * rect_.height() * bytesPP);

  XMoveWindow(dpy_, w, to.tl.x, to.tl.y);
  const MoveCase& c = GetParam();
  rfb::Rect redrawn = c.redrawn.translate(to.tl);
  if (!c.redrawn.isEmpty()) {
    XSetForeground(dpy_, gc, 0x00ff00);
    XFillRectangle(dpy_, w, gc, c.redrawn.tl.x, c.redrawn.tl.y, unsigned(c.redrawn.width()),
                   unsigned(c.redrawn.height()));
  }
  XSync(dpy_, False);
  rfb::Region copied, changed;
  rfb::Point got;
  for (int i = 0; i < 10 && copied.isEmpty(); i++) {
    send("fbUpdateRequest");
    Msg m = waitFor("fbUpdate");
    ASSERT_EQ(m.name, "fbUpdate");
    changed.unionWith(readUpdate(m, &got, &copied));
  }
  ASSERT_FALSE(copied.isEmpty());
  EXPECT_EQ(got, delta);
  EXPECT_TRUE(copied.subtracted(rfb::Region(to)).isEmpty());
  if (c.redrawn.isEmpty()) {
    EXPECT_TRUE(copied.equals(rfb::Region(to)));
  } else {
    EXPECT_TRUE(copied.intersected(rfb::Region(redrawn)).isEmpty());
    EXPECT_EQ(changed.rectIn(redrawn), rfb::Region::kInside);
  }
  // Every copied pixel is the old one at the source, and what the screen shows.
  int wrong = 0;
  for (int64_t i = 0; i < copied.numRects(); i++) {
    rfb::Rect r(copied.boxes()[i]);
    for (int y = r.tl.y; y < r.br.y; y++) {
      size_t dst = (size_t(y) * stride_ + r.tl.x) * bytesPP;
      size_t src = (size_t(y - delta.y) * stride_ + r.tl.x - delta.x) * bytesPP;
      if (std::memcmp(shm_->data() + dst, before.data() + src, size_t(r.width()) * bytesPP))
        wrong++;
    }
  }
  EXPECT_EQ(wrong, 0);
  expectPixelsMatch(to);
  XFreeGC(dpy_, gc);
  XDestroyWindow(dpy_, w);
}

INSTANTIATE_TEST_SUITE_P(Moves, AgentMoveTest,
                         ::testing::Values(MoveCase{"Plain", rfb::Rect()},
                                           MoveCase{"Redrawn", rfb::Rect(0, 0, 64, 64)}),
                         [](const ::testing::TestParamInfo<MoveCase>& i) {
                           return std::string(i.param.name);
                         });

struct Monitor {
  std::string id;
  rfb::Rect rect;
};

// "monitorsUpdated": the records' ids and rectangles and the current
// monitor; the fixed one must be empty (viewers may choose). Without
// `current` the whole display must be captured.
std::vector<Monitor> readMonitors(const Msg& m, std::string* current = nullptr) {
  rdr::MemInStream in(m.body.data(), int(m.body.size()));
  std::vector<Monitor> out(in.readU8());
  for (Monitor& mon : out) {
    in.skip(8);
    for (int32_t* v : {&mon.rect.tl.x, &mon.rect.tl.y, &mon.rect.br.x, &mon.rect.br.y})
      *v = in.readS32();
    mon.id = in.readString8(true).c_str();
    in.readString8(true);
    EXPECT_EQ(in.readU8(), 0);
  }
  EXPECT_EQ(in.readU8(), 0);
  std::string now = in.readString8(true).c_str();
  if (current)
    *current = now;
  else
    EXPECT_EQ(now, "");
  EXPECT_TRUE(in.atEnd());
  return out;
}

TEST_F(AgentTest, MonitorsFollowRandR) {
  Msg first = waitFor("monitorsUpdated");
  ASSERT_EQ(first.name, "monitorsUpdated");
  std::vector<Monitor> mons = readMonitors(first);
  ASSERT_FALSE(mons.empty());
  EXPECT_EQ(mons[0].rect, rfb::Rect(0, 0, 1280, 800));
  startAndDrain();

  const struct {
    const char* id;
    const char* geometry;
    const char* outputs;
    rfb::Rect rect;
  } added[] = {{"LEFT", "640/169x800/211+0+0", "screen", rfb::Rect(0, 0, 640, 800)},
               {"RIGHT", "640/169x800/211+640+0", "none", rfb::Rect(640, 0, 1280, 800)}};
  for (const auto& a : added) {
    runOutput({"xrandr", "--setmonitor", a.id, a.geometry, a.outputs}, x_.name());
    // Monitors made this way raise no RandR event: a request for one (here
    // none in particular) makes the agent look again and answer the list.
    send("setMonitor", {0});
    Msg m = waitFor("monitorsUpdated");
    ASSERT_EQ(m.name, "monitorsUpdated");
    bool found = false;
    for (const Monitor& mon : readMonitors(m)) {
      if (mon.id != a.id) continue;
      found = true;
      EXPECT_EQ(mon.rect, a.rect) << a.id;
    }
    if (!found) GTEST_SKIP() << "xrandr --setmonitor had no effect";
  }
}

// Two monitors side by side on Xorg's dummy driver: a selected monitor is
// captured alone, on a framebuffer of its size.
class AgentMonitorTest : public AgentTest {
 protected:
  static constexpr int kMonitorW = 800, kScreenW = 1600, kScreenH = 900;
  AgentMonitorTest() : AgentTest("1600x900") {}

  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped()) return;
    runOutput({"xrandr", "--setmonitor", "Left", "800/211x900/238+0+0", "DUMMY0"}, x_.name());
    runOutput({"xrandr", "--setmonitor", "Right", "800/211x900/238+800+0", "none"}, x_.name());
  }

  // Earlier lists must have arrived (they come before an update).
  void selectMonitor(const std::string& id) {
    drop("monitorsUpdated");
    std::vector<uint8_t> b{uint8_t(id.size())};
    b.insert(b.end(), id.begin(), id.end());
    send("setMonitor", b);
  }
  // The answer to a "setMonitor": the list and the current monitor.
  std::string currentAfterSelect(std::vector<Monitor>* list = nullptr) {
    Msg m = waitFor("monitorsUpdated");
    EXPECT_EQ(m.name, "monitorsUpdated");
    std::string current = "?";
    if (m.name.empty()) return current;
    std::vector<Monitor> mons = readMonitors(m, &current);
    if (list) *list = mons;
    return current;
  }
  rfb::Point pointerOnScreen() {
    Window rootRet, child;
    int x, y, wx, wy;
    unsigned int mask;
    XQueryPointer(dpy_, root_, &rootRet, &child, &x, &y, &wx, &wy, &mask);
    return rfb::Point(x, y);
  }
  // Waits for the agent's injection to reach the X server.
  rfb::Point pointerAfter(int x, int y) {
    pointer(x, y, 0);
    for (int i = 0; i < 10; i++) mgr_.processEvents(20);
    return pointerOnScreen();
  }
};

TEST_F(AgentMonitorTest, SelectedMonitorIsCapturedAlone) {
  fill(rfb::Rect(0, 0, kMonitorW, kScreenH), 0xff0000);
  fill(rfb::Rect(kMonitorW, 0, kScreenW, kScreenH), 0x0000ff);
  fill(rfb::Rect(1500, 800, 1600, 900), 0x00ff00);
  startAndDrain();
  ASSERT_EQ(rect_, rfb::Rect(0, 0, kScreenW, kScreenH));

  std::vector<Monitor> list;
  selectMonitor("Right");
  std::string current = currentAfterSelect(&list);
  if (list.size() < 2) GTEST_SKIP() << "xrandr --setmonitor had no effect";
  EXPECT_EQ(current, "Right");
  mapPixelBuffer();
  const rfb::Point origin(kMonitorW, 0);
  EXPECT_EQ(rect_, rfb::Rect(0, 0, kScreenW - kMonitorW, kScreenH));
  EXPECT_TRUE(nextUpdate().equals(rfb::Region(rect_)));
  expectPixelsMatch(rect_, origin);

  // Damage: what is drawn on the other monitor is not this framebuffer's;
  // what is drawn on this one arrives where it is on the monitor.
  drop("fbUpdate");
  send("fbUpdateRequest");
  fill(rfb::Rect(100, 100, 160, 140), 0xffff00);
  for (int i = 0; i < 10; i++) mgr_.processEvents(50);
  EXPECT_TRUE(waitFor("fbUpdate", 0).name.empty());
  fill(rfb::Rect(1000, 100, 1060, 140), 0xffff00);
  Msg m = waitFor("fbUpdate");
  ASSERT_EQ(m.name, "fbUpdate");
  EXPECT_TRUE(readUpdate(m).equals(rfb::Region(rfb::Rect(200, 100, 260, 140))));
  expectPixelsMatch(rect_, origin);

  // Pointer events are on the framebuffer, kept within it; the cursor's
  // position comes back on the framebuffer.
  const struct {
    rfb::Point sent, onScreen;
  } moves[] = {{{123, 234}, {923, 234}},
               {{0, 0}, {800, 0}},
               {{5000, 5000}, {1599, 899}},
               {{-40, 10}, {800, 10}}};
  for (const auto& mv : moves)
    EXPECT_EQ(pointerAfter(mv.sent.x, mv.sent.y), mv.onScreen) << mv.sent.x << "," << mv.sent.y;
  pointerAfter(123, 234);
  const std::vector<uint8_t> expected{0, 0, 0, 123, 0, 0, 0, 234};
  Msg pos;
  do pos = waitFor("setCursorPos");
  while (!pos.name.empty() && pos.body != expected);
  EXPECT_EQ(pos.body, expected);

  // Ids that name no monitor leave the capture as it is.
  for (const std::string& id :
       {std::string("Nowhere"), std::string("Right\0x", 7), std::string(255, 'R')}) {
    selectMonitor(id);
    EXPECT_EQ(currentAfterSelect(), "Right") << id.size();
  }
  for (int i = 0; i < 5; i++) mgr_.processEvents(20);
  EXPECT_TRUE(waitFor("setPixelBuffer", 0).name.empty());

  // The other monitor, then the whole display again.
  selectMonitor("Left");
  EXPECT_EQ(currentAfterSelect(), "Left");
  mapPixelBuffer();
  EXPECT_EQ(rect_, rfb::Rect(0, 0, kMonitorW, kScreenH));
  EXPECT_TRUE(nextUpdate().equals(rfb::Region(rect_)));
  expectPixelsMatch(rect_);
  selectMonitor("");
  EXPECT_EQ(currentAfterSelect(), "");
  mapPixelBuffer();
  EXPECT_EQ(rect_, rfb::Rect(0, 0, kScreenW, kScreenH));
  EXPECT_TRUE(nextUpdate().equals(rfb::Region(rect_)));
  expectPixelsMatch(rect_);
  EXPECT_EQ(pointerAfter(1500, 850), rfb::Point(1500, 850));
}

// Window moves on the selected monitor still arrive as copies, on the
// monitor's framebuffer.
TEST_F(AgentMonitorTest, WindowMoveOnTheMonitorIsACopy) {
  const rfb::Rect from(900, 100, 1100, 250);
  const rfb::Point delta(37, 23);
  Window w = XCreateSimpleWindow(dpy_, root_, from.tl.x, from.tl.y, unsigned(from.width()),
                                 unsigned(from.height()), 0, 0, 0x202020);
  XMapWindow(dpy_, w);
  GC gc = XCreateGC(dpy_, w, 0, nullptr);
  for (int x = 0; x < from.width(); x += 10) {
    XSetForeground(dpy_, gc, 0x400000 + unsigned(x) * 0x010203);
    XFillRectangle(dpy_, w, gc, x, 0, 10, unsigned(from.height()));
  }
  XSync(dpy_, False);
  startAndDrain();
  selectMonitor("Right");
  std::vector<Monitor> list;
  if (currentAfterSelect(&list) != "Right") GTEST_SKIP() << "xrandr --setmonitor had no effect";
  mapPixelBuffer();
  EXPECT_TRUE(nextUpdate().equals(rfb::Region(rect_)));

  XMoveWindow(dpy_, w, from.tl.x + delta.x, from.tl.y + delta.y);
  XSync(dpy_, False);
  rfb::Region copied;
  rfb::Point got;
  for (int i = 0; i < 10 && copied.isEmpty(); i++) {
    send("fbUpdateRequest");
    Msg m = waitFor("fbUpdate");
    ASSERT_EQ(m.name, "fbUpdate");
    readUpdate(m, &got, &copied);
  }
  const rfb::Point origin(kMonitorW, 0);
  const rfb::Rect to = from.translate(delta).translate(rfb::Point(-origin.x, -origin.y));
  EXPECT_EQ(got, delta);
  EXPECT_TRUE(copied.equals(rfb::Region(to)));
  expectPixelsMatch(rect_, origin);
  XFreeGC(dpy_, gc);
  XDestroyWindow(dpy_, w);
}

// The layout changes under a selected monitor: a smaller screen cuts it,
// a monitor that goes gives the whole display back.
TEST_F(AgentMonitorTest, LayoutChangesMoveTheCapture) {
  startAndDrain();
  selectMonitor("Right");
  std::vector<Monitor> list;
  std::string current = currentAfterSelect(&list);
  if (list.size() < 2) GTEST_SKIP() << "xrandr --setmonitor had no effect";
  ASSERT_EQ(current, "Right");
  mapPixelBuffer();
  ASSERT_EQ(rect_.width(), kMonitorW);

  // The monitor keeps its place; the screen ends in its middle.
  runOutput({"xrandr", "--output", "DUMMY0", "--mode", "1400x900"}, x_.name());
  mapPixelBuffer();
  EXPECT_EQ(rect_, rfb::Rect(0, 0, 1400 - kMonitorW, kScreenH));
  drop("monitorsUpdated");
  EXPECT_TRUE(nextUpdate().equals(rfb::Region(rect_)));
  expectPixelsMatch(rect_, rfb::Point(kMonitorW, 0));

  // A monitor removed raises no event; the primary output's change does.
  runOutput({"xrandr", "--delmonitor", "Right"}, x_.name());
  runOutput({"xrandr", "--output", "DUMMY0", "--noprimary"}, x_.name());
  mapPixelBuffer();
  EXPECT_EQ(rect_, rfb::Rect(0, 0, 1400, kScreenH));
  Msg m;
  std::string now = "?";
  do {
    m = waitFor("monitorsUpdated");
    if (!m.name.empty()) list = readMonitors(m, &now);
  } while (!m.name.empty() && now != "");
  EXPECT_EQ(now, "");
  for (const Monitor& mon : list) EXPECT_NE(mon.id, "Right");
  EXPECT_TRUE(nextUpdate().equals(rfb::Region(rect_)));
  expectPixelsMatch(rect_);
}

TEST_F(AgentTest, KeysReachTheFocusedWindow) {
  Window w = makeListener();
  startAndDrain();
  // Plain, shifted, and a symbol the keymap lacks.
  for (KeySym sym : {KeySym(XK_a), KeySym(XK_A), KeySym(XK_Greek_alpha)}) {
    key(uint32_t(sym), true);
    key(uint32_t(sym), false);
    // Shift pressed on the way is no answer.
    XEvent ev;
    KeySym got = 0;
    do {
      ASSERT_TRUE(nextEvent(KeyPress, &ev)) << std::hex << sym;
      char text[8];
      XLookupString(&ev.xkey, text, sizeof(text), &got, nullptr);
    } while (IsModifierKey(got));
    EXPECT_EQ(ev.xkey.window, w);
    EXPECT_EQ(got, sym) << std::hex << sym;
  }
  XDestroyWindow(dpy_, w);
}

// While the viewer holds Shift, function and cursor keys come with it
// (Shift+Left selects, Shift+Tab goes back); a printable symbol still gets
// the Shift state of its level.
TEST_F(AgentTest, HeldShiftStaysForFunctionKeys) {
  Window w = makeListener();
  startAndDrain();
  key(XK_Shift_L, true);
  const struct {
    KeySym sym;
    bool shifted;
  } cases[] = {{XK_Left, true},   {XK_Tab, true}, {XK_Home, true},
               {XK_Insert, true}, {XK_F5, true},  {XK_a, false}};
  for (const auto& c : cases) {
    key(uint32_t(c.sym), true);
    key(uint32_t(c.sym), false);
    XEvent ev;
    do {
      ASSERT_TRUE(nextEvent(KeyPress, &ev)) << std::hex << c.sym;
    } while (IsModifierKey(XkbKeycodeToKeysym(dpy_, KeyCode(ev.xkey.keycode), 0, 0)));
    EXPECT_EQ(ev.xkey.keycode, XKeysymToKeycode(dpy_, c.sym)) << std::hex << c.sym;
    EXPECT_EQ((ev.xkey.state & ShiftMask) != 0, c.shifted) << std::hex << c.sym;
  }
  key(XK_Shift_L, false);
  XDestroyWindow(dpy_, w);
}

TEST_F(AgentTest, PointerEventsLandWhereSent) {
  Window w = makeListener();
  startAndDrain();
  pointer(123, 234, 0);
  pointer(123, 234, 1);
  pointer(123, 234, 0);
  XEvent ev;
  ASSERT_TRUE(nextEvent(ButtonPress, &ev));
  EXPECT_EQ(ev.xbutton.button, 1u);
  EXPECT_EQ(ev.xbutton.x_root, 123);
  EXPECT_EQ(ev.xbutton.y_root, 234);
  const std::vector<uint8_t> expected{0, 0, 0, 123, 0, 0, 0, 234};
  Msg pos;
  do pos = waitFor("setCursorPos");
  while (!pos.name.empty() && pos.body != expected);
  EXPECT_EQ(pos.body, expected);
  XDestroyWindow(dpy_, w);
}

TEST_F(AgentTest, OtherClientsInputIsLocalInput) {
  startAndDrain();
  // Our own injection is not local input.
  pointer(50, 50, 0);
  for (int i = 0; i < 15; i++) mgr_.processEvents(50);
  EXPECT_TRUE(waitFor("localInput", 0).name.empty());
  runOutput({"xdotool", "mousemove", "700", "500"}, x_.name());
  EXPECT_EQ(waitFor("localInput").name, "localInput");
}

TEST_F(AgentTest, ClipboardBothWays) {
  startAndDrain();
  std::string text = "h\xc3\xa9llo from the viewer";
  sendCutText(text);
  for (const char* sel : {"clipboard", "primary"})
    EXPECT_EQ(runOutput({"xclip", "-o", "-selection", sel}, x_.name()), text) << sel;

  std::string local = "from the desktop \xe2\x82\xac";
  pid_t xclip = offerClipboard(local);
  Msg cut = waitFor("serverCutText");
  kill(xclip, SIGTERM);
  waitpid(xclip, nullptr, 0);
  EXPECT_EQ(cut.body, cutTextBody(local));
}

// Texts larger than one X request travel in pieces both ways; beyond the
// limit they are cut on a UTF-8 boundary.
TEST_F(AgentTest, LargeClipboardInPieces) {
  startAndDrain();
  auto repeated = [](const std::string& unit, size_t size) {
    std::string s;
    while (s.size() < size) s += unit;
    s.resize(size);
    return s;
  };
  const size_t limit = 262144;
  // Above the core request size (65535 units): the limit less the sequence
  // it would split.
  std::string viewerText = repeated("ab\xe2\x82\xac", limit - 2);
  ASSERT_GT(viewerText.size(), size_t(XMaxRequestSize(dpy_)) * 4);
  sendCutText(viewerText);
  EXPECT_TRUE(runOutput({"xclip", "-o", "-selection", "clipboard"}, x_.name()) == viewerText);

  // Large enough for xclip itself to send it in pieces; cut at the limit on
  // a sequence boundary.
  std::string local = repeated("cd\xe2\x82\xac", 1500000);
  pid_t xclip = offerClipboard(local);
  Msg cut = waitFor("serverCutText", 60);
  kill(xclip, SIGTERM);
  waitpid(xclip, nullptr, 0);
  ASSERT_EQ(cut.name, "serverCutText");
  std::vector<uint8_t> expected = cutTextBody(local.substr(0, limit - 2));
  EXPECT_EQ(cut.body.size(), expected.size());
  EXPECT_TRUE(cut.body == expected);
}

TEST_F(AgentTest, ExitsWhenChannelClosesAndLeavesNoSegment) {
  mapPixelBuffer();
  int id = int(shm_->getHandle().segmentId);
  bool sysv = shm_->getHandle().type == plat::SharedMemHandle::kSysV;
  channel_.close(false);
  int status = -1;
  for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) != pid_; i++) mgr_.processEvents(50);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  pid_ = -1;
  shm_.reset();
  if (sysv) {
    struct shmid_ds ds;
    EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0);
  }
}

}  // namespace
}  // namespace xagent
