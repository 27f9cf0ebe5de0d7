// The backend program run as CUPS runs it: as root, with DEVICE_URI,
// PRINTER and the spool root in its environment, and this test listening on
// the printer's backend socket in the server's place.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/os/TmpDir.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/ProcessIdentity.h"
#include "kqcore/libs/product/Product.h"
#include "libs/print/CupsApi.h"
#include "libs/print/CupsServer_test.h"
#include "libs/print/DeviceUri.h"
#include "libs/print/PrintIniFile.h"

// The client library keeps per-thread state that the main thread never frees.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcups.so\n";
}

namespace backend {
namespace {

// A printer id of its own for every listener of this run.
std::string freshPrinterId() {
  static int seq = 0;
  return "0x" + std::to_string(getpid()) + "_0x" + std::to_string(++seq);
}

// The server's side of one printer's socket.
class Listener {
 public:
  // `asUid`: the listening process's uid as its peers see it.
  explicit Listener(const std::string& printerId, uid_t asUid = 0)
      : path_(print::backendSocketPath(0, printerId.c_str())) {
    std::string dir = path_.substr(0, path_.rfind('/'));
    os::makePrivateDir(dir.c_str());
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The peer credentials are those at listen time.
    if (asUid != 0) {
      EXPECT_EQ(seteuid(asUid), 0);
    }
    EXPECT_EQ(listen(fd_, 4), 0);
    if (asUid != 0) {
      EXPECT_EQ(seteuid(0), 0);
    }
  }
  ~Listener() {
    close(fd_);
    unlink(path_.c_str());
  }
  // A connection is waiting (after the backend has ended, say).
  bool pending() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // The next connection, waiting while the process `alive` runs (0: any
  // process may come; a hung job fails after minutes, not a hung test).
  int accept(pid_t alive) {
    for (int guard = 0; guard < 3000; guard++) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (alive > 0 && waitpid(alive, nullptr, WNOHANG | WNOWAIT) == alive) return -1;
    }
    return -1;
  }
  // The one message: U32 big-endian length and the path.
  static std::string readPath(int conn) {
    unsigned char len[4];
    if (!readAll(conn, len, 4)) return "(short)";
    std::string path(size_t(len[0]) << 24 | size_t(len[1]) << 16 | size_t(len[2]) << 8 | len[3],
                     '\0');
    if (!readAll(conn, path.data(), path.size())) return "(short)";
    return path;
  }

 private:
  static bool readAll(int fd, void* to, size_t n) {
    auto* p = static_cast<char*>(to);
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  std::string path_;
  int fd_ = -1;
};

struct Result {
  int status = -1;  // the exit code; -1 when it did not exit
  std::string err;
};

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "CUPS runs the backend as root";
    plat::ProcessIdentity::setPathComp(product::kPathComp);
    spool_ = dir_ / "spool";
    env_ = {{"PRINTER", "Office_Laser"}, {print::kPrintSpoolEnv, spool_}};
  }

  std::string uri(const std::string& printerId, const char* format = "PDF") {
    return std::string("ktvq:/") + format + "/0@" + printerId;
  }
  std::string uidDir() const { return print::spoolDirFor(spool_, 0); }

  // Starts the backend; its standard input is `input` (or /dev/null).
  pid_t start(const std::vector<std::string>& args, int input = -1) {
    std::string errPath = dir_ / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
      for (const char* v : {"DEVICE_URI", "PRINTER", print::kPrintSpoolEnv}) unsetenv(v);
      for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
      int in = input >= 0 ? input : open("/dev/null", O_RDONLY);
      dup2(in, 0);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(KTVQ_BACKEND_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  Result finish(pid_t pid) {
    Result r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = plat::FileTestDir::read(dir_ / "stderr");
    return r;
  }
  Result runJob(const std::vector<std::string>& args, int input = -1) {
    return finish(start(args, input));
  }

  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          out.emplace_back(e->d_name);
      closedir(d);
    }
    return out;
  }

  plat::FileTestDir dir_;
  std::string spool_;
  std::map<std::string, std::string> env_;
};

std::string binaryData() {
  std::string data = "%PDF-1.4\n";
  for (int i = 0; i < 200000; i++) data += char(i * 7 + i / 251);
  return data;
}

