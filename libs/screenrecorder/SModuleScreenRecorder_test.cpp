// Session-recording consent between a real RFB server, reference viewers
// and a user interface played by the test on the other end of the channel
// "Ui": permissions, the queue of questions, time limits, notices and the
// input held back while a question waits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/TestCore_test.h"
#include "libs/screenrecorder/SModuleScreenRecorder.h"
#include "libs/screenrecorder/ScreenRecorderParams.h"

namespace screenrecorder {
namespace {

using svr::test::ScopedParam;

struct ServerCore : score::TestCore {
  void setExtension(rfb::SExtension* ext, bool enable) override {
    if (server) server->setExtension(ext, enable);
  }
};

struct Question {
  int timeout;
  std::string text;
};

struct Notice {
  std::string text;
  uint32_t duration;
  bool operator==(const Notice&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Notice& n) {
  return os << "{\"" << n.text << "\", " << n.duration << "}";
}

// The user interface's end: records what the server asks and shows; a
// withdrawn question is answered at once (refused), as the real one does.
struct UiPeer : io::MsgIpc::Reader {
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* m) override {
    if (!std::strcmp(name, "recordQuery")) {
      int timeout = in.readU16();
      std::string text = timeout ? in.readString(1 << 16, false).c_str() : "";
      questions.push_back({timeout, text});
      if (!timeout && ackWithdrawn) answer(m, false);
    } else {
      std::string text = in.readString8(false).c_str();
      notices.push_back({text, in.readU32()});
    }
    return true;
  }
  static void answer(io::MsgIpc* m, bool allowed, bool uiFlag = false) {
    rdr::FramedOutStream& os = m->writeMsg("recordQueryResult");
    os.writeU8(allowed ? 1 : 0);
    os.writeU8(uiFlag ? 1 : 0);
    os.endMsg(true);
  }
  std::vector<Question> questions;
  std::vector<Notice> notices;
  bool ackWithdrawn = true;
};

// One ScreenRecord message as the viewer read it: the code and its bytes.
using Msg = std::vector<int>;

class ScreenRecorderTest : public svr::test::ServerTest {
 protected:
  ScreenRecorderTest() {
    int fds[2];
    iotest::socketPair(fds);
    serverUi.ioAccept(new io::FdIo(fds[0], true, false));
    uiSide.ioAccept(new io::FdIo(fds[1], true, false));
    uiSide.addReader("recordQuery", &ui);
    uiSide.addReader("recordNotification", &ui);
    core.uiIpc = &serverUi;
    core.server = server.get();
    new SFeatureScreenRecorder(&features);
    features.setAllEnabled(true);
    features.addCore(&core, true);
  }
  ~ScreenRecorderTest() override {
    features.addCore(&core, false);
    uiSide.removeReader(&ui);
  }

  SModuleScreenRecorder* module() {
    return dynamic_cast<SModuleScreenRecorder*>(core.modules.front());
  }
  // A viewer with the extension enabled, whose session has that user name.
  std::unique_ptr<refviewer::Viewer> join(const char* user = "", bool enable = true) {
    auto v = connected();
    if (*user) {
      kqauth::SSessionWithPerms named(user, "", kqauth::Permissions(sessions.perms.c_str()));
      server->getClients().back()->getSession()->merge(named);
    }
    if (enable) send(*v, [&] { v->enableExtension(SScreenRecorderExtension::kName, true); });
    return v;
  }
  void send(refviewer::Viewer& v, const std::function<void()>& fn) {
    EXPECT_EQ(step([&] {
                fn();
                svr::test::roundTrip(v);
              }),
              "");
  }
  void message(refviewer::Viewer& v, const std::string& payload) {
    send(v, [&] { v.sendExtensionMsg(SScreenRecorderExtension::kName, payload); });
  }
  void ask(refviewer::Viewer& v, int timeout) {
    message(v, std::string{2, char(timeout >> 8), char(timeout & 0xff)});
  }
  void recording(refviewer::Viewer& v, bool on) { message(v, std::string{1, char(on)}); }
  // The ScreenRecord messages the viewer has been sent since the last call.
  std::vector<Msg> received(refviewer::Viewer& v) {
    EXPECT_EQ(step([&] { svr::test::roundTrip(v); }), "");
    std::vector<Msg> out;
    auto& all = v.extensionMessages();
    for (const auto& m : all) {
      if (m.name != SScreenRecorderExtension::kName) continue;
      Msg msg;
      for (char c : m.payload) msg.push_back(uint8_t(c));
      out.push_back(msg);
    }
    std::erase_if(all, [](const auto& m) { return m.name == SScreenRecorderExtension::kName; });
    return out;
  }
  // Waits until the viewer has been sent a ScreenRecord message.
  Msg nextMessage(refviewer::Viewer& v) {
    std::string payload;
    EXPECT_EQ(step([&] { payload = v.nextExtensionMessage(SScreenRecorderExtension::kName); }), "");
    Msg msg;
    for (char c : payload) msg.push_back(uint8_t(c));
    return msg;
  }
  void uiAnswers(bool allowed, bool uiFlag = false) {
    UiPeer::answer(&uiSide, allowed, uiFlag);
    settle();
  }
  bool keyPasses(refviewer::Viewer& v) {
    size_t before = desktop.keys.size();
    send(v, [&] {
      v.keyEvent(0x61, true);
      v.keyEvent(0x61, false);
    });
    return desktop.keys.size() > before;
  }
  bool pointerPasses(refviewer::Viewer& v) {
    size_t before = desktop.pointers.size();
    send(v, [&] { v.pointerEvent(5, 5, 0); });
    return desktop.pointers.size() > before;
  }

