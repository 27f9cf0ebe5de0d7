// The coprocess's queue requests against a private cupsd: in this process
// over a socket pair, and through the real coprocess program with a client
// that runs as another user.
#include "app/ktvqrootcoproc/PrinterRequests.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/os/TmpDir.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/ProcessIdentity.h"
#include "kqcore/libs/product/Product.h"
#include "libs/print/AddRemPrinterDirect.h"
#include "libs/print/CupsApi.h"
#include "libs/print/CupsServer_test.h"
#include "libs/print/DeviceUri.h"

// The client library keeps per-thread state that the main thread never frees.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcups.so\n";
}

namespace coproc {
namespace {

using print::test::CupsServer;

constexpr uid_t kServerUid = 4242;
constexpr int kForbidden = 0x0401;

struct Answer {
  bool ok = false;
  int status = -1;
  bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Answer& a) {
  return o << (a.ok ? "ok" : "failed") << " 0x" << std::hex << a.status;
}

// The server's end of the channel: requests out, "printerResult" in.
class Client : private io::MsgIpc::Reader {
 public:
  explicit Client(int fd) : channel_(nullptr, "root", true) {
    channel_.ioAccept(new io::FdIo(fd, true, false));
    ipc = &channel_;
    channel_.addReader("printerResult", this);
  }
  ~Client() override {
    channel_.removeReader(this);
    ipc = nullptr;
  }
  void send(const char* name, const std::vector<std::string>& args) {
    rdr::FramedOutStream& out = channel_.writeMsg(name);
    for (const std::string& a : args) out.writeString8(a.c_str());
    out.endMsg(true);
  }
  Answer result() {
    channel_.readMessage("printerResult");
    return answer_;
  }

 private:
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    answer_.ok = in.readU8() != 0;
    answer_.status = in.readU16();
    return true;
  }
  io::MsgIpc channel_;
  Answer answer_;
};

// The device URI of a queue, "-" without one.
std::string deviceUri(const char* queue) {
  return print::cupsGetDeviceUri(queue).value_or("-");
}

// One private cupsd for the suite; a queue of another uid's server and a
// printer that is no virtual printer at all sit beside the server's.
class PrinterRequestsTest : public ::testing::Test {
 protected:
  static CupsServer& cupsd() {
    if (!cupsd_) cupsd_ = new CupsServer;
    return *cupsd_;
  }
  static void TearDownTestSuite() {
    delete cupsd_;
    cupsd_ = nullptr;
  }
  static inline CupsServer* cupsd_ = nullptr;

  void SetUp() override {
    if (!cupsd().running()) GTEST_SKIP() << cupsd().why();
    ASSERT_TRUE(print::cupsAvailable());
    print::cupsInit();
    // The copies of the PPD are made here.
    ASSERT_EQ(mkdir((dir_ / "tmp").c_str(), 0700), 0);
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    ownPpd_ = ppdOwnedBy("own.ppd", kServerUid);
    ASSERT_TRUE(print::cupsAddPrinter("Foreign_Virtual", "", cupsd().ppd().c_str(), "0@0x1_0x1",
                                      "alice", "PDF"));
    // A backend of another kind, for a printer that is none of ours.
    std::string other = cupsd().dir() + "/bin/backend/other";
    std::string script = plat::FileTestDir::read(cupsd().backendPath());
    if (access(other.c_str(), F_OK) != 0) {
      int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0700);
      ASSERT_EQ(write(fd, script.data(), script.size()), ssize_t(script.size()));
      close(fd);
    }
    std::string out = print::test::run(cupsd().tool("lpadmin") +
                                       " -p Office_Laser -E -v other:/office -P " + cupsd().ppd());
    ASSERT_EQ(deviceUri("Office_Laser"), "other:/office") << out;

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_ = std::make_unique<io::MsgIpc>(nullptr, "root", true);
    server_->ioAccept(new io::FdIo(fds[0], true, false));
    requests_ = std::make_unique<PrinterRequests>(server_.get(), kServerUid);
    client_ = std::make_unique<Client>(fds[1]);
  }
  void TearDown() override {
    client_.reset();
    requests_.reset();
    server_.reset();
    unsetenv("TMPDIR");
  }

