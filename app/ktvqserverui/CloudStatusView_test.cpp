// The status window of ktvqserverui on a private Xvfb shows the server's
// cloud entry exactly while the server says it is joined and the entry is
// in its "Info" tree, and takes it away again: compared by screenshots of
// the display, the test playing the server.
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app/ktvqserverui/UiProcess_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "libs/score/StatusDb.h"

namespace ui {
namespace {

using Clock = std::chrono::steady_clock;

// The whole display as xwd writes it; empty on failure.
std::string screenshot(const std::string& display) {
  std::string command = "DISPLAY=" + display + " /usr/bin/xwd -root -silent";
  FILE* f = popen(command.c_str(), "r");
  if (!f) return {};
  std::string image;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) image.append(buf, n);
  return pclose(f) == 0 ? image : std::string();
}

// The first screenshot that `wanted` accepts and that two more taken after
// it repeat, so that a redraw in progress does not count; empty when none
// came within a generous limit.
std::string settledShot(const std::string& display,
                        const std::function<bool(const std::string&)>& wanted) {
  std::string last;
  int same = 0;
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    std::string shot = screenshot(display);
    same = !shot.empty() && shot == last ? same + 1 : 0;
    last = shot;
    if (same >= 2 && wanted(shot)) return shot;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return {};
}

void sendCloudStatus(io::MsgIpc& channel, bool joined) {
  rdr::FramedOutStream& os = channel.writeMsg("cloudStatus");
  os.writeU8(joined);
  os.writeString8("srv-42");
  os.endMsg(true);
}

TEST(CloudStatusView, TheJoinedServersEntryComesAndGoes) {
  if (access("/usr/bin/xwd", X_OK) != 0) GTEST_SKIP() << "no xwd";
  test::Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "no Xvfb";
  std::string blank = settledShot(x.name(), [](const std::string&) { return true; });
  ASSERT_FALSE(blank.empty());

  test::UiProcess ui(x.name(), {});
  io::MsgIpc& channel = ui.server().channel();
  std::string plain = settledShot(x.name(), [&](const std::string& s) { return s != blank; });
  ASSERT_FALSE(plain.empty()) << "the status window never showed";
  auto differs = [&](const std::string& s) { return s != plain; };
  auto isPlain = [&](const std::string& s) { return s == plain; };

  score::StatusDb info("Info", &channel, false);
  score::StatusDb::Owner owner(&info);
  for (const char* path : {"Dlg", "Dlg/Conn"}) owner.addNode(path, 0, false).publish();
  auto publishEntry = [&](const char* detail) {
    score::StatusDb::Added entry = owner.addNode("Dlg/Conn/Cloud", 0, true);
    entry.node->setText("box <1>");
    entry.node->setAttr("detailHtml", detail);
    entry.publish();
  };
  publishEntry("Belonging to <b>Ops &amp; Co</b>");
  // Joined: the entry shows; and goes when the server leaves the team.
  sendCloudStatus(channel, true);
  std::string shown = settledShot(x.name(), differs);
  EXPECT_FALSE(shown.empty()) << "the cloud entry never showed";
  sendCloudStatus(channel, false);
  EXPECT_FALSE(settledShot(x.name(), isPlain).empty()) << "the cloud entry stayed";

  // Text that is not markup is shown as text, not dropped.
  publishEntry("Belonging to <b>Ops & Co");
  sendCloudStatus(channel, true);
  std::string escaped = settledShot(x.name(), differs);
  EXPECT_FALSE(escaped.empty()) << "the cloud entry never showed";
  EXPECT_NE(escaped, shown);
  // The entry going from the tree takes it away too.
  owner.removeNode("Dlg/Conn/Cloud");
  EXPECT_FALSE(settledShot(x.name(), isPlain).empty()) << "the cloud entry stayed";
}

}  // namespace
}  // namespace ui
