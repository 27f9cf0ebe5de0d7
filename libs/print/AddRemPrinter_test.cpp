/*
 * Tests both ways of administering queues. The QueueAdmin tests run AddRemPrinterDirect against a
 * shared CUPS server and are skipped when it is not running. The AddRemPrinterIpc tests need no
 * CUPS: a socket pair joins the class to FakeCoprocess, which runs on its own thread, logs each
 * request as text and sends back a scripted answer. The test thread compares that log with what it
 * asked for, and closing its end of the channel is what lets the fake's thread finish.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/os/NamedPipeListener.h"
#include "kqcore/base/plat/Thread.h"
#include "libs/ft/FtLoopback_test.h"
#include "libs/print/AddRemPrinterDirect.h"
#include "libs/print/AddRemPrinterIpc.h"
#include "libs/print/CupsApi.h"
#include "libs/print/CupsServer_test.h"
#include "libs/print/DeviceUri.h"

namespace print {
namespace {

using namespace print::test;

// A socket file at `path` with nobody listening.
void leaveDeadSocket(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // Binding creates the socket file. There is no listen, and closing the descriptor does not
  // unlink the file, so it stays behind with nobody serving it.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  close(s);
}

class QueueAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing CUPS server skips the test, but a running server without a usable CUPS library
    // fails it.
    if (!sharedCupsServer().running()) GTEST_SKIP() << sharedCupsServer().why();
    ASSERT_TRUE(cupsAvailable());
    cupsInit();
  }
  ~QueueAdmin() override {
    // Runs after the test body's own admin objects are gone, and also after a skipped SetUp, hence
    // the check that the server is running.
    if (sharedCupsServer().running()) sharedCupsServer().removeQueues();
  }
  // A queue whose device URI names `uid` and `printerId`.
  static void addQueue(AddRemPrinter& admin, const char* queue, const std::string& deviceId) {
    ASSERT_TRUE(admin.addPrinter(queue, "", sharedCupsServer().ppd().c_str(), deviceId.c_str(),
                                 "root", "PDF"))
        << queue;
    EXPECT_EQ(admin.lastStatus, 0u) << queue;
  }
  static bool exists(const char* queue) { return cupsGetDeviceUri(queue).has_value(); }
  // A printer id of this test, not of any running server.
  static std::string testId(const char* tag) {
    // The process id keeps concurrent test runs apart: in process 123 the tag "dead" gives
    // "0x123_tdead".
    return "0x" + std::to_string(getpid()) + "_t" + tag;
  }
};

// Sets up one queue per case: a served socket, a dead socket file, no socket file, another uid and
// a foreign URI. It then tidies twice, first for one owner and then for everybody, to show which
// queues each pass takes.
TEST_F(QueueAdmin, TidyRemovesQueuesWhoseServerHasGone) {
  AddRemPrinterDirect admin;
  std::string live = testId("live"), dead = testId("dead"), none = testId("none");
  os::NamedPipeListener::Params params;
  params.path = plat::String(backendSocketPath(0, live.c_str()).c_str());
  params.makeDir = true;
  params.ownerOnly = true;
  // Stays in scope to the end of the test, so the socket of "kqlive" is being served during both
  // tidy passes.
  os::NamedPipeListener listener(params);
  std::string deadSocket = backendSocketPath(0, dead.c_str());
  leaveDeadSocket(deadSocket);
  addQueue(admin, "kqlive", "0@" + live);
  addQueue(admin, "kqdead", "0@" + dead);
  addQueue(admin, "kqnosocket", "0@" + none);
  addQueue(admin, "kqother", "4242@" + none);
  // Not a device URI of this server's form: never touched.
  addQueue(admin, "kqforeign", "0");

  // For one owner, only that uid's queues count.
  AddRemPrinterDirect(4242).tidy();
  // Only "kqother" names uid 4242, and its socket was never made, so it goes. The dead queue and
  // its socket file belong to uid 0 and must outlast this pass.
  EXPECT_FALSE(exists("kqother"));
  EXPECT_TRUE(exists("kqdead"));
  EXPECT_TRUE(ft::test::exists(deadSocket));

  // As root without an owner, every uid's.
  admin.tidy();
  EXPECT_TRUE(exists("kqlive"));
  EXPECT_TRUE(exists("kqforeign"));
  EXPECT_FALSE(exists("kqdead"));
  // A socket file that does not exist counts as dead, just like one that nobody serves.
  EXPECT_FALSE(exists("kqnosocket"));
  // The sweep after the queue loop deletes the dead file, yet must leave the listener's socket
  // working, as the next check shows.
  EXPECT_FALSE(ft::test::exists(deadSocket));
  EXPECT_TRUE(os::isNamedPipeLive(listener.path(), false));
}

TEST_F(QueueAdmin, OperationsKeepTheIppStatusAndAddedQueuesGoAtTheEnd) {
  {
    // The inner scope ends this object's life before the last check, so that its destructor's work
    // can be observed.
    AddRemPrinterDirect admin;
    addQueue(admin, "kqkept", "0@x");
    addQueue(admin, "kqgone", "0@y");
    ASSERT_TRUE(admin.setAllowed("kqkept", "nobody"));
    EXPECT_EQ(admin.lastStatus, 0u);
    EXPECT_EQ(sharedCupsServer().allowedUsers("kqkept"), "nobody");
    ASSERT_TRUE(admin.removePrinter("kqgone"));
    EXPECT_EQ(admin.lastStatus, 0u);
    // CUPS answers, refusing: the status says so.
    EXPECT_TRUE(admin.removePrinter("kqgone"));
    // The second removal returns true although the queue is already gone, so the return value
    // alone does not show that CUPS carried out the request. Only lastStatus tells the two
    // removals apart.
    EXPECT_NE(admin.lastStatus, 0u);
    EXPECT_TRUE(exists("kqkept"));
  }
  // Nothing removed "kqkept" explicitly; the destructor did, because the queue was still in
  // `added`.
  EXPECT_FALSE(exists("kqkept"));
}

// The root coprocess's side: reads each request, records it and answers
// with the result scripted for its name.
class FakeCoprocess : public io::MsgIpc::Reader,
                      public io::MsgIpc::Callback,
                      public plat::ThreadRunner {
 public:
  struct Answer {
    uint8_t success;
    uint16_t status;
  };
  FakeCoprocess(int fd, std::map<std::string, Answer> answers)
      : fd_(fd), answers_(std::move(answers)) {}

  // The thread's body. It answers requests until ipcClosed reports that the other end has gone.
  void run(plat::Thread*) override {
    io::FdSelectManager mgr;
    io::MsgIpc channel(this, "coprocess");
    for (const char* name : {"printerAdd", "printerRem", "printerSetAllowed", "printerTidy"})
      channel.addReader(name, this);
    channel.ioAccept(new io::FdIo(fd_, true, false));
    iotest::runUntil(mgr, [this] { return closed_.load(); });
  }
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override {
    // How many strings to read for each request. The message carries no count, so this table must
    // match what AddRemPrinterIpc sends.
    static const std::map<std::string, int> fields = {
        {"printerAdd", 6}, {"printerRem", 1}, {"printerSetAllowed", 2}, {"printerTidy", 0}};
    std::string text = name;
    // Builds the log text: one string gives "printerRem(Laser_1)", while a request without strings
    // stays a bare "printerTidy".
    for (int i = 0; i < fields.at(name); i++)
      text += std::string(i ? "," : "(") + in.readString8(false).c_str();
    if (fields.at(name)) text += ")";
    {
      // The lock is needed because got() is called from the test's thread. Logging comes before
      // the answer, so once a request has returned, its entry is already there.
      std::lock_guard<std::mutex> l(mutex_);
      got_.push_back(text);
    }
    Answer a = answers_.at(name);
    rdr::FramedOutStream& out = channel->writeMsg("printerResult");
    out.writeU8(a.success);
    out.writeU16(a.status);
    out.endMsg(true);
    return true;
  }
  void ipcClosed(io::MsgIpc*) override { closed_ = true; }

  std::vector<std::string> got() {
    std::lock_guard<std::mutex> l(mutex_);
    return got_;
  }

 private:
  int fd_;
  std::map<std::string, Answer> answers_;
  std::mutex mutex_;
  std::vector<std::string> got_;
  std::atomic<bool> closed_{false};
};

// The server's end of the coprocess channel: blocking, as the real one is.
struct RootChannel {
  explicit RootChannel(int fd) {
    auto* fdio = new io::FdIo(fd, true, false);
    fdio->setTimeout(iotest::kDeadlineMs);
    channel.ioAccept(fdio);
  }
  io::FdSelectManager mgr;
  io::MsgIpc channel{nullptr, "root", true};
};

// Runs each operation once against scripted answers and checks the return value, the status and
// the exact text the coprocess received. It then tries strings on both sides of the length limit.
TEST(AddRemPrinterIpc, AsksTheCoprocessAndWaitsForItsResult) {
  int fds[2];
  iotest::socketPair(fds);
  FakeCoprocess peer(fds[1], {{"printerAdd", {1, 0x0000}},
                              {"printerRem", {0, 0x0406}},
                              {"printerSetAllowed", {7, 0x0001}},
                              {"printerTidy", {1, 0x0000}}});
  plat::Thread thread("coprocess", &peer);
  thread.start();
  {
    // Declared in an inner scope so that the channel closes before the join below; otherwise the
    // fake would go on waiting for requests and the join would not return.
    RootChannel root(fds[0]);
    AddRemPrinterIpc admin(&root.channel);

    struct Case {
      const char* what;
      std::function<bool()> call;
      bool result;
      uint32_t status;
      const char* sent;
    } cases[] = {
        {"add",
         [&] {
           return admin.addPrinter("Laser_1", "Laser [1]", "/tmp/p.ppd", "0@0x1_0x2", "alice",
                                   "PDF");
         },
         true, 0, "printerAdd(Laser_1,Laser [1],/tmp/p.ppd,0@0x1_0x2,alice,PDF)"},
        {"remove refused", [&] { return admin.removePrinter("Laser_1"); }, false, 0x0406,
         "printerRem(Laser_1)"},
        // Any non-zero byte is success.
        {"set allowed", [&] { return admin.setAllowed("Laser_1", ""); }, true, 0x0001,
         "printerSetAllowed(Laser_1,)"},
        {"tidy",
         [&] {
           admin.tidy();
           return true;
         },
         true, 0, "printerTidy"},
    };
    std::vector<std::string> sent;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The call must come first, since it is what sets the status and log entry checked next.
      EXPECT_EQ(c.call(), c.result);
      EXPECT_EQ(admin.lastStatus, c.status);
      sent.push_back(c.sent);
      // Compares the whole log each time, so a request sent twice or a stray message would fail as
      // well.
      EXPECT_EQ(peer.got(), sent);
    }
    // A name that does not fit a short string is not cut into another one.
    EXPECT_FALSE(admin.setAllowed("Laser_1", std::string(256, 'a').c_str()));
    EXPECT_NE(admin.lastStatus, 0u);
    EXPECT_TRUE(admin.setAllowed("Laser_1", std::string(255, 'a').c_str()));
    // Four requests came from the table and one from the 255-byte name, which makes five. The
    // 256-byte name was refused before anything was written.
    EXPECT_EQ(peer.got().size(), sent.size() + 1);
  }
  thread.join();
}

// With the peer's end closed before the first request, the channel's exception must be turned into
// a false return and a non-zero status.
TEST(AddRemPrinterIpc, GoneCoprocessIsAFailureNotACrash) {
  int fds[2];
  iotest::socketPair(fds);
  close(fds[1]);
  RootChannel root(fds[0]);
  AddRemPrinterIpc admin(&root.channel);
  EXPECT_FALSE(admin.removePrinter("Laser"));
  EXPECT_NE(admin.lastStatus, 0u);
  // A second request on the broken channel must fail in the same quiet way.
  EXPECT_FALSE(admin.addPrinter("Laser", "Laser", "/p", "0@x", "alice", "PDF"));
}

}  // namespace
}  // namespace print