  // A copy of the test PPD owned by `uid`.
  std::string ppdOwnedBy(const char* name, uid_t uid) {
    std::string path = dir_.write(name, print::test::kPpd);
    EXPECT_EQ(chown(path.c_str(), uid, uid), 0);
    return path;
  }

  // One request, handled by the coprocess's side, and its answer.
  Answer request(const char* name, const std::vector<std::string>& args) {
    client_->send(name, args);
    server_->readMessage(nullptr);
    return client_->result();
  }
  std::vector<std::string> add(const char* queue, const std::string& ppd,
                               const char* device = "4242@0x7_0x1", const char* format = "PDF") {
    return {queue, "Virtual", ppd, device, "alice", format};
  }

  std::string allowedUsers(const char* queue) {
    std::string out = print::test::run(cupsd().tool("lpstat") + " -l -p " + queue);
    size_t at = out.find("Users allowed:");
    return at == std::string::npos ? "" : out.substr(at, out.find("Forms allowed:", at) - at);
  }
  bool tmpIsEmpty() {
    DIR* d = opendir((dir_ / "tmp").c_str());
    int n = 0;
    while (dirent* e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') n++;
    if (d) closedir(d);
    return n == 0;
  }
  // True when this process can make queues at all; the coprocess only
  // decides which requests it passes on.
  static bool queuesCanBeMade() {
    print::AddRemPrinterDirect probe;
    if (!probe.addPrinter("Probe_Queue", "", cupsd().ppd().c_str(), "0@0x0_0x0", "", "PDF"))
      return false;
    probe.removePrinter("Probe_Queue");
    return true;
  }

  plat::FileTestDir dir_;
  std::string ownPpd_;
  std::unique_ptr<io::MsgIpc> server_;
  std::unique_ptr<PrinterRequests> requests_;
  std::unique_ptr<Client> client_;
};

// The server's own queues are added, changed, restricted and removed, and
// the PPD that CUPS gets is the server's file as it was read.
TEST_F(PrinterRequestsTest, OwnQueuesAreManaged) {
  if (!queuesCanBeMade()) GTEST_SKIP() << "queue administration cannot make queues here";
  EXPECT_EQ(request("printerAdd", add("Own_Queue", ownPpd_)), (Answer{true, 0}));
  EXPECT_EQ(deviceUri("Own_Queue"), "ktvq:/PDF/4242@0x7_0x1");
  EXPECT_FLOAT_EQ(print::CupsPpd("Own_Queue").pageLength("A4"), 842.0f);
  EXPECT_TRUE(tmpIsEmpty());
  EXPECT_NE(allowedUsers("Own_Queue").find("alice"), std::string::npos);

  // Added again (a new format, say): the queue is the server's already.
  EXPECT_EQ(request("printerAdd", add("Own_Queue", ownPpd_, "4242@0x7_0x1", "PS")),
            (Answer{true, 0}));
  EXPECT_EQ(deviceUri("Own_Queue"), "ktvq:/PS/4242@0x7_0x1");

  EXPECT_EQ(request("printerSetAllowed", {"Own_Queue", "bob"}), (Answer{true, 0}));
  EXPECT_NE(allowedUsers("Own_Queue").find("bob"), std::string::npos);

  EXPECT_EQ(request("printerRem", {"Own_Queue"}), (Answer{true, 0}));
  EXPECT_EQ(deviceUri("Own_Queue"), "-");
  EXPECT_TRUE(request("printerTidy", {}).ok);
  // Other queues are never the server's to tidy.
  EXPECT_EQ(deviceUri("Foreign_Virtual"), "ktvq:/PDF/0@0x1_0x1");
  EXPECT_EQ(deviceUri("Office_Laser"), "other:/office");
}

// Requests that would reach beyond the server's own virtual printers, or
// hand CUPS a file that is not the server's, are refused and change nothing.
TEST_F(PrinterRequestsTest, ForeignRequestsAreRefused) {
  std::string link = dir_ / "link.ppd";
  ASSERT_EQ(symlink(ownPpd_.c_str(), link.c_str()), 0);
  std::string rootPpd = ppdOwnedBy("root.ppd", 0);
  std::string fifo = dir_ / "fifo.ppd";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(chown(fifo.c_str(), kServerUid, kServerUid), 0);
  std::string ownDir = dir_ / "dir.ppd";
  ASSERT_EQ(mkdir(ownDir.c_str(), 0700), 0);
  ASSERT_EQ(chown(ownDir.c_str(), kServerUid, kServerUid), 0);

  struct Case {
    const char* what;
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"PPD that is a link to the server's own", "printerAdd", add("New_Queue", link)},
      {"PPD of another uid", "printerAdd", add("New_Queue", rootPpd)},
      {"PPD that is a pipe", "printerAdd", add("New_Queue", fifo)},
      {"PPD that is a directory", "printerAdd", add("New_Queue", ownDir)},
      {"missing PPD", "printerAdd", add("New_Queue", dir_ / "none.ppd")},
      {"device of another uid", "printerAdd", add("New_Queue", ownPpd_, "0@0x7_0x1")},
      {"device whose uid only begins with the server's", "printerAdd",
       add("New_Queue", ownPpd_, "42420@0x7_0x1")},
      {"device without a printer id", "printerAdd", add("New_Queue", ownPpd_, "4242@")},
      {"format that carries another device", "printerAdd",
       add("New_Queue", ownPpd_, "4242@0x7_0x1", "PDF/0@0x1_0x1")},
      {"another uid's virtual printer", "printerAdd", add("Foreign_Virtual", ownPpd_)},
      {"a printer that is no virtual printer", "printerAdd", add("Office_Laser", ownPpd_)},
      {"the same printer by a name CUPS changes", "printerAdd", add("Office Laser", ownPpd_)},
      {"removing another uid's virtual printer", "printerRem", {"Foreign_Virtual"}},
      {"removing a printer that is no virtual printer", "printerRem", {"Office_Laser"}},
      {"removing a missing queue", "printerRem", {"New_Queue"}},
      {"restricting another uid's virtual printer",
       "printerSetAllowed",
       {"Foreign_Virtual", "mallory"}},
      {"restricting a printer that is no virtual printer",
       "printerSetAllowed",
       {"Office_Laser", "mallory"}},
  };
  std::string officeUsers = allowedUsers("Office_Laser");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request(c.name, c.args), (Answer{false, kForbidden}));
    EXPECT_EQ(deviceUri("New_Queue"), "-");
    EXPECT_EQ(deviceUri("Foreign_Virtual"), "ktvq:/PDF/0@0x1_0x1");
    EXPECT_EQ(deviceUri("Office_Laser"), "other:/office");
    EXPECT_EQ(allowedUsers("Foreign_Virtual").find("mallory"), std::string::npos);
    EXPECT_EQ(allowedUsers("Office_Laser"), officeUsers);
    EXPECT_TRUE(tmpIsEmpty());
  }
}

