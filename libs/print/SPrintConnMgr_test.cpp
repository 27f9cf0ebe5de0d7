/*
 * Runs the printing manager against a private cupsd and checks both directions: a viewer's shared
 * printer becomes a CUPS queue with a backend socket, and a finished job handed over that socket
 * becomes a share to the viewer. The fixture feeds printer shares straight into the manager, then
 * looks at the result through CUPS, the socket path, the log and the share messages written to a
 * connection. Jobs are sent by a forked child, so that the server sees a peer with a chosen uid
 * while the parent runs the server's event loop. The cupsd is shared between the tests, so a test
 * has to leave it without queues. Many cases also need root, for they change file owners and user
 * ids.
 */
#include "libs/print/SPrintConnMgr.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/NamedPipeListener.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/ft/FtLoopback_test.h"
#include "libs/ft/MsgTypes.h"
#include "libs/print/CupsApi.h"
#include "libs/print/CupsServer_test.h"
#include "libs/print/DeviceUri.h"
#include "libs/print/PpdWriter.h"
#include "libs/print/PrintTestShares_test.h"
#include "libs/score/DesktopUser.h"

namespace print {
namespace {

using namespace print::test;

// A parameter's value for the scope.
class ParamScope {
 public:
  // The value is set at preference priority and the destructor unsets that same priority, so the
  // two must stay in step.
  ParamScope(plat::ConfigParameter& p, const std::string& value) : p_(p) {
    p_.setParam(value.c_str(), plat::kPriorityPreference);
  }
  ~ParamScope() { p_.unsetParam(plat::kPriorityPreference, false); }
  // A copy would unset the parameter when it went, while the first scope still counted on the
  // value.
  ParamScope(const ParamScope&) = delete;
  ParamScope& operator=(const ParamScope&) = delete;

 private:
  plat::ConfigParameter& p_;
};

// Usable means owned by root, executable by the owner, and without an execute bit for group or
// others. Read bits do not matter: 0744 passes, while 0710 fails for its one group bit. A link is
// judged by the file it leads to.
TEST(CupsBackendUsable, RootOwnedAndExecutableByItsOwnerOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
  plat::FileTestDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    bool viaLink;
    bool usable;
  } cases[] = {
      {"0700 root", 0700, 0, false, true},
      {"0744 root", 0744, 0, false, true},
      {"0500 root", 0500, 0, false, true},
      {"0755: group and others may run it", 0755, 0, false, false},
      {"0710: the group may run it", 0710, 0, false, false},
      {"0701: others may run it", 0701, 0, false, false},
      {"0600: not executable", 0600, 0, false, false},
      {"0700 not root's", 0700, 65534, false, false},
      {"link to a good file", 0700, 0, true, true},
      {"link to a 0755 file", 0755, 0, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter gives each case a file of its own, so no owner or mode carries over from the
    // case before.
    std::string file = dir.write("ktvq" + std::to_string(n++), "#!/bin/sh\n");
    ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
    // The mode is set with chmod because it is not subject to the umask, unlike a mode given at
    // creation.
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    std::string path = file;
    if (c.viaLink) {
      path = file + ".link";
      ASSERT_EQ(symlink(file.c_str(), path.c_str()), 0);
    }
    ParamScope backend(cupsBackendPathParam(), path);
    EXPECT_EQ(cupsBackendUsable(), c.usable);
  }
  // A directory can be root's and carry execute bits too, so owner and mode alone do not settle
  // the matter.
  for (const std::string& path : {dir / "missing", dir.path()}) {
    ParamScope backend(cupsBackendPathParam(), path);
    EXPECT_FALSE(cupsBackendUsable()) << path;
  }
}

// Connects to `socketPath` as `uid` (a child process; anyone but root keeps
// only the right to pass the socket's private directory), sends `path` the
// way the backend program does and waits for the server to hang up. The
// child's exit status: 0 once the server has hung up.
int childSends(uid_t uid, const std::string& socketPath, const std::string& path) {
  if (uid != 0) {
    // This must come before the uid changes: leaving uid 0 would otherwise clear the permitted
    // capabilities, and there would be nothing left to raise below. The failing steps return
    // different codes, so the status printed by the parent tells which one failed.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return 10;
    // Groups and gid go first, while the process still has the right to change them; the uid goes
    // last.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      return 11;
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    // The current sets are read first so that the permitted set is written back as it was. The
    // change of uid has emptied the effective set.
    if (syscall(SYS_capget, &hdr, caps) != 0) return 12;
    // The first element holds capabilities 0 to 31. With the effective set empty, this bit becomes
    // the one right in force.
    caps[0].effective |= 1u << CAP_DAC_OVERRIDE;
    if (syscall(SYS_capset, &hdr, caps) != 0) return 13;
  }
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure is zeroed and one byte is held back, so the path stays terminated. A path too
  // long for the field would be cut and the connect would fail with 20.
  std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 20;
  // The message is a four-byte length in network order, then the path without a terminator. For
  // /tmp/s/job.ini that is 00 00 00 0e and 14 bytes of path, 18 bytes together.
  uint32_t len = htonl(uint32_t(path.size()));
  std::string msg(reinterpret_cast<const char*>(&len), 4);
  msg += path;
  // A peer that is refused may find the connection closed before it writes.
  signal(SIGPIPE, SIG_IGN);
  // The result is ignored on purpose: a refused peer may get EPIPE here, and for this function
  // that is a normal end.
  ssize_t sent = write(s, msg.data(), msg.size());
  (void)sent;
  char c;
  // A hang-up gives 0 and a reset gives -1, and both end the wait. A server that neither reads nor
  // closes would hold the child here until its alarm.
  while (read(s, &c, 1) > 0) {
  }
  return 0;
}

// Viewers share printers with a server whose queues are made on a private
// cupsd; finished jobs come back over the printers' backend sockets.
class VirtualPrinters : public ::testing::Test {
 protected:
  static CupsServer& server() { return sharedCupsServer(); }

