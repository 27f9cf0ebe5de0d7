// The query handler on a real RFB server with reference viewers; the test
// plays the dialog process on the other end of the channel "QueryConnect".
#include "libs/smisc/SModuleQueryConnect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "kqcore/libs/svr/SvrMessages.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/TestCore_test.h"
#include "libs/smisc/ScopedArg_test.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {
namespace {

struct StartMsg {
  std::string user, role, message, timeoutRights;
  int timeout = 0;
  bool offerViewOnly = false;
};

// The dialog's side of the channel.
struct FakeDialog : io::MsgIpc::Callback, io::MsgIpc::Reader {
  FakeDialog() {
    ipc = &channel;
    channel.addReader("start", this);
    channel.addReader("cancel", this);
  }
  ~FakeDialog() override {
    channel.removeReader(this);
    ipc = nullptr;
  }
  void ipcClosed(io::MsgIpc*) override {}
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    if (std::string(name) == "cancel") {
      cancels++;
      return true;
    }
    StartMsg s;
    s.user = in.readString8(true).c_str();
    s.role = in.readString8(true).c_str();
    s.timeout = in.readU16();
    uint32_t n = in.readU32();
    s.message = in.readStringN(int(n), true).c_str();
    s.timeoutRights = in.readString8(true).c_str();
    s.offerViewOnly = in.readU8() != 0;
    starts.push_back(s);
    return true;
  }
  void answer(uint32_t number, const char* perms, bool byUser) {
    rdr::FramedOutStream& os = channel.writeMsg("result");
    os.writeU32(number);
    os.writeString8(perms);
    os.writeU8(byUser ? 1 : 0);
    os.endMsg(true);
  }
  io::MsgIpc channel{this, "QueryConnect"};
  std::vector<StartMsg> starts;
  int cancels = 0;
};

class QueryConnectTest : public svr::test::ServerTest {
 protected:
  QueryConnectTest() {
    registerTranslations();
    core.server = server.get();
    // No "q": connections are asked about when the rules say so.
    sessions.perms = "skpc";
    module = std::make_unique<SModuleQueryConnect>(&core);
  }
  ~QueryConnectTest() override {
    viewers.clear();
    module.reset();
    score::resetDesktopUid();
  }

  void attachDialog() {
    int fds[2];
    iotest::socketPair(fds);
    dialog.channel.ioAccept(new io::FdIo(fds[1], true, false));
    os::LaunchIoPtr io(new io::FdIo(fds[0], true, false));
    module->dialogLaunched(io);
  }