// The server's side when the coprocess program starts this test program as
// its server (KQ_PRINT_CLIENT set): it asks for a virtual printer of another
// uid, one with a PPD that is not its own and one of its own, and prints
// each answer as "answer <ok> <status>".
TEST(PrinterRequestsClient, AsksTheCoprocess) {
  const char* fd = std::getenv("ROOT_COPROCESS_FD");
  const char* rootPpd = std::getenv("KQ_PRINT_CLIENT_ROOT_PPD");
  const char* ownPpd = std::getenv("KQ_PRINT_CLIENT_OWN_PPD");
  const char* id = std::getenv("KQ_PRINT_CLIENT");
  if (!id || !fd || !rootPpd || !ownPpd) GTEST_SKIP() << "run by CoprocessProgram only";
  Client coprocess(std::atoi(fd));
  std::string me = std::to_string(geteuid()) + "@" + id + "_0x";
  std::vector<std::vector<std::string>> asks = {
      {"Client_Root", "", rootPpd, "0@0x9_0x1", "", "PDF"},
      {"Client_Root_Ppd", "", rootPpd, me + "2", "", "PDF"},
      {"Client_Own", "", ownPpd, me + "3", "", "PDF"},
      {"Client_Dead", "", ownPpd, me + "4", "", "PDF"},
  };
  for (const auto& a : asks) {
    coprocess.send("printerAdd", a);
    Answer r = coprocess.result();
    std::printf("answer %d %d\n", r.ok ? 1 : 0, r.status);
  }
  // Tidying keeps the queue whose socket this server listens on.
  plat::ProcessIdentity::setPathComp(product::kPathComp);
  plat::DString dir;
  os::getUserTmpDir(dir);
  std::string socketPath = print::backendSocketPath(geteuid(), (std::string(id) + "_0x3").c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  unlink(socketPath.c_str());
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  coprocess.send("printerTidy", {});
  coprocess.result();
  std::printf("tidied %s %s\n", deviceUri("Client_Own").c_str(), deviceUri("Client_Dead").c_str());
  close(listener);
  unlink(socketPath.c_str());
  std::fflush(stdout);
}

// The coprocess program knows the server's uid from -user, and the queues
// it added go when the server ends.
TEST_F(PrinterRequestsTest, CoprocessProgram) {
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  std::string rootPpd = ppdOwnedBy("root.ppd", 0);
  std::string ownPpd = ppdOwnedBy("nobody.ppd", nobody->pw_uid);
  std::string outPath = dir_ / "client.out";
  // The first part of the client's printer ids: its sockets are this run's.
  char printerIds[32];
  std::snprintf(printerIds, sizeof printerIds, "0x%x", unsigned(getpid()));
  // The client runs as nobody: a copy of this program where nobody may run
  // it and the coprocess trusts it, wherever the build tree is.
  os::TestProgramCopy client("/proc/self/exe", os::TestProgramCopy::rootTrustedBase());
  ASSERT_TRUE(client.ok());
  const char* self = client.path().c_str();
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    // The CUPS client library's per-thread state is never freed, and the
    // library is unmapped before the leak check could name it.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    setenv("KQ_PRINT_CLIENT", printerIds, 1);
    setenv("KQ_PRINT_CLIENT_ROOT_PPD", rootPpd.c_str(), 1);
    setenv("KQ_PRINT_CLIENT_OWN_PPD", ownPpd.c_str(), 1);
    execl(KTVQROOTCOPROC_PATH, KTVQROOTCOPROC_PATH, "-user", "nobody", "--", self,
          "--gtest_filter=PrinterRequestsClient.*", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string out = plat::FileTestDir::read(outPath);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
  std::vector<std::string> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("answer ", 0) == 0) answers.push_back(line.substr(7));
  std::string forbidden = "0 " + std::to_string(kForbidden);
  ASSERT_EQ(answers.size(), 4u) << out;
  // A root server's printer is not nobody's.
  EXPECT_EQ(answers[0], forbidden);
  EXPECT_EQ(answers[1], forbidden);
  if (queuesCanBeMade()) {
    EXPECT_EQ(answers[2], "1 0");
    EXPECT_EQ(answers[3], "1 0");
    EXPECT_NE(out.find("tidied ktvq:/PDF/" + std::to_string(nobody->pw_uid) + "@" + printerIds +
                       "_0x3 -\n"),
              std::string::npos)
        << out;
  }
  // Gone with the coprocess.
  for (const char* queue : {"Client_Root", "Client_Own", "Client_Dead"})
    EXPECT_EQ(deviceUri(queue), "-") << queue;
}

}  // namespace
}  // namespace coproc