// The backend names the server's sockets as the server does: the server's
// start-up, run in a child as an ordinary user (root's HOME would be
// replaced), fixes the same path component.
TEST(BackendIdentity, PathComponentIsTheServers) {
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  plat::FileTestDir home;
  chmod(home.path().c_str(), 0755);
  ASSERT_EQ(chown(home.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // Run where nobody may, wherever the build tree is.
  os::TestProgramCopy self;
  ASSERT_TRUE(self.ok());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0))
      _exit(3);
    setenv("HOME", home.path().c_str(), 1);
    setenv("KQ_IDENTITY_FD", std::to_string(fds[1]).c_str(), 1);
    execl(self.path().c_str(), self.path().c_str(), "--gtest_filter=BackendIdentityChild.*",
          nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string comp;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) comp.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(comp, product::kPathComp);
}

// The child of PathComponentIsTheServers: the server's start-up, then the
// path component it fixed, written to the descriptor it was given.
TEST(BackendIdentityChild, Report) {
  const char* fd = std::getenv("KQ_IDENTITY_FD");
  if (!fd) GTEST_SKIP() << "run by PathComponentIsTheServers";
  try {
    product::init(nullptr, "ktvqserver-x11", nullptr, "*:stderr:0", false, false);
  } catch (const plat::Exception& e) {
    FAIL() << e.str();
  }
  std::string comp = plat::ProcessIdentity::pathComp().c_str();
  ASSERT_EQ(write(std::atoi(fd), comp.data(), comp.size()), ssize_t(comp.size()));
}

