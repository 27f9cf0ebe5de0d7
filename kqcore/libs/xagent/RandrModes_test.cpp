// The `RandR` geometry list: its parsing, the modes it makes on a private
// Xvfb (whose RandR takes modes up to its screen's size), and the agent
// applying it and reporting "displayModesUpdated".
// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/libs/xagent/Agent.h"
#include "kqcore/libs/xagent/AgentParams.h"
#include "kqcore/libs/xagent/RandrModes.h"
#include "kqcore/libs/xagent/XTestServer_test.h"

namespace xagent {
namespace {

// The sizes of the modes pickOutput's output lists.
std::vector<ModeSize> randrOutputModes(Display* dpy) {
  std::vector<ModeSize> sizes;
  Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  if (!res) return sizes;
  RandrOutput out = pickOutput(dpy, root, res);
  XRROutputInfo* info = out.id == None ? nullptr : XRRGetOutputInfo(dpy, res, out.id);
  for (int i = 0; info && i < info->nmode; i++)
    for (int m = 0; m < res->nmode; m++)
      if (res->modes[m].id == info->modes[i])
        sizes.push_back({int(res->modes[m].width), int(res->modes[m].height)});
  if (info) XRRFreeOutputInfo(info);
  XRRFreeScreenResources(res);
  return sizes;
}

// Whether the X server has a mode of that name, on any output or none.
bool serverHasMode(Display* dpy, const std::string& name) {
  XRRScreenResources* res = XRRGetScreenResources(dpy, DefaultRootWindow(dpy));
  bool found = false;
  for (int m = 0; res && m < res->nmode; m++)
    found = found || std::string(res->modes[m].name, res->modes[m].nameLength) == name;
  if (res) XRRFreeScreenResources(res);
  return found;
}

bool listsSize(const std::vector<ModeSize>& sizes, int w, int h) {
  for (const ModeSize& s : sizes)
    if (s.width == w && s.height == h) return true;
  return false;
}

TEST(RandrModeListTest, ParsesStrictly) {
  struct Case {
    const char* text;
    std::vector<ModeSize> sizes;
    std::vector<std::string> bad;
  } cases[] = {
      {"", {}, {}},
      {"   ", {}, {}},
      {"1024x768", {{1024, 768}}, {}},
      {" 1024x768 ,\t800x600 ", {{1024, 768}, {800, 600}}, {}},
      {"1x1,32767x32767", {{1, 1}, {32767, 32767}}, {}},
      {"800x600,800x600", {{800, 600}}, {}},
      {"32768x10,0x5,5x0", {}, {"32768x10", "0x5", "5x0"}},
      {"1024x768,", {{1024, 768}}, {""}},
      {",,640x480", {{640, 480}}, {"", ""}},
      {"1024*768,1024 x 768,-5x7,+5x7,5x7x9",
       {},
       {"1024*768", "1024 x 768", "-5x7", "+5x7", "5x7x9"}},
      {"1024X768,x768,1024x,99999999999x1", {}, {"1024X768", "x768", "1024x", "99999999999x1"}},
      {"abc,640x480", {{640, 480}}, {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    std::vector<std::string> bad;
    EXPECT_EQ(parseModeList(c.text, &bad), c.sizes);
    EXPECT_EQ(bad, c.bad);
  }
  EXPECT_TRUE(parseModeList(nullptr, nullptr).empty());
}

TEST(RandrModesTest, AddsWhatTheOutputLacksAndSkipsRefusals) {
  test::XTestServer xs("640x480x24");
  Display* dpy = xs.display();
  if (!dpy) GTEST_SKIP() << "Xvfb could not be started";
  Window root = DefaultRootWindow(dpy);
  ASSERT_FALSE(listsSize(randrOutputModes(dpy), 320, 240));
  std::vector<std::string> refused;
  // 640x480 is listed already; Xvfb refuses modes larger than its screen.
  EXPECT_EQ(addModes(dpy, root, {{320, 240}, {640, 480}, {800, 600}, {200, 100}}, &refused), 2);
  std::vector<ModeSize> now = randrOutputModes(dpy);
  EXPECT_TRUE(listsSize(now, 320, 240));
  EXPECT_TRUE(listsSize(now, 200, 100));
  EXPECT_FALSE(listsSize(now, 800, 600));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rfind("800x600: ", 0), 0u) << refused[0];
  // The refused mode is not left behind.
  EXPECT_TRUE(serverHasMode(dpy, "320x240_agent"));
  EXPECT_FALSE(serverHasMode(dpy, "800x600_agent"));
  // Again: nothing new, nothing listed twice, the same refusal.
  std::vector<std::string> again;
  EXPECT_EQ(addModes(dpy, root, {{320, 240}, {200, 100}, {800, 600}}, &again), 0);
  EXPECT_EQ(again, refused);
  EXPECT_EQ(randrOutputModes(dpy).size(), now.size());
  // The connection is still good after the refusal.
  EXPECT_NE(XRRGetOutputPrimary(dpy, root), ~RROutput(0));
}

// The agent on the test's event loop, with the server's end of the channel
// played by the test.
class RandrAgentTest : public ::testing::Test, public io::MsgIpc::Reader {
 protected:
  void SetUp() override {
    if (!xs_.display()) GTEST_SKIP() << "Xvfb could not be started";
    agentDpy_ = XOpenDisplay(xs_.name());
    ASSERT_NE(agentDpy_, nullptr);
    // The agent program has a handler that logs; Xlib's own would exit.
    oldHandler_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int fds[2];
    iotest::socketPair(fds);
    agentIo_ = new io::FdIo(fds[0], true, false);
    server_.addReader("displayModesSupported", this);
    server_.addReader("displayModesUpdated", this);
    server_.ioAccept(new io::FdIo(fds[1], true, false));
  }
  void TearDown() override {
    agent_.reset();
    delete agentIo_;
    server_.removeReader(this);
    if (agentDpy_) XCloseDisplay(agentDpy_);
    if (oldHandler_) XSetErrorHandler(oldHandler_);
    AgentParams::instance().randr.unsetParam(plat::kPriorityPreference, true);
  }
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    std::string n = name;
    if (n == "displayModesSupported") n += in.readU8() ? "(1)" : "(0)";
    received_.push_back(n);
    return true;
  }
  void startAgent() {
    io::FdIo* transport = agentIo_;
    agentIo_ = nullptr;
    agent_ = std::make_unique<Agent>(agentDpy_, transport, "virtual");
  }
  // The server's way of setting an agent parameter.
  void setParam(const char* name, const char* value) {
    rdr::FramedOutStream& os = server_.writeMsg("setParams");
    os.writeString8(name);
    os.writeU32(uint32_t(std::strlen(value)));
    os.writeBytes(value, int(std::strlen(value)));
    os.writeU32(uint32_t(plat::kPriorityPreference));
    os.endMsg(true);
  }
  bool waitFor(size_t count) {
    return iotest::runUntil(
        mgr_, [&] { return received_.size() >= count; }, 20000, 20);
  }

  io::FdSelectManager mgr_{true};
  test::XTestServer xs_{"640x480x24"};
  Display* agentDpy_ = nullptr;
  XErrorHandler oldHandler_ = nullptr;
  io::FdIo* agentIo_ = nullptr;
  io::MsgIpc server_{nullptr, "Agent"};
  std::unique_ptr<Agent> agent_;
  std::vector<std::string> received_;
};

TEST_F(RandrAgentTest, AGivenListBecomesModesBeforeDisplayModesUpdated) {
  os::TestLogCapture::Route route("Agent:oscap:100");
  AgentParams::instance().randr.setParam("320x240,oops,800x600", plat::kPriorityPreference);
  startAgent();
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(received_[0], "displayModesSupported(1)");
  EXPECT_EQ(received_[1], "displayModesUpdated");
  // Each message was written after its work: the modes are there now.
  std::vector<ModeSize> modes = randrOutputModes(xs_.display());
  EXPECT_TRUE(listsSize(modes, 320, 240));
  EXPECT_FALSE(listsSize(modes, 800, 600));
  EXPECT_EQ(os::TestLogCapture::instance().count("RandR: ignoring 'oops'"), 1);
  EXPECT_EQ(os::TestLogCapture::instance().count("RandR: mode 800x600: "), 1);

  // A new list from the server: the same again.
  setParam("RandR", "200x100");
  ASSERT_TRUE(waitFor(3));
  EXPECT_EQ(received_[2], "displayModesUpdated");
  EXPECT_TRUE(listsSize(randrOutputModes(xs_.display()), 200, 100));
}

TEST_F(RandrAgentTest, NoListNoDisplayModesUpdated) {
  server_.addReader("captureBroken", this);
  startAgent();
  ASSERT_TRUE(waitFor(1));
  setParam("RandR", "");
  // Answered in order: what the empty list caused came before the answer.
  server_.writeMsg("start").endMsg(true);
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(received_, (std::vector<std::string>{"displayModesSupported(1)", "captureBroken"}));
}

}  // namespace
}  // namespace xagent
