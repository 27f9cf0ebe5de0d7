// The whole chain: the stand-in agent program (fakeagent/FakeAgent_main.cpp)
// launched by the user agent manager, the desktop link, the RFB server, and
// a reference viewer over a socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/libs/svr/AgentMgrLauncher.h"
#include "kqcore/libs/svr/SDesktopAgent.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "tools/refviewer/Encodings.h"

namespace svr::test {
namespace {

namespace enc = refviewer::encoding;

// The agent program where a server running as root will launch it.
const std::string& agentCopy() {
  static os::TestProgramCopy copy(SVR_FAKE_AGENT, os::TestProgramCopy::rootTrustedBase());
  return copy.path();
}

double secondsSince(plat::Time t) {
  return double(plat::getMonoTime() - t) / 1e7;
}

// The process has stopped on a signal (its state in /proc is 'T').
bool isStopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T';
}

// Pixels of the viewer's picture that differ from the desktop's, each
// colour taken as the viewer's format holds it; -1 for another size.
int differingPixels(const refviewer::Viewer& v, rfb::PixelBuffer& pb) {
  const refviewer::Framebuffer& fb = v.framebuffer();
  rfb::Rect r = pb.getRect();
  if (fb.width() != r.width() || fb.height() != r.height() || pb.getPF().bpp != 32) return -1;
  const refviewer::PixelFormat& f = v.pixelFormat();
  int stride = 0, bad = 0;
  const uint32_t* px = reinterpret_cast<const uint32_t*>(pb.getPixels(r, &stride));
  for (int y = 0; y < r.height(); y++)
    for (int x = 0; x < r.width(); x++) {
      uint32_t c[4];
      rfb::PixelFormat::rgbaFromPixel(pb.getPF(), px[y * stride + x], c, nullptr);
      uint32_t want = f.toArgb(f.fromArgb(c[0] << 16 | c[1] << 8 | c[2])) & 0xFFFFFF;
      bad += (fb.at(x, y) & 0xFFFFFF) != want;
    }
  return bad;
}

// The picture is one whole frame of the agent's pattern: blue counts up by
// one per pixel along each row, green is the row, every row in step.
bool showsPattern(const refviewer::Viewer& v) {
  const refviewer::Framebuffer& fb = v.framebuffer();
  if (fb.width() != 64 || fb.height() != 48) return false;
  uint32_t phase = fb.at(0, 0) & 0xFF;
  for (int y = 0; y < 48; y++)
    for (int x = 0; x < 64; x++)
      if ((fb.at(x, y) & 0xFFFFFF) != (((phase + uint32_t(x)) & 0xFF) | uint32_t(y) << 8))
        return false;
  return true;
}

// Only greys: the notice (white text on black), never any part of the
// pattern.
bool showsGreysOnly(const refviewer::Viewer& v) {
  for (uint32_t c : v.framebuffer().pixels()) {
    uint32_t r = c >> 16 & 0xFF, g = c >> 8 & 0xFF, b = c & 0xFF;
    if (r != g || g != b) return false;
  }
  return true;
}

class AgentServerViewerTest : public ServerTest {
 protected:
  AgentServerViewerTest() {
    server =
        std::make_unique<SServerRfb>("desk", &agentDesktop, &registry, nullptr, nullptr, false);
    agentMgr.setArguments({plat::String(agentCopy().c_str()), plat::String("ok")});
    agentMgr.start(false);
    EXPECT_TRUE(iotest::runUntil(
        mgr, [&] { return agentDesktop.agentBuffer()->hasSharedMem(); }, 30000, 5));
  }
  ~AgentServerViewerTest() override { server.reset(); }

  // Incremental updates until `done` holds for the picture (a whole one
  // first when `full`): whatever changes must come as updates.
  void updateUntil(refviewer::Viewer& v, bool (*done)(const refviewer::Viewer&),
                   bool full = false) {
    EXPECT_EQ(step([&] {
                if (full) {
                  v.requestUpdate(false);
                  v.readUntilUpdateEnd();
                }
                while (!done(v)) {
                  v.requestUpdate(true);
                  v.readUntilUpdateEnd();
                }
              }),
              "");
  }

  // The viewer's whole picture with the agent held still (SIGSTOP) once
  // it has answered every request, so that its memory is compared as sent.
  void compareFrozen(refviewer::Viewer& v) {
    settle();
    for (int i = 0; i < 20; i++) mgr.processEvents(20);
    pid_t pid = agentMgr.agentPid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGSTOP);
    EXPECT_TRUE(iotest::runUntil(
        mgr, [&] { return isStopped(pid); }, 30000, 5));
    EXPECT_EQ(step([&] {
                v.requestUpdate(false);
                v.readUntilUpdateEnd();
              }),
              "");
    EXPECT_EQ(differingPixels(v, *agentDesktop.pixelBuffer()), 0);
    ::kill(pid, SIGCONT);
  }

  AgentMgrUser agentMgr;
  SDesktopAgent agentDesktop{&agentMgr};
};

TEST_F(AgentServerViewerTest, ViewerPictureEqualsTheAgentsFramebuffer) {
  struct Case {
    const char* format;
    std::vector<int> encodings;
  } cases[] = {
      {"rgb888", {enc::kCopyRect, enc::kHextile, enc::kRaw}},
      {"rgb565", {enc::kCopyRect, enc::kRaw}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    refviewer::PixelFormat f;
    ASSERT_TRUE(refviewer::PixelFormat::fromName(c.format, &f));
    auto v = connected();
    EXPECT_EQ(step([&] {
                v->setPixelFormat(f);
                v->setEncodings(c.encodings);
              }),
              "");
    if (f.bpp == 32) updateUntil(*v, showsPattern, true);
    // Several frames later, copies and strips applied, still equal.
    EXPECT_EQ(step([&] {
                v->requestUpdate(false);
                v->readUntilUpdateEnd();
                for (int i = 0; i < 10; i++) {
                  v->requestUpdate(true);
                  v->readUntilUpdateEnd();
                }
              }),
              "");
    compareFrozen(*v);
    v.reset();
    settle();
  }
}

TEST_F(AgentServerViewerTest, KilledAgentGivesTheViewerTheNoticeThenThePatternAgain) {
  auto v = connected();
  v->setTimeoutMs(60000);
  EXPECT_EQ(step([&] { v->setEncodings({enc::kCopyRect, enc::kRaw}); }), "");
  updateUntil(*v, showsPattern, true);
  pid_t first = agentMgr.agentPid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  plat::Time killed = plat::getMonoTime();

  updateUntil(*v, showsGreysOnly);
  EXPECT_GE(secondsSince(killed), 2.9) << "the old frame stays for 3 s";
  ASSERT_TRUE(agentDesktop.agentBuffer()->isPrivate());
  EXPECT_EQ(differingPixels(*v, *agentDesktop.pixelBuffer()), 0);
  int lit = 0;
  for (uint32_t c : v->framebuffer().pixels()) lit += (c & 0xFFFFFF) != 0;
  EXPECT_GT(lit, 50) << "the notice text is drawn";

  updateUntil(*v, showsPattern);
  EXPECT_GE(secondsSince(killed), 4.9);
  EXPECT_NE(agentMgr.agentPid(), first);
  compareFrozen(*v);
  EXPECT_EQ(server->getClients().size(), 1u) << "the viewer was never dropped";
}

}  // namespace
}  // namespace svr::test