  // The members are built before this body runs, so the manager already exists when the spool
  // directory is made.
  VirtualPrinters() { mkdir(spool.c_str(), 0755); }
  // The checks sit here because a constructor can neither skip a test nor stop it with a fatal
  // assertion.
  void SetUp() override {
    if (!server().running()) GTEST_SKIP() << server().why();
    ASSERT_TRUE(cupsAvailable());
    // The uid is set before the manager is told to look, so that queues made by the tests allow
    // root.
    score::setDesktopUid(0);
    printing.setDesktopUser();
  }
  ~VirtualPrinters() override {
    // Both connections are removed while the manager still exists, since the members are destroyed
    // only after this body. The queues are cleared last, and only if the server runs, because this
    // destructor also follows a skipped test.
    loop.b.ext.removeConnection(&loop.b.conn);
    loop.b.ext.removeConnection(&second);
    score::resetDesktopUid();
    if (server().running()) server().removeQueues();
  }

  // Hands the manager a downloaded share directly, without a transfer through the loop. The list
  // must grow by one even when no queue can be made, and the new printer is taken from its end.
  // The manager owns the result, so the pointer is dead once the share is withdrawn.
  SharedPrinter* share(rfb::Connection* conn, uint32_t seq, const char* name,
                       const char* formats = "PS,PDF") {
    PrintShare s = downloadedShare(name, printerIni("1.0", formats));
    size_t before = printing.getPrinters().size();
    printing.printersDownloaded(conn, seq, s);
    EXPECT_EQ(printing.getPrinters().size(), before + 1) << name;
    return printing.getPrinters().back().get();
  }
  // The printer id in a queue's device URI; empty when it has none.
  static std::string printerIdOf(const std::string& queue) {
    std::string id;
    std::optional<std::string> uri = cupsGetDeviceUri(queue.c_str());
    if (!uri || !parseDeviceUri(uri->c_str(), nullptr, nullptr, &id)) return {};
    return id;
  }
  // The number after the process id in a printer id of this process.
  static long printerNumber(const std::string& id) {
    // For process 0x1234 the head is 0x1234_0x, so the id 0x1234_0x2a gives 42. An id with another
    // head gives -1, which fails the test for a positive number.
    char head[64];
    snprintf(head, sizeof head, "0x%lx_0x", static_cast<unsigned long>(getpid()));
    if (id.rfind(head, 0) != 0) return -1;
    return std::stol(id.substr(strlen(head)), nullptr, 16);
  }
  // The description CUPS holds for a queue.
  static std::string info(const std::string& queue) {
    CupsDests dests;
    const CupsDest* d = dests.find(queue.c_str());
    // The marker keeps a queue that does not exist apart from one that has an empty description.
    if (!d) return "<no queue>";
    CupsOptions options;
    options.addAll(*d);
    const char* text = options.get("printer-info");
    return text ? text : "";
  }
  // Two viewers may share printers of the same name, so the connection is compared as well. Null
  // means that the printer got no backend.
  const BackendPrinter* backendOf(const SharedPrinter* p) {
    for (const auto& b : printing.getBackends())
      if (b->printer.connection == p->connection && b->printer.name == p->name) return b.get();
    return nullptr;
  }