  // A viewer handshaking on a worker thread: "" when admitted, else the
  // server's close text.
  std::future<std::string> connectViewer(const char* flag = nullptr) {
    int fds[2];
    iotest::socketPair(fds);
    auto* io = new svr::test::NamedFdIo(fds[0], "peer", "local");
    if (flag) io->addFlag(flag);
    server->addClient(io);
    viewerFds.push_back(fds[1]);
    viewers.push_back(std::make_unique<refviewer::Viewer>(fds[1], true));
    refviewer::Viewer* v = viewers.back().get();
    v->setTimeoutMs(20000);
    return svr::test::handshakeAsync(v);
  }
  std::string finish(std::future<std::string>& f) {
    iotest::runUntil(
        mgr, [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        30000, 5);
    return f.get();
  }
  bool waitForStarts(size_t n) {
    return iotest::runUntil(
        mgr, [&] { return dialog.starts.size() >= n; }, 30000, 5);
  }
  // The permissions of the last admitted connection.
  std::string lastPerms() {
    std::vector<svr::SConn*> conns = server->getAuthenticatedClients();
    if (conns.empty()) return "(none)";
    return conns.back()->getSessionWithPerms()->getPermissions().toString();
  }

  score::TestCore core;
  FakeDialog dialog;
  std::unique_ptr<SModuleQueryConnect> module;
  std::vector<std::unique_ptr<refviewer::Viewer>> viewers;
  std::vector<int> viewerFds;
};

std::string canonical(const char* perms) {
  return kqauth::Permissions(perms).toString();
}

// The server's close text of a message key; "" (admitted) for null.
std::string closeText(const char* key) {
  return key ? svr::svrMessageText(key) : "";
}
constexpr const char* kUnavailable = "svr_sconn_queryconnect_unavailable";
constexpr const char* kTimedOut = "svr_sconn_queryconnect_timeout";
constexpr const char* kRejected = "svr_sconn_queryconnect_reject";

// With nobody logged on, a connection that must be asked never gets in
// with full rights: a guest is refused, a "requiresQuery" one gets the
// time-out rights or is refused; an ordinary one needs no answer.
TEST_F(QueryConnectTest, NobodyLoggedOnNeverAdmitsUnaskedConnectionsWithFullRights) {
  const struct {
    const char* name;
    bool guest;
    const char* flag;
    const char* timeoutRights;
    const char* closeKey;
    const char* perms;
  } cases[] = {
      {"guest", true, nullptr, "QueryTimeoutRights=v", kUnavailable, nullptr},
      {"requiresQuery, no rights", false, "requiresQuery", nullptr, kUnavailable, nullptr},
      {"requiresQuery, view only", false, "requiresQuery", "QueryTimeoutRights=s", nullptr, "s"},
      {"ordinary", false, nullptr, "QueryTimeoutRights=s", nullptr, "skpc"},
  };
  ScopedArg ask("QueryConnect=1");
  ScopedArg onlyIfLoggedOn("QueryOnlyIfLoggedOn=1");
  score::setDesktopUid(score::kNoDesktopUid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScopedArg> rights(c.timeoutRights ? new ScopedArg(c.timeoutRights) : nullptr);
    sessions.alwaysQuery = c.guest;
    std::future<std::string> f = connectViewer(c.flag);
    EXPECT_EQ(finish(f), closeText(c.closeKey));
    if (c.perms) {
      EXPECT_EQ(lastPerms(), canonical(c.perms));
    }
    EXPECT_TRUE(dialog.starts.empty());
    viewers.clear();
    viewerFds.clear();
    settle();
  }
}

// A dialog that times out (or lies about it) cannot give more than the
// server's time-out answer; a guest's is always a refusal.
TEST_F(QueryConnectTest, TimeoutAnswerIsTheServersNotTheDialogs) {
  const struct {
    const char* name;
    bool guest;
    const char* flag;
    const char* closeKey;
    const char* sentRights;
  } cases[] = {
      {"guest", true, nullptr, kTimedOut, ""},
      {"requiresQuery", false, "requiresQuery", nullptr, "v"},
      {"QueryConnect", false, nullptr, nullptr, "v"},
  };
  ScopedArg ask("QueryConnect=1");
  ScopedArg rights("QueryTimeoutRights=v");
  attachDialog();
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    sessions.alwaysQuery = c.guest;
    std::future<std::string> f = connectViewer(c.flag);
    ASSERT_TRUE(waitForStarts(i + 1));
    kqauth::Permissions sent(c.sentRights);
    sent.canonicalise();
    EXPECT_EQ(dialog.starts.back().timeoutRights, sent.toString());
    dialog.answer(uint32_t(i), "f", false);
    EXPECT_EQ(finish(f), closeText(c.closeKey));
    if (!c.closeKey) {
      EXPECT_EQ(lastPerms(), canonical("s"));
    }
    viewers.clear();
    viewerFds.clear();
    settle();
  }
}

// A viewer that leaves while asked cancels its query; the dialog's late
// answer to it is ignored and the next query's answer counts.
TEST_F(QueryConnectTest, StaleResultAfterCancelIsIgnored) {
  ScopedArg ask("QueryConnect=1");
  attachDialog();
  std::future<std::string> first = connectViewer();
  ASSERT_TRUE(waitForStarts(1));
  ::shutdown(viewerFds.back(), SHUT_RDWR);
  EXPECT_TRUE(iotest::runUntil(
      mgr, [&] { return dialog.cancels == 1; }, 30000, 5));
  EXPECT_NE(finish(first), "");

  std::future<std::string> second = connectViewer();
  ASSERT_TRUE(waitForStarts(2));
  dialog.answer(0, "f", true);  // the cancelled query's number
  settle();
  EXPECT_NE(module->pending(), nullptr);
  dialog.answer(1, "", true);
  EXPECT_EQ(finish(second), closeText(kRejected));

  std::future<std::string> third = connectViewer();
  ASSERT_TRUE(waitForStarts(3));
  dialog.answer(2, "v", true);
  EXPECT_EQ(finish(third), "");
}

TEST_F(QueryConnectTest, SecondConnectionWhileAskingIsTurnedAway) {
  ScopedArg ask("QueryConnect=1");
  ScopedArg message(
      ("QueryConnectMessage=" + std::string(SModuleQueryConnect::kMaxMessage + 10, 'm')).c_str());
  attachDialog();
  std::future<std::string> first = connectViewer();
  ASSERT_TRUE(waitForStarts(1));
  EXPECT_EQ(dialog.starts[0].message, std::string(SModuleQueryConnect::kMaxMessage, 'm'));
  EXPECT_EQ(dialog.starts[0].timeout, 10);
  std::future<std::string> second = connectViewer();
  EXPECT_EQ(finish(second), LOC_TRANSLATE("smisc_queryconnect_already"));
  dialog.answer(0, "f", true);
  EXPECT_EQ(finish(first), "");
  EXPECT_EQ(lastPerms(), canonical("skpc"));
}

}  // namespace
}  // namespace smisc