  io::MsgIpc serverUi{nullptr, "Ui"};
  io::MsgIpc uiSide{nullptr, "Ui"};
  UiPeer ui;
  ServerCore core;
  score::SFeatureManager features;
};

const Msg kMayRecord{0, 1, 0};
const Msg kMustQuery{0, 0, 1};
const Msg kNoRecording{0, 0, 0};
const Msg kAllowed{1, 1, 1, 0};
const Msg kRefused{1, 0, 1, 0};

TEST_F(ScreenRecorderTest, ViewersAreToldWhetherTheyMayRecord) {
  struct Case {
    const char* perms;
    const char* query;
    Msg expected;
  };
  const Case cases[] = {
      {"skpw", "0", kMayRecord},
      {"skpw", "1", kMustQuery},
      {"skp", "0", kNoRecording},
      {"skp", "1", kNoRecording},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.perms) + " RecordQuery=" + c.query);
    ScopedParam query(queryParam(), c.query);
    sessions.perms = c.perms;
    auto v = join();
    EXPECT_EQ(received(*v), std::vector<Msg>{c.expected});
  }
}

TEST_F(ScreenRecorderTest, ChangingRecordQueryTellsEveryViewer) {
  sessions.perms = "skpw";
  auto first = join();
  auto second = join();
  EXPECT_EQ(received(*first), std::vector<Msg>{kMayRecord});
  EXPECT_EQ(received(*second), std::vector<Msg>{kMayRecord});
  ScopedParam query(queryParam(), "1");
  settle();
  EXPECT_EQ(received(*first), std::vector<Msg>{kMustQuery});
  EXPECT_EQ(received(*second), std::vector<Msg>{kMustQuery});
}

// Recording turned off: the extension leaves every connection, which ends
// a waiting request; new viewers are not offered it at all.
TEST_F(ScreenRecorderTest, RecordingTurnedOffWithdrawsTheExtension) {
  sessions.perms = "skpw";
  auto early = join();
  ASSERT_EQ(received(*early), std::vector<Msg>{kMayRecord});
  ask(*early, 30);
  settle();
  ASSERT_EQ(ui.questions.size(), 1u);
  ASSERT_FALSE(keyPasses(*early));

  ScopedParam off(enableParam(), "0");
  settle();
  EXPECT_TRUE(received(*early).empty());
  EXPECT_EQ(early->serverExtensions().count(SScreenRecorderExtension::kName), 0u);
  ASSERT_EQ(ui.questions.size(), 2u);
  EXPECT_EQ(ui.questions[1].timeout, 0);
  EXPECT_TRUE(keyPasses(*early));
  EXPECT_FALSE(module()->hasRecordPermission(server->getClients().front()));

  auto late = connected();
  EXPECT_EQ(step([&] { svr::test::roundTrip(*late); }), "");
  EXPECT_EQ(late->serverExtensions().count(SScreenRecorderExtension::kName), 0u);
}