  // A job for `device` with one PDF file at `pdf`, described at `ini`.
  static void writeJob(const std::string& ini, const std::string& device, const std::string& pdf) {
    // An existing job file is left as it is. The link cases rely on this: they put a link in place
    // first, and writing here would go through it and change the target.
    if (!ft::test::exists(pdf)) {
      FILE* f = fopen(pdf.c_str(), "w");
      fputs("%PDF job", f);
      fclose(f);
    }
    FILE* f = fopen(ini.c_str(), "w");
    fprintf(f, "[Device]\nDeviceName=%s\n[PDF]\nFile1=%s\n", device.c_str(), pdf.c_str());
    fclose(f);
  }
  // The backend's hand-over as `uid`; the server's loop runs until the
  // connection is over.
  void send(uid_t uid, const std::string& socket, const std::string& path) {
    // A separate process is needed because the peer has to run under another uid while this one
    // keeps serving the socket.
    pid_t pid = fork();
    if (pid == 0) {
      // If the server never hangs up, the alarm kills the child, which then fails the check for a
      // normal exit.
      alarm(60);
      // Leaving with _exit skips the exit handlers and destructors that the child inherited from
      // the test process.
      _exit(childSends(uid, socket, path));
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    plat::Time end = plat::getMonoTime() + 60000 * plat::kTimeUnitsPerMs;
    // The wait must not block, since the child finishes only after the event loop here has
    // accepted and closed its connection.
    while (waitpid(pid, &status, WNOHANG) != pid) {
      ASSERT_LT(plat::getMonoTime(), end) << "backend peer did not finish";
      mgr.processEvents(20);
    }
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "peer as uid " << uid << " failed";
    // The hand-over only queues the share on the server's side; pumping carries it on to the
    // viewer before the caller looks.
    loop.pump();
  }
  // A running total of share messages written to the connection, so tests compare it before and
  // after a job.
  int sharesTo(ft::test::LoopConnection& conn) { return conn.writer.types[ft::kShareCtrl]; }
  std::vector<std::string> viewerListing() { return test::currentListing(loop.a.ext); }

  // The order of these members matters. The spool path and its parameter need the directory, and
  // both parameters are set before the manager is built and unset after it is gone. The event
  // manager and the loop outlive it too.
  plat::FileTestDir dir;
  std::string spool = spoolDirFor(dir.path(), geteuid());
  ParamScope backend{cupsBackendPathParam(), server().backendPath()};
  ParamScope spoolRoot{printSpoolDirParam(), dir.path()};
  io::FdSelectManager mgr{0};
  ft::test::FtLoopback loop;
  SPrintConnMgr printing{&loop.b.ext, nullptr, nullptr};
  // A second viewer's connection to the server.
  ft::test::LoopConnection second;
};

TEST_F(VirtualPrinters, QueueHasTheBackendUriThePpdAndASocket) {
  SharedPrinter* p = share(&loop.b.conn, 7, "Office");
  ASSERT_EQ(p->cupsName, std::string("Office"));
  std::string id = printerIdOf("Office");
  EXPECT_GT(printerNumber(id), 0) << id;
  // The URI carries the format, the uid and the printer id: for uid 0 and id 0x1234_0x2a it is
  // ktvq:/PDF/0@0x1234_0x2a. The default offer lists PS first, yet PDF is chosen.
  EXPECT_EQ(cupsGetDeviceUri("Office"), "ktvq:/PDF/" + std::to_string(geteuid()) + "@" + id);
  EXPECT_EQ(info("Office"), "Office");
  EXPECT_EQ(server().allowedUsers("Office"), "root");

  rdr::MemOutStream ppd;
  writePpd("PDF", 0, &ppd);
  // CUPS must hold the very bytes that writePpd makes for the format.
  std::string stored = readFile(server().dir() + "/ppd/Office.ppd");
  EXPECT_EQ(stored, std::string(reinterpret_cast<const char*>(ppd.data()), size_t(ppd.length())));

  const BackendPrinter* b = backendOf(p);
  ASSERT_NE(b, nullptr);
  // The socket path is built from the uid and id that the URI also carries, so the two must agree
  // for a job to find its printer.
  EXPECT_EQ(std::string(b->listener.path()), backendSocketPath(geteuid(), id.c_str()));
  EXPECT_TRUE(os::isNamedPipeLive(b->listener.path(), false));
}

// Names are cut to 120 bytes before the suffix is added, so a clash gives 122 bytes. The queue
// name has underscores for the spaces, the # and the slash, while the description keeps them. In
// the last case 119 letters and a two-byte character make 121 bytes; a cut at 120 would halve the
// character, so 119 remain.
TEST_F(VirtualPrinters, ClashingNamesGetSuffixesAfterTheCut) {
  // The second connection has to be known to the extension as a file transfer peer before printers
  // are shared over it.
  loop.b.ext.peerExtensionEnabled(&second, "FileTransfer", true);
  const std::string longName(130, 'n');
  const std::string cut(120, 'n');
  struct Case {
    rfb::Connection* conn;
    std::string name;
    std::string queue;
    std::string text;
  } cases[] = {
      {&loop.b.conn, "Laser", "Laser", "Laser"},
      {&second, "Laser", "Laser_1", "Laser [1]"},
      {&loop.b.conn, longName, cut, cut},
      {&second, longName, cut + "_1", cut + " [1]"},
      {&loop.b.conn, "My Printer #2/A", "My_Printer__2_A", "My Printer #2/A"},
      // The cut does not split a character.
      {&loop.b.conn, std::string(119, 'u') + "\xc3\xa9tc", std::string(119, 'u'),
       std::string(119, 'u')},
  };
  uint32_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    SharedPrinter* p = share(c.conn, seq++, c.name.c_str());
    ASSERT_EQ(p->cupsName, c.queue);
    EXPECT_EQ(info(c.queue), c.text);
    EXPECT_NE(backendOf(p), nullptr);
  }
}

TEST_F(VirtualPrinters, AllTakenNamesMakeNoQueueRatherThanChangeOne) {
  // Busy and Busy_1 to Busy_99 belong to others already.
  std::string add = server().tool("lpadmin") + " -P " + server().ppd() + " -v ktvq:/PDF/0@x -p ";
  // lpadmin changes a queue that already exists instead of failing, which is why a taken name has
  // to be noticed before a queue is made.
  std::string script = add + "Busy; for i in $(seq 1 99); do " + add + "Busy_$i; done";
  run(script);
  // The last queue being there shows that the script ran to its end.
  ASSERT_EQ(cupsGetDeviceUri("Busy_99"), std::string("ktvq:/PDF/0@x"));
  SharedPrinter* p = share(&loop.b.conn, 3, "Busy");
  EXPECT_EQ(p->cupsName, std::nullopt);
  EXPECT_EQ(backendOf(p), nullptr);
  for (const char* q : {"Busy", "Busy_1", "Busy_99"})
    EXPECT_EQ(cupsGetDeviceUri(q), std::string("ktvq:/PDF/0@x")) << q;
}

TEST_F(VirtualPrinters, WithdrawnPrinterTakesItsQueueAndSocket) {
  SharedPrinter* p = share(&loop.b.conn, 4, "Gone");
  ASSERT_EQ(p->cupsName, std::string("Gone"));
  // The path is copied now because the withdrawal destroys the backend that holds it.
  std::string socket = backendOf(p)->listener.path();
  printing.shareWithdrawn(&loop.b.conn, 4);
  EXPECT_TRUE(printing.getBackends().empty());
  EXPECT_EQ(cupsGetDeviceUri("Gone"), std::nullopt);
  EXPECT_FALSE(ft::test::exists(socket));
}

// In both cases the printer is still taken into the list, as the share helper checks; what stays
// unset is its queue name. XPS is a format the server does not choose.
TEST_F(VirtualPrinters, UnusableBackendOrNoFormatMakesNoQueue) {
  std::string loose = dir.write("ktvq", "#!/bin/sh\n");
  chmod(loose.c_str(), 0755);
  {
    ParamScope badBackend(cupsBackendPathParam(), loose);
    EXPECT_EQ(share(&loop.b.conn, 5, "Loose")->cupsName, std::nullopt);
  }
  EXPECT_EQ(share(&loop.b.conn, 6, "Odd", "XPS")->cupsName, std::nullopt);
  EXPECT_TRUE(printing.getBackends().empty());
  EXPECT_TRUE(server().queues().empty());
}

// A change of desktop user must reach queues that exist already as well as later ones, and it must
// shut out the former user.
TEST_F(VirtualPrinters, AllowedUserFollowsTheDesktopUser) {
  share(&loop.b.conn, 1, "First");
  share(&loop.b.conn, 2, "Second");
  score::setDesktopUid(65534);
  printing.setDesktopUser();
  EXPECT_EQ(printing.getDesktopUser(), "nobody");
  for (const char* q : {"First", "Second"}) {
    EXPECT_EQ(server().allowedUsers(q), "nobody") << q;
    EXPECT_FALSE(server().accepts(q, "root")) << q;
  }
  // No desktop user: nobody may print.
  score::resetDesktopUid();
  // Clearing the uid is followed by telling the manager, as when it was set. An empty user must
  // close the queues rather than open them to everybody.
  printing.setDesktopUser();
  EXPECT_EQ(printing.getDesktopUser(), "");
  for (const char* who : {"nobody", "root"}) EXPECT_FALSE(server().accepts("First", who)) << who;
  // A queue made now has no allowed user either.
  share(&loop.b.conn, 3, "Third");
  EXPECT_FALSE(server().accepts("Third", "root"));
}

TEST_F(VirtualPrinters, JobFromRootOrTheCupsUserIsSharedByItsDeviceName) {
  struct Case {
    const char* who;
    uid_t uid;
  } cases[] = {{"root", 0}, {"the CUPS user", 7}};
  // Uid 7 must be the account lp on the machine running the test, or the second case is refused as
  // a stranger.
  SharedPrinter* p = share(&loop.b.conn, 1, "Office");
  ASSERT_NE(backendOf(p), nullptr);
  std::string socket = backendOf(p)->listener.path();
  ParamScope cupsUser(cupsUserParam(), "lp");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    std::string tag = "job" + std::to_string(n++);
    std::string ini = spool + "/" + tag + ".ini";
    writeJob(ini, "Office", spool + "/" + tag + ".pdf");
    int before = sharesTo(loop.b.conn);
    send(c.uid, socket, ini);
    EXPECT_GT(sharesTo(loop.b.conn), before);
    // The listing holds the newest job's files alone, so the second round must not show those of
    // the first.
    EXPECT_EQ(viewerListing(), (std::vector<std::string>{tag + ".ini", tag + ".pdf"}));
  }
}

// The peer is judged by its uid before its message is read. The job itself is valid, so a refusal
// can only come from who sent it.
TEST_F(VirtualPrinters, OtherPeersAreRefusedUnread) {
  SharedPrinter* p = share(&loop.b.conn, 1, "Office");
  ASSERT_NE(backendOf(p), nullptr);
  std::string ini = spool + "/job.ini", pdf = spool + "/job.pdf";
  writeJob(ini, "Office", pdf);
  std::string bytes = readFile(ini);
  os::TestLogCapture::Route route("SPrintConnMgr:oscap:100");
  struct Case {
    const char* why;
    const char* cupsUser;
    uid_t uid;
  } cases[] = {
      {"an unprivileged user", "lp", 65534},
      {"the CUPS user is another account", "nobody", 7},
      {"the CUPS user has no account", "kq-no-such-user", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The parameter changes while the queue and its socket stay, so the account has to be looked
    // up when a connection arrives.
    ParamScope cupsUser(cupsUserParam(), c.cupsUser);
    os::TestLogCapture::instance().clear();
    int before = sharesTo(loop.b.conn);
    send(c.uid, backendOf(p)->listener.path(), ini);
    EXPECT_EQ(sharesTo(loop.b.conn), before);
    EXPECT_EQ(os::TestLogCapture::instance().count("Backend connection refused"), 1);
    EXPECT_EQ(os::TestLogCapture::instance().count("notification"), 0) << "read";
    EXPECT_EQ(readFile(ini), bytes);
    EXPECT_TRUE(ft::test::exists(pdf));
  }
}

// The sender is root here, so the check of the peer passes and the refusal must come from the
// files. Each case breaks one rule and keeps the rest of the job in order.
TEST_F(VirtualPrinters, FilesNotPlainlyInTheSpoolAreRefusedAndKept) {
  SharedPrinter* p = share(&loop.b.conn, 1, "Office");
  ASSERT_NE(backendOf(p), nullptr);
  std::string socket = backendOf(p)->listener.path();
  std::string outside = dir.path() + "/outside";
  mkdir(outside.c_str(), 0755);
  // Each case makes a job and names its description; the job must stay.
  struct Case {
    const char* what;
    std::function<std::string(const std::string& tag)> make;
  } cases[] = {
      {"description outside the spool",
       [&](const std::string& t) {
         writeJob(outside + "/" + t + ".ini", "Office", spool + "/" + t + ".pdf");
         return outside + "/" + t + ".ini";
       }},
      {"description through a link in the spool",
       [&](const std::string& t) {
         writeJob(spool + "/" + t + ".ini", "Office", spool + "/" + t + ".pdf");
         // The target is a good job inside the spool, so the link alone is the reason to refuse.
         symlink((spool + "/" + t + ".ini").c_str(), (spool + "/" + t + "-link.ini").c_str());
         return spool + "/" + t + "-link.ini";
       }},
      {"description with a second link",
       [&](const std::string& t) {
         writeJob(outside + "/" + t + ".ini", "Office", spool + "/" + t + ".pdf");
         // Seen from the spool this is a plain file; only its link count of 2 shows that it has
         // another name outside.
         link((outside + "/" + t + ".ini").c_str(), (spool + "/" + t + ".ini").c_str());
         return spool + "/" + t + ".ini";
       }},
      {"description not the backend's",
       [&](const std::string& t) {
         writeJob(spool + "/" + t + ".ini", "Office", spool + "/" + t + ".pdf");
         // Place and link count are right here, and the owner alone is wrong.
         chown((spool + "/" + t + ".ini").c_str(), 65534, 65534);
         return spool + "/" + t + ".ini";
       }},
      {"job file outside the spool",
       [&](const std::string& t) {
         writeJob(spool + "/" + t + ".ini", "Office", outside + "/" + t + ".pdf");
         return spool + "/" + t + ".ini";
       }},
      {"job file through ..",
       [&](const std::string& t) {
         // Both arguments name one file, so the description text ends up overwriting the PDF
         // bytes. That does no harm: the case needs a file that exists and keeps its bytes.
         writeJob(outside + "/" + t + ".pdf", "x", outside + "/" + t + ".pdf");
         // The path starts with the spool's name and yet leads out of it, so comparing the
         // beginning of the path is not enough.
         writeJob(spool + "/" + t + ".ini", "Office", spool + "/../outside/" + t + ".pdf");
         return spool + "/" + t + ".ini";
       }},
      {"job file through a link in the spool",
       [&](const std::string& t) {
         writeJob(spool + "/" + t + ".ini", "Office", spool + "/" + t + ".pdf");
         std::string target = outside + "/" + t + ".pdf";
         writeJob(outside + "/" + t + "-x.ini", "x", target);
         symlink(target.c_str(), (spool + "/" + t + "-link.pdf").c_str());
         // The description is written a second time, now naming the link. The link leads to an
         // existing file, so the helper leaves the target alone.
         writeJob(spool + "/" + t + ".ini", "Office", spool + "/" + t + "-link.pdf");
         return spool + "/" + t + ".ini";
       }},
      {"job file with a second link",
       [&](const std::string& t) {
         writeJob(outside + "/" + t + "-x.ini", "x", outside + "/" + t + ".pdf");
         // The second name is made before the description is written, so the helper finds the file
         // and does not create a separate one.
         link((outside + "/" + t + ".pdf").c_str(), (spool + "/" + t + ".pdf").c_str());
         writeJob(spool + "/" + t + ".ini", "Office", spool + "/" + t + ".pdf");
         return spool + "/" + t + ".ini";
       }},
  };
  os::TestLogCapture::Route route("SPrintConnMgr:oscap:100");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tag = "j" + std::to_string(n++);
    std::string ini = c.make(tag);
    // Everything the case made, with its bytes.
    std::vector<std::pair<std::string, std::string>> files;
    // The files are gathered after the case has made them; these five endings cover the names the
    // cases use in both directories.
    for (const std::string& d : {spool, outside})
      for (const char* ext : {".ini", ".pdf", "-link.ini", "-link.pdf", "-x.ini"})
        if (ft::test::exists(d + "/" + tag + ext))
          files.emplace_back(d + "/" + tag + ext, readFile(d + "/" + tag + ext));
    // Clearing the log makes the count below belong to this case alone.
    os::TestLogCapture::instance().clear();
    int before = sharesTo(loop.b.conn);
    send(0, socket, ini);
    EXPECT_EQ(sharesTo(loop.b.conn), before);
    EXPECT_EQ(os::TestLogCapture::instance().count("Refused print file"), 1);
    for (const auto& [path, bytes] : files) {
      EXPECT_TRUE(ft::test::exists(path)) << path;
      EXPECT_EQ(readFile(path), bytes) << path;
    }
  }
  // The spool still works.
  writeJob(spool + "/good.ini", "Office", spool + "/good.pdf");
  int before = sharesTo(loop.b.conn);
  send(0, socket, spool + "/good.ini");
  EXPECT_GT(sharesTo(loop.b.conn), before);
}

// Sequence numbers are counted per viewer, so a printer is told apart by connection and number
// together.
TEST_F(VirtualPrinters, ViewersSharingUnderOneSequenceNumberGetQueuesAndSocketsOfTheirOwn) {
  loop.b.ext.peerExtensionEnabled(&second, "FileTransfer", true);
  SharedPrinter* first = share(&loop.b.conn, 1, "Office");
  SharedPrinter* other = share(&second, 1, "Lab");
  ASSERT_EQ(other->cupsName, std::string("Lab"));
  ASSERT_NE(backendOf(first), nullptr);
  ASSERT_NE(backendOf(other), nullptr);
  std::string ids[] = {printerIdOf("Office"), printerIdOf("Lab")};
  EXPECT_NE(ids[0], ids[1]);
  // The numbers in the ids rise by one per printer. The test with the occupied socket depends on
  // this to foretell the next path.
  EXPECT_EQ(printerNumber(ids[1]), printerNumber(ids[0]) + 1) << ids[0] << " " << ids[1];
  EXPECT_EQ(std::string(backendOf(other)->listener.path()),
            backendSocketPath(geteuid(), ids[1].c_str()));

  // Each job on its own printer's socket reaches its own viewer.
  writeJob(spool + "/lab.ini", "Lab", spool + "/lab.pdf");
  int mine = sharesTo(loop.b.conn), theirs = sharesTo(second);
  send(0, backendOf(other)->listener.path(), spool + "/lab.ini");
  EXPECT_GT(sharesTo(second), theirs);
  EXPECT_EQ(sharesTo(loop.b.conn), mine);

  // The first viewer going leaves the second one's queue working; the
  // second one going takes its queue and socket.
  std::string labSocket = backendOf(other)->listener.path();
  // Both shares have number 1, so a withdrawal that ignored the connection would take the Lab
  // queue as well.
  printing.shareWithdrawn(&loop.b.conn, 1);
  EXPECT_EQ(cupsGetDeviceUri("Office"), std::nullopt);
  writeJob(spool + "/lab2.ini", "Lab", spool + "/lab2.pdf");
  theirs = sharesTo(second);
  send(0, labSocket, spool + "/lab2.ini");
  EXPECT_GT(sharesTo(second), theirs);
  printing.shareWithdrawn(&second, 1);
  EXPECT_EQ(cupsGetDeviceUri("Lab"), std::nullopt);
  EXPECT_FALSE(ft::test::exists(labSocket));
  EXPECT_TRUE(printing.getBackends().empty());
}

// A viewer that shares again while its earlier share still downloads: the
// earlier printer is made after the later advertisement, and its queue too
// must go with the viewer.
struct SharedTwice {
  const char* earlier;
  const char* later;
  std::vector<std::string> queues;
};

// GoogleTest finds this by argument lookup and prints the case in words instead of its raw bytes.
void PrintTo(const SharedTwice& c, std::ostream* os) {
  *os << c.earlier << " then " << c.later;
}

class ViewerSharingTwice : public VirtualPrinters,
                           public ::testing::WithParamInterface<SharedTwice> {
 protected:
  // A long description on little room: its download takes several rounds.
  ft::test::MemFileProxy* shareNamed(const char* name) {
    std::string padding;
    // Each line is a semicolon, 500 letters and a line end, so the padding is 100 times 502 or
    // 50,200 bytes. The semicolon makes it an INI comment that leaves the printer's settings
    // alone.
    for (int i = 0; i < 100; i++) padding += ";" + std::string(500, 'x') + "\n";
    auto file = std::make_unique<ft::test::MemFileProxy>(name, printerIni("1.0", "PS") + padding);
    ft::test::MemFileProxy* proxy = file.get();
    std::vector<std::unique_ptr<ft::FileProxy>> files;
    files.push_back(std::move(file));
    // The share is not pumped here, so the test decides how far the transfer gets.
    loop.share(std::move(files), 0x80);
    return proxy;
  }
};

TEST_P(ViewerSharingTwice, NoQueueOfItOutlivesIt) {
  const SharedTwice& c = GetParam();
  // Room for 20,000 bytes is less than half of one description, which keeps the first download
  // unfinished when the second share comes.
  loop.a.conn.out.room = 20000;
  ft::test::MemFileProxy* earlier = shareNamed(c.earlier);
  while (earlier->opened == 0) ASSERT_TRUE(loop.step());
  // The earlier file has just been opened for sending, so this share is advertised in the middle
  // of its download.
  shareNamed(c.later);
  loop.pump();
  ASSERT_EQ(server().queues(), c.queues);
  // Neither share is withdrawn first; losing the connection alone has to clear the printers,
  // queues and sockets of both.
  loop.b.ext.removeConnection(&loop.b.conn);
  EXPECT_EQ(server().queues(), std::vector<std::string>{});
  EXPECT_TRUE(printing.getPrinters().empty());
  EXPECT_TRUE(printing.getBackends().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerSharingTwice,
    ::testing::Values(SharedTwice{"Early", "Late", {"Early", "Late"}},
                      // The same printer again: a duplicate, not a second queue.
                      SharedTwice{"Office", "Office", {"Office"}}),
    [](const ::testing::TestParamInfo<SharedTwice>& info) {
      // Test names may hold only letters, digits and underscores here, hence EarlyThenLate instead
      // of the printed text with spaces.
      return std::string(info.param.earlier) + "Then" + info.param.later;
    });

TEST_F(VirtualPrinters, APrinterWhoseSocketCannotBeMadeGetsNoQueue) {
  share(&loop.b.conn, 1, "Office");
  // Someone already answers where the next printer's socket would go.
  char next[64];
  // If Office has number 0x2a, the next printer's id will end in 0x2b, and that is the socket path
  // to occupy.
  snprintf(next, sizeof next, "0x%lx_0x%lx", static_cast<unsigned long>(getpid()),
           printerNumber(printerIdOf("Office")) + 1);
  os::NamedPipeListener squatter(BackendPrinter::params(backendSocketPath(geteuid(), next)));
  os::TestLogCapture::Route route("SPrintConnMgr:oscap:100");
  SharedPrinter* p = share(&loop.b.conn, 2, "Lab");
  EXPECT_EQ(os::TestLogCapture::instance().count("Error creating unix domain socket"), 1);
  // A queue without its socket would accept jobs that could not be handed over, so a failed socket
  // must leave no queue behind.
  EXPECT_EQ(p->cupsName, std::nullopt);
  EXPECT_EQ(backendOf(p), nullptr);
  EXPECT_EQ(server().queues(), std::vector<std::string>{"Office"});
}

TEST_F(VirtualPrinters, OverlongPathIsRefused) {
  SharedPrinter* p = share(&loop.b.conn, 1, "Office");
  ASSERT_NE(backendOf(p), nullptr);
  int before = sharesTo(loop.b.conn);
  // The file name alone is longer than the 4096 bytes of Linux's PATH_MAX. The helper also
  // requires a hang-up, so the server must close the connection and not wait for more.
  send(0, backendOf(p)->listener.path(), spool + "/" + std::string(4100, 'a'));
  EXPECT_EQ(sharesTo(loop.b.conn), before);
}

// A backend connection that is accepted but not read yet when the manager
// goes is closed with it (the sanitizer's leak check sees one left).
TEST_F(VirtualPrinters, AnUnreadBackendConnectionGoesWithTheManager) {
  SharedPrinter* p = share(&loop.b.conn, 1, "Office");
  ASSERT_NE(backendOf(p), nullptr);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = backendOf(p)->listener.path();
  // The comparison is strict to leave room for the terminator, which comes from the zeroed
  // structure.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // These rounds let the manager accept the connection. Nothing is sent, so there is nothing for
  // it to read.
  for (int i = 0; i < 10; i++) mgr.processEvents(10);
  // The event loop does not run again after this, so the manager is destroyed while it still holds
  // its end of the connection.
  close(fd);
}

}  // namespace
}  // namespace print