// A job arrives as a description naming a byte-identical copy of the data,
// read from the file argument or, without one, from standard input.
TEST_F(BackendTest, JobArrivesOnTheSocket) {
  struct Case {
    const char* what;
    bool fromFile;
    std::string data;
    const char* title;
    const char* copies;
    const char* wantTitle;
    int wantCopies;
  } cases[] = {
      {"file argument", true, binaryData(), "report.pdf", "2", "report.pdf", 2},
      {"standard input", false, binaryData(), "report.pdf", "1", "report.pdf", 1},
      {"empty job", true, "", "empty", "1", "empty", 1},
      // A title cannot add lines (a second job file, say) to the description.
      {"title with line breaks", true, "x", "a\n[PDF]\nFile2=/etc/shadow\r", "junk",
       "a [PDF] File2=/etc/shadow ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = freshPrinterId();
    env_["DEVICE_URI"] = uri(id);
    std::string input = dir_.write("input", c.data);
    Listener server(id);
    int in = c.fromFile ? -1 : open(input.c_str(), O_RDONLY);
    std::vector<std::string> args = {"42", "alice", c.title, c.copies, ""};
    if (c.fromFile) args.push_back(input);
    pid_t pid = start(args, in);
    if (in >= 0) close(in);
    int conn = server.accept(pid);
    ASSERT_GE(conn, 0) << finish(pid).err;
    std::string path = Listener::readPath(conn);
    EXPECT_EQ(path.rfind(uidDir() + "/", 0), 0u) << path;

    print::PrintIniFile job(path.c_str());
    EXPECT_EQ(job.deviceName.value_or("-"), "Office_Laser");
    EXPECT_EQ(job.documentName.value_or("-"), c.wantTitle);
    EXPECT_EQ(job.copies, c.wantCopies);
    EXPECT_EQ(job.getFormat().value_or("-"), "PDF");
    ASSERT_EQ(job.files.size(), 1u);
    ASSERT_EQ(job.getFiles().size(), 1u);
    const std::string& data = job.getFiles()[0];
    EXPECT_EQ(plat::FileTestDir::read(data), c.data);
    // What the server accepts: root's regular files, one link each, in the
    // uid's private directory.
    for (const std::string& f : {path, data}) {
      struct stat st;
      ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    EXPECT_EQ(plat::FileTestDir::mode(uidDir()), 0700u);
    EXPECT_EQ(plat::FileTestDir::mode(spool_), 0755u);

    // It waits for the server to close, then succeeds and leaves the files.
    close(conn);
    Result r = finish(pid);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entries(uidDir()).size(), 2u);
    unlink(path.c_str());
    unlink(data.c_str());
  }
}

// Whatever fails before the server has the path leaves nothing behind.
TEST_F(BackendTest, FailureLeavesNoFiles) {
  std::string input = dir_.write("input", "data");
  std::vector<std::string> args = {"7", "alice", "t", "1", "", input};
  {
    SCOPED_TRACE("no listener");
    env_["DEVICE_URI"] = uri(freshPrinterId());
    Result r = runJob(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_TRUE(entries(uidDir()).empty());
  }
  {
    // Another user may have made the uid's socket directory: a listener
    // that is not the uid's learns nothing.
    SCOPED_TRACE("listener of another uid");
    std::string id = freshPrinterId();
    env_["DEVICE_URI"] = uri(id);
    Listener stranger(id, 65534);
    Result r = runJob(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: The listener"), std::string::npos) << r.err;
    EXPECT_TRUE(entries(uidDir()).empty());
  }
  {
    SCOPED_TRACE("unreadable job file");
    std::string id = freshPrinterId();
    env_["DEVICE_URI"] = uri(id);
    Listener server(id);
    Result r = runJob({"7", "alice", "t", "1", "", dir_ / "missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_FALSE(server.pending());
    EXPECT_TRUE(entries(uidDir()).empty());
  }
}

// CUPS cancels a job with SIGTERM: one cut off while the data still comes
// in removes what it wrote.
TEST_F(BackendTest, CancelledJobLeavesNoFiles) {
  std::string id = freshPrinterId();
  env_["DEVICE_URI"] = uri(id);
  Listener server(id);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = start({"9", "alice", "t", "1", ""}, fds[0]);
  close(fds[0]);
  ASSERT_EQ(write(fds[1], "part", 4), 4);
  // The data file is there once the backend reads.
  siginfo_t ended{};
  while (entries(uidDir()).empty()) {
    ASSERT_EQ(waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
    ASSERT_EQ(ended.si_pid, 0) << "the backend ended early: " << finish(pid).err;
    usleep(10000);
  }
  kill(pid, SIGTERM);
  Result r = finish(pid);
  close(fds[1]);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: the job was cancelled"), std::string::npos) << r.err;
  EXPECT_TRUE(entries(uidDir()).empty());
  EXPECT_FALSE(server.pending());
}

// Bad settings or arguments: an error line, exit 1, no connection.
TEST_F(BackendTest, BadInvocationIsRefused) {
  std::string id = freshPrinterId();
  Listener server(id);
  std::string input = dir_.write("input", "data");
  struct Case {
    const char* what;
    const char* uri;  // null: unset
    const char* printer;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"no device URI", nullptr, "Q", {"1", "u", "t", "1", "", input}, "ERROR: Bad device URI"},
      {"other scheme",
       "ipp://host/q",
       "Q",
       {"1", "u", "t", "1", "", input},
       "ERROR: Bad device URI"},
      {"no printer id",
       "ktvq:/PDF/0",
       "Q",
       {"1", "u", "t", "1", "", input},
       "ERROR: Bad device URI"},
      {"bad uid", "ktvq:/PDF/x@id", "Q", {"1", "u", "t", "1", "", input}, "ERROR: Bad device URI"},
      {"unknown format",
       "ktvq:/TXT/0@id",
       "Q",
       {"1", "u", "t", "1", "", input},
       "ERROR: Unknown print format"},
      {"format that names a section",
       "ktvq:/PDF]/0@id",
       "Q",
       {"1", "u", "t", "1", "", input},
       "ERROR: Unknown print format"},
      {"no printer",
       "ktvq:/PDF/0@id",
       nullptr,
       {"1", "u", "t", "1", "", input},
       "ERROR: No PRINTER"},
      {"too few arguments", "ktvq:/PDF/0@id", "Q", {"1", "u", "t"}, "Usage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.uri)
      env_["DEVICE_URI"] = c.uri;
    else
      env_.erase("DEVICE_URI");
    if (c.printer)
      env_["PRINTER"] = c.printer;
    else
      env_.erase("PRINTER");
    Result r = runJob(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(server.pending());
    EXPECT_TRUE(entries(uidDir()).empty());
  }
  // CUPS asking for devices: none listed.
  Result r = runJob({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Spool directories that another user could control are refused, and
// nothing is written through them.
TEST_F(BackendTest, UnsafeSpoolIsRefused) {
  std::string input = dir_.write("input", "data");
  std::string elsewhere = dir_ / "elsewhere";
  struct Case {
    const char* what;
    void (*make)(const std::string& spool, const std::string& uidDir, const std::string& other);
    const char* error;
  } cases[] = {
      {"uid's directory is a link",
       [](const std::string& s, const std::string& u, const std::string& o) {
         mkdir(s.c_str(), 0755);
         mkdir(o.c_str(), 0700);
         symlink(o.c_str(), u.c_str());
       },
       "not a directory"},
      {"uid's directory owned by another uid",
       [](const std::string& s, const std::string& u, const std::string&) {
         mkdir(s.c_str(), 0755);
         mkdir(u.c_str(), 0700);
         chown(u.c_str(), 1234, 1234);
       },
       "wrong owner"},
      {"uid's directory open to others",
       [](const std::string& s, const std::string& u, const std::string&) {
         mkdir(s.c_str(), 0755);
         mkdir(u.c_str(), 0700);
         chmod(u.c_str(), 0755);
       },
       "wrong mode"},
      {"uid's directory is a file",
       [](const std::string& s, const std::string& u, const std::string&) {
         mkdir(s.c_str(), 0755);
         close(open(u.c_str(), O_WRONLY | O_CREAT, 0600));
       },
       "not a directory"},
      {"spool root is a link",
       [](const std::string& s, const std::string&, const std::string& o) {
         mkdir(o.c_str(), 0755);
         symlink(o.c_str(), s.c_str());
       },
       "not a directory"},
      {"spool root writable by its group",
       [](const std::string& s, const std::string&, const std::string&) {
         mkdir(s.c_str(), 0775);
         chmod(s.c_str(), 0775);
       },
       "wrong mode"},
      {"spool root owned by another uid",
       [](const std::string& s, const std::string&, const std::string&) {
         mkdir(s.c_str(), 0755);
         chown(s.c_str(), 1234, 1234);
       },
       "wrong owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::rmDirNoThrow(spool_.c_str(), true);
    unlink(spool_.c_str());
    plat::rmDirNoThrow(elsewhere.c_str(), true);
    c.make(spool_, uidDir(), elsewhere);
    std::string id = freshPrinterId();
    env_["DEVICE_URI"] = uri(id);
    Listener server(id);
    Result r = runJob({"3", "alice", "t", "1", "", input});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: Unsafe spool directory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(server.pending());
    EXPECT_TRUE(entries(elsewhere).empty());
  }
}

// The real thing: a job printed on a queue of the private cupsd reaches the
// server's socket through the backend.
TEST_F(BackendTest, PrintedJobReachesTheServer) {
  print::test::CupsServer::Options options;
  options.backend = KTVQ_BACKEND_PATH;
  options.env = {{print::kPrintSpoolEnv, spool_}};
  print::test::CupsServer cupsd(options);
  if (!cupsd.running()) GTEST_SKIP() << cupsd.why();
  ASSERT_TRUE(print::cupsAvailable());
  print::cupsInit();
  std::string id = freshPrinterId();
  std::string device = "0@" + id;
  Listener server(id);
  ASSERT_TRUE(print::cupsAddPrinter("Backend_Test", "Backend Test", cupsd.ppd().c_str(),
                                    device.c_str(), "kqtester", "PDF"));
  EXPECT_EQ(print::cupsGetDeviceUri("Backend_Test").value_or("-"), uri(id));

  std::string data = binaryData();
  std::string input = dir_.write("job.pdf", data);
  std::string out =
      print::test::run(cupsd.tool("lp") + " -U kqtester -d Backend_Test -o raw " + input);
  ASSERT_NE(out.find("request id is"), std::string::npos) << out;
  int conn = server.accept(0);
  ASSERT_GE(conn, 0);
  std::string path = Listener::readPath(conn);
  print::PrintIniFile job(path.c_str());
  EXPECT_EQ(job.deviceName.value_or("-"), "Backend_Test");
  ASSERT_EQ(job.getFiles().size(), 1u);
  EXPECT_EQ(plat::FileTestDir::read(job.getFiles()[0]), data);
  close(conn);
}

}  // namespace
}  // namespace backend