// Questions are shown one at a time in the order asked; meanwhile nobody's
// keys or pointer reach the desktop, and the clipboard still does.
TEST_F(ScreenRecorderTest, QuestionsAreAskedOneAtATimeAndHoldInput) {
  sessions.perms = "skpw";
  auto first = join("<b>Eve & \"Co\" 'x'</b>");
  auto second = join("bob");
  sessions.perms = "skpc";
  auto bystander = join();
  received(*first);
  received(*second);

  ask(*first, 30);
  ask(*second, 40);
  settle();
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_EQ(ui.questions[0].timeout, 30);
  // The name cannot add markup to the question.
  EXPECT_EQ(ui.questions[0].text,
            "<b>User \"&lt;b&gt;Eve &amp; &quot;Co&quot; &#39;x&#39;&lt;/b&gt;\" would like to "
            "record this session.</b>");
  EXPECT_FALSE(keyPasses(*bystander));
  EXPECT_FALSE(pointerPasses(*first));
  size_t cuts = desktop.cuts.size();
  send(*bystander, [&] { bystander->clientCutText("clip"); });
  EXPECT_EQ(desktop.cuts.size(), cuts + 1);

  uiAnswers(true, true);
  EXPECT_EQ(received(*first), (std::vector<Msg>{{1, 1, 1, 1}}));
  EXPECT_TRUE(received(*second).empty());
  ASSERT_EQ(ui.questions.size(), 2u);
  EXPECT_EQ(ui.questions[1].timeout, 40);
  EXPECT_NE(ui.questions[1].text.find("\"bob\""), std::string::npos);
  EXPECT_FALSE(keyPasses(*bystander));

  uiAnswers(false);
  EXPECT_EQ(received(*second), std::vector<Msg>{kRefused});
  EXPECT_TRUE(keyPasses(*bystander));
  EXPECT_TRUE(pointerPasses(*first));
  // An answer with nothing asked is ignored.
  uiAnswers(true);
  EXPECT_TRUE(received(*first).empty());
  EXPECT_TRUE(received(*second).empty());
}

// The requester whose question is shown goes away: the question is
// withdrawn, the answer to it is dropped and the next one follows.
TEST_F(ScreenRecorderTest, AWithdrawnQuestionIsDroppedAndTheNextFollows) {
  struct Case {
    const char* name;
    bool disconnect;
  };
  for (const Case& c : {Case{"disconnects", true}, Case{"withdraws", false}}) {
    SCOPED_TRACE(c.name);
    ui = UiPeer();
    ui.ackWithdrawn = false;
    sessions.perms = "skpw";
    auto first = join();
    auto second = join();
    received(*second);
    ask(*first, 30);
    ask(*second, 30);
    if (c.disconnect) {
      first.reset();
    } else {
      message(*first, std::string{3});
    }
    settle();
    ASSERT_EQ(ui.questions.size(), 2u);
    EXPECT_EQ(ui.questions[1].timeout, 0);
    EXPECT_FALSE(keyPasses(*second));
    // The late answer belongs to the withdrawn question.
    uiAnswers(true);
    EXPECT_TRUE(received(*second).empty());
    if (first) {
      EXPECT_EQ(received(*first), std::vector<Msg>{kMayRecord});
    }
    ASSERT_EQ(ui.questions.size(), 3u);
    EXPECT_EQ(ui.questions[2].timeout, 30);
    uiAnswers(true);
    EXPECT_EQ(received(*second), std::vector<Msg>{kAllowed});
    EXPECT_TRUE(keyPasses(*second));
  }
}

// A viewer may not hold everyone's input: a request needs the permission,
// one per viewer waits, and one that nobody answers in the viewer's time is
// refused.
TEST_F(ScreenRecorderTest, RequestsAreBoundedAndEndInTime) {
  sessions.perms = "skp";
  auto unpermitted = join();
  received(*unpermitted);
  ask(*unpermitted, 30);
  EXPECT_EQ(received(*unpermitted), std::vector<Msg>{kRefused});
  EXPECT_TRUE(ui.questions.empty());
  EXPECT_TRUE(keyPasses(*unpermitted));

  sessions.perms = "skpw";
  auto v = join();
  received(*v);
  // No time at all to answer: refused at once.
  ask(*v, 0);
  EXPECT_EQ(received(*v), std::vector<Msg>{kRefused});
  EXPECT_TRUE(ui.questions.empty());

  ask(*v, 1);
  ask(*v, 1);
  settle();
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_EQ(nextMessage(*v), kRefused);
  settle();
  // The question is withdrawn from the user interface, input flows again,
  // and the repeated request was never queued.
  ASSERT_EQ(ui.questions.size(), 2u);
  EXPECT_EQ(ui.questions[1].timeout, 0);
  EXPECT_FALSE(module()->isQueryPending());
  EXPECT_TRUE(keyPasses(*v));
  EXPECT_TRUE(received(*v).empty());
}

