// The agent program driven as a process over a socket pair, on a private
// Xvfb, speaking the "Agent" channel from the test side.
// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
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
                                      "initRectAndPf"};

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

class AgentTest : public ::testing::Test, public io::MsgIpc::Callback, public io::MsgIpc::Reader {
 protected:
  void SetUp() override {
    if (!x_.display()) GTEST_SKIP() << "no Xvfb";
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
    Msg m;
    m.name = name;
    // A message cut short comes again whole.
    while (!in.atEnd()) m.body.push_back(in.readU8());
    inbox_.push_back(std::move(m));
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

  rfb::Region readUpdate(const Msg& m, rfb::Point* delta = nullptr) {
    rdr::MemInStream in(m.body.data(), int(m.body.size()));
    rfb::Region copied, changed;
    int state = -1;
    copied.read(in, state);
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

  // The segment's pixels of r equal what the X server shows.
  void expectPixelsMatch(const rfb::Rect& r) {
    XImage* img = XGetImage(dpy_, root_, r.tl.x, r.tl.y, unsigned(r.width()), unsigned(r.height()),
                            AllPlanes, ZPixmap);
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

  XTestServer x_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  io::FdSelectManager mgr_{true};
  io::MsgIpc channel_{this, "Agent"};
  std::deque<Msg> inbox_;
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

INSTANTIATE_TEST_SUITE_P(Methods, AgentChangeTest, ::testing::Values("0", "1"));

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
  std::vector<uint8_t> b;
  putU32(b, uint32_t(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  send("clientCutText", b);
  for (int i = 0; i < 10; i++) mgr_.processEvents(20);
  for (const char* sel : {"clipboard", "primary"})
    EXPECT_EQ(runOutput({"xclip", "-o", "-selection", sel}, x_.name()), text) << sel;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t xclip = fork();
  if (xclip == 0) {
    setenv("DISPLAY", x_.name(), 1);
    dup2(fds[0], 0);
    close(fds[1]);
    execlp("xclip", "xclip", "-i", "-quiet", "-selection", "clipboard", nullptr);
    _exit(127);
  }
  close(fds[0]);
  std::string local = "from the desktop \xe2\x82\xac";
  ASSERT_EQ(write(fds[1], local.data(), local.size()), ssize_t(local.size()));
  close(fds[1]);
  Msg cut = waitFor("serverCutText");
  kill(xclip, SIGTERM);
  waitpid(xclip, nullptr, 0);
  ASSERT_EQ(cut.name, "serverCutText");
  std::vector<uint8_t> expected;
  putU32(expected, uint32_t(local.size()));
  expected.insert(expected.end(), local.begin(), local.end());
  EXPECT_EQ(cut.body, expected);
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