TEST_F(ScreenRecorderTest, TheUserInterfaceGoingAwayRefusesEveryRequest) {
  sessions.perms = "skpw";
  auto first = join();
  auto second = join();
  received(*first);
  received(*second);
  ask(*first, 30);
  ask(*second, 30);
  module()->uiConnected(false);
  EXPECT_EQ(received(*first), std::vector<Msg>{kRefused});
  EXPECT_EQ(received(*second), std::vector<Msg>{kRefused});
  EXPECT_TRUE(keyPasses(*first));

  serverUi.close(false);
  settle();
  ask(*first, 30);
  EXPECT_EQ(received(*first), std::vector<Msg>{kRefused});
}

TEST_F(ScreenRecorderTest, NoticesFollowTheSettings) {
  const std::string started = "User \"<i>ann</i>\" has started recording this session.";
  const std::string stopped = "User \"<i>ann</i>\" has stopped recording this session.";
  const std::string always = "This session is being recorded.";
  struct Case {
    const char* always;
    const char* duration;
    std::vector<Notice> expected;
  };
  const Case cases[] = {
      {"0", "4", {{started, 4000}, {started, 4000}, {stopped, 4000}}},
      {"0", "0", {}},
      {"1", "4", {{always, 0xFFFFFFFF}, {always, 0xFFFFFFFF}, {always, 0xFFFFFFFF}, {"", 0}}},
  };
  sessions.perms = "skpw";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("RecordNotifyAlways=") + c.always +
                 " RecordNotifyDuration=" + c.duration);
    ui = UiPeer();
    ScopedParam alwaysParam(notifyAlwaysParam(), c.always);
    ScopedParam duration(notifyDurationParam(), c.duration);
    // The plain-text notices take the name as it is.
    auto ann = join("<i>ann</i>");
    auto bob = join("bob");
    recording(*ann, true);
    recording(*ann, true);
    if (*c.always == '1') recording(*bob, true);
    // Stopping twice, or without having started, tells nobody.
    recording(*ann, false);
    recording(*ann, false);
    settle();
    // The last recorder going away ends the continuous notice.
    bob.reset();
    settle();
    EXPECT_EQ(ui.notices, c.expected);
    ann.reset();
    settle();
  }
}

// Unknown codes are skipped; a cut-short request costs only its sender.
TEST_F(ScreenRecorderTest, BadMessagesCostOnlyTheirSender) {
  sessions.perms = "skpw";
  auto bad = join();
  auto good = join();
  received(*bad);
  message(*bad, std::string{9, 1, 2});
  EXPECT_TRUE(received(*bad).empty());
  EXPECT_TRUE(keyPasses(*bad));

  EXPECT_EQ(step([&] { bad->sendExtensionMsg(SScreenRecorderExtension::kName, std::string{2}); }),
            "");
  EXPECT_FALSE(svr::test::closedWith(*bad).empty());
  settle();
  EXPECT_TRUE(ui.questions.empty());
  EXPECT_FALSE(module()->isQueryPending());
  EXPECT_TRUE(keyPasses(*good));
}

TEST_F(ScreenRecorderTest, TheDesktopUsersStopReachesEveryRecorder) {
  sessions.perms = "skpw";
  auto a = join();
  auto b = join();
  auto idle = join();
  recording(*a, true);
  recording(*b, true);
  received(*a);
  received(*b);
  received(*idle);
  uiSide.writeMsg("recordStop").endMsg(true);
  settle();
  EXPECT_EQ(received(*a), std::vector<Msg>{{2}});
  EXPECT_EQ(received(*b), std::vector<Msg>{{2}});
  EXPECT_TRUE(received(*idle).empty());
}

}  // namespace
}  // namespace screenrecorder
