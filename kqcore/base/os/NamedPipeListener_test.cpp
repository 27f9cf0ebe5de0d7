/*
 * Exercises Unix-domain socket listeners, and the paths, names and credentials around them,
 * against the real file system: tests bind sockets, connect clients and inspect the files with
 * lstat. The listener tests share a fixture holding a temporary directory and a select manager,
 * and pump that manager through runUntil until the condition they wait for holds. Path and uid
 * rules are checked from small tables. The tests on directories in /tmp change owners, so they run
 * only as root and record what they make for removal in TearDown.
 */
#include "kqcore/base/os/NamedPipeListener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/os/SocketUtil.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/os/TmpDir.h"
#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/ProcessIdentity.h"
#include "kqcore/base/plat/Time.h"

namespace os {
namespace {

// A socket file at `path` with nobody listening: bound, then closed.
void leaveDeadSocket(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  // The struct is zero-filled and the copy stops one byte short of the array, so sun_path stays
  // null-terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  // close does not unlink the file that bind created, so the name stays behind with no listener.
  close(s);
}

bool pipeListenerExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing whatever it points to.
  return lstat(path.c_str(), &st) == 0;
}

time_t mtimeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mtime : time_t(-1);
}

mode_t pipeListenerModeOf(const std::string& path) {
  struct stat st;
  // The mask keeps the sticky and set-id bits along with the permissions and drops the file type.
  // A failed lstat gives mode_t(-1), which no masked mode can equal.
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

NamedPipeListener::Params streamParams(const std::string& path) {
  NamedPipeListener::Params p;
  p.path = plat::String(path.c_str());
  p.makeDir = true;
  p.ownerOnly = true;
  return p;
}

// Holds accepted transports so that a test can count and examine them; the destructor shuts down
// each one in the list.
struct Collect : io::IoAcceptor {
  void ioAccept(io::Io* io) override { got.push_back(io); }
  ~Collect() override {
    for (io::Io* io : got) io->shutdown(false, false);
  }
  std::vector<io::Io*> got;
};

// Tests the condition before each round of events, so one that already holds returns true without
// processing anything. The deadline of 20000 ms is looked at between rounds, on the monotonic
// clock, so a change of the system time does not matter.
bool runUntil(io::FdSelectManager& mgr, const std::function<bool()>& done) {
  plat::Time end = plat::getMonoTime() + 20000 * plat::kTimeUnitsPerMs;
  while (!done()) {
    if (plat::getMonoTime() > end) return false;
    mgr.processEvents(50);
  }
  return true;
}

class NamedPipeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  std::string at(const std::string& name) { return dir / name; }

  // Members are destroyed in reverse order, so the directory outlives the select manager.
  plat::FileTestDir dir;
  io::FdSelectManager mgr{0};
};

TEST_F(NamedPipeListenerTest, LiveListenerRefusesASecondButAStaleFileIsReplaced) {
  std::string path = at("app.ctl");
  {
    // The block ends this listener before the second half of the test, which needs the name free
    // for a plain bind.
    NamedPipeListener first(streamParams(path));
    EXPECT_TRUE(isNamedPipeLive(path.c_str(), false));
    try {
      NamedPipeListener second(streamParams(path));
      FAIL() << "bound twice";
    } catch (plat::SystemException& e) {
      EXPECT_EQ(e.getErrno(), EADDRINUSE);
      EXPECT_NE(std::string(e.str()).find("name already bound"), std::string::npos);
    }
  }
  EXPECT_FALSE(pipeListenerExists(path)) << "the destructor removes the file";
  EXPECT_FALSE(isNamedPipeLive(path.c_str(), false));

  leaveDeadSocket(path);
  EXPECT_FALSE(isNamedPipeLive(path.c_str(), false));
  NamedPipeListener again(streamParams(path));
  EXPECT_TRUE(isNamedPipeLive(path.c_str(), false));
}

TEST_F(NamedPipeListenerTest, PathLengthLimit) {
  std::string base = at("");
  // Both paddings below subtract base.size() from 107 or 108 in unsigned arithmetic, so the base
  // has to be shorter than that.
  ASSERT_LT(base.size(), 100u);
  // sun_path has 108 bytes on Linux, so 107 characters are the most that fit with the terminating
  // null. A base of 30 bytes takes 77 letters to reach 107 and 78 to reach 108.
  std::string ok = base + std::string(107 - base.size(), 'a');
  std::string tooLong = base + std::string(108 - base.size(), 'b');
  NamedPipeListener::Params p = streamParams(ok);
  p.makeDir = false;
  { NamedPipeListener l(p); }
  p.path = plat::String(tooLong.c_str());
  try {
    NamedPipeListener l(p);
    FAIL() << "bound a 108-byte path";
  } catch (plat::SystemException& e) {
    EXPECT_EQ(e.getErrno(), ENAMETOOLONG);
  }
}

TEST_F(NamedPipeListenerTest, SocketModeWhateverTheUmask) {
  // With nothing masked off, bind alone would leave the widest mode, so the modes expected below
  // have to be set by the listener.
  mode_t old = umask(0);
  for (bool ownerOnly : {true, false}) {
    std::string path = at(ownerOnly ? "app.private" : "app.public");
    NamedPipeListener::Params p = streamParams(path);
    p.ownerOnly = ownerOnly;
    NamedPipeListener l(p);
    // The sticky bit is expected in both cases: 01600 for the owner alone, 01666 for everybody.
    EXPECT_EQ(pipeListenerModeOf(path), mode_t((ownerOnly ? 0600 : 0666) | S_ISVTX)) << path;
  }
  // The umask belongs to the whole process, so it is put back for the tests that follow.
  umask(old);
}

TEST_F(NamedPipeListenerTest, AcceptedTransportsAndTheirNames) {
  std::string path = at("app.names");
  NamedPipeListener l(streamParams(path));
  Collect acceptor;
  l.setAcceptor(&acceptor);
  UnixIo* client = new UnixIo(path.c_str(), -1, false);
  // The server end reaches the acceptor while events are processed, so got is still empty until
  // the manager has run.
  ASSERT_TRUE(runUntil(mgr, [&] { return acceptor.got.size() == 1; }));
  io::Io* server = acceptor.got[0];
  std::string uid = std::to_string(geteuid());
  // One process holds both ends, so both names carry the same uid; only the client or server part
  // differs.
  EXPECT_EQ(std::string(client->displayName()), "<unix-client-" + path + "-uid-" + uid + ">");
  EXPECT_EQ(std::string(server->displayName()), "<unix-server-" + path + "-uid-" + uid + ">");
  EXPECT_TRUE(client->hasFlag("secureTransport"));
  EXPECT_TRUE(server->hasFlag("secureTransport"));
  EXPECT_TRUE(server->hasFlag("incoming"));
  EXPECT_EQ(std::string(client->peerEndpoint()), "[unix:" + path + "]");
  // The client never bound a name of its own, so the accepted end has no path to report.
  EXPECT_STREQ(server->peerEndpoint(), "");
  EXPECT_EQ(getPeerEuid(client), geteuid());
  EXPECT_NO_THROW(namedPipeCredCheck(client, geteuid()));
  try {
    // The peer is this very process, so a uid one higher is certain to mismatch.
    namedPipeCredCheck(client, geteuid() + 1);
    FAIL() << "no mismatch";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "namedPipeCredCheck: uid mismatch");
  }
  client->shutdown(false, false);
}

TEST_F(NamedPipeListenerTest, PeerEndpointEscapesEachComponent) {
  ASSERT_EQ(mkdir(at("a b").c_str(), 0700), 0);
  std::string path = at("a b/x%y");
  NamedPipeListener l(streamParams(path));
  UnixIo client(path.c_str(), -1, false);
  // Slashes separate the components and stay, and so does the space; the percent sign becomes %25,
  // which turns x%y into x%25y.
  EXPECT_EQ(std::string(client.peerEndpoint()), "[unix:" + dir.path() + "/a b/x%25y]");
}

TEST_F(NamedPipeListenerTest, SocketPairEndIsAnonymous) {
  int fds[2];
  createSocketPair(fds);
  // With a null path and a ready descriptor there is no name to show, hence "anon" in the display
  // name.
  UnixIo io(nullptr, fds[0], false);
  EXPECT_EQ(std::string(io.displayName()),
            "<unix-server-anon-uid-" + std::to_string(geteuid()) + ">");
  EXPECT_STREQ(io.peerEndpoint(), "");
  // fds[0] was handed to io; the other end is still the test's to close.
  close(fds[1]);
}

TEST_F(NamedPipeListenerTest, RefreshRecreatesARemovedSocketForTheSameAcceptor) {
  // The parameter is set before the listener is built and taken back at the end with the same
  // second argument, 10, so that other tests do not see it.
  unixSocketRefreshIntervalParam().setParam(1, 10);
  std::string path = at("app.refresh");
  NamedPipeListener l(streamParams(path));
  Collect acceptor;
  l.setAcceptor(&acceptor);
  // Unlinking removes only the name: the listening socket stays open, but new clients can no
  // longer find it by path.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(runUntil(mgr, [&] { return pipeListenerExists(path); }));
  // A connection through the remade file that arrives at the acceptor set earlier shows that the
  // listener kept it.
  UnixIo* client = new UnixIo(path.c_str(), -1, false);
  EXPECT_TRUE(runUntil(mgr, [&] { return acceptor.got.size() == 1; }));
  client->shutdown(false, false);
  unixSocketRefreshIntervalParam().unsetParam(10, false);
}

TEST_F(NamedPipeListenerTest, IoFromFdByKind) {
  int fds[2];
  createSocketPair(fds);
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // inheritable
  LaunchIoPtr unixIo = ioFromFd(fds[0]);
  LaunchIoPtr pipeIo = ioFromFd(p[0]);
  // The kind of descriptor decides the transport: a socket becomes a UnixIo and counts as secure,
  // a pipe becomes something else and does not.
  EXPECT_NE(dynamic_cast<UnixIo*>(unixIo.get()), nullptr);
  EXPECT_TRUE(unixIo->hasFlag("secureTransport"));
  EXPECT_EQ(dynamic_cast<UnixIo*>(pipeIo.get()), nullptr);
  EXPECT_FALSE(pipeIo->hasFlag("secureTransport"));
  // pipe sets no close-on-exec flag, so finding it here shows that ioFromFd added it.
  EXPECT_TRUE(fcntl(p[0], F_GETFD) & FD_CLOEXEC);
  close(fds[1]);
  close(p[1]);
}

TEST(NamedPipeNamesTest, PathsNamesAndUids) {
  plat::DString userDir;
  getUserTmpDir(userDir);
  std::string d = userDir.c_str();
  // The suffix depends on both numbers. Pid 0 with a sequence of 0 or less adds nothing, while pid
  // 0 with sequence 1 adds ".0.1". A negative sequence is left out, so 1234 and -1 give ".1234",
  // and a negative pid stands for the calling process.
  struct PathCase {
    long long pid;
    int seq;
    std::string tail;
  } paths[] = {
      {0, -1, "/app.ctl"},         {0, 0, "/app.ctl"},
      {0, 1, "/app.ctl.0.1"},      {1234, 2, "/app.ctl.1234.2"},
      {1234, -1, "/app.ctl.1234"}, {-1, -1, "/app.ctl." + std::to_string(getpid())},
  };
  for (const PathCase& c : paths)
    EXPECT_EQ(std::string(makeNamedPipePath("ctl", nullptr, "app", c.pid, c.seq).c_str()),
              d + c.tail)
        << c.pid << " " << c.seq;

  // A null name or app leaves that part unchecked, so plain "app" matches when no name is asked
  // for and fails when "ctl" is. Parts must agree whole: "app.ctlx" and "apps.ctl" fail over one
  // extra letter, while the numbers in "app.ctl.12.3" are accepted.
  struct Match {
    const char* file;
    const char* name;
    const char* app;
    bool want;
  } matches[] = {
      {"app.ctl.12.3", "ctl", "app", true}, {"app.ctl", nullptr, "app", true},
      {"app.ctl", "ctl", nullptr, true},    {"app.ctlx", "ctl", "app", false},
      {"apps.ctl", "ctl", "app", false},    {"app", "ctl", "app", false},
      {"app", nullptr, "app", true},
  };
  for (const Match& m : matches)
    EXPECT_EQ(matchNamedPipeName(m.file, m.name, m.app), m.want) << m.file;

  plat::String comp = plat::ProcessIdentity::pathComp();
  // The part after the prefix is returned as the user; a directory name with a different component
  // gives a null string.
  std::string prefix = "." + std::string(comp.c_str()) + "-";
  EXPECT_STREQ(userFromTmpDirName((prefix + "1000").c_str()).c_str(), "1000");
  EXPECT_TRUE(userFromTmpDirName(".other-1000").isNull());

  EXPECT_EQ(parseUid(nullptr), geteuid());
  EXPECT_EQ(parseUid("1000"), uid_t(1000));
  // 4294967295 is 2^32 - 1, the same 32-bit value as uid_t(-1), so this text and "-1" give equal
  // results.
  EXPECT_EQ(parseUid("4294967295"), uid_t(-1));
  EXPECT_EQ(parseUid("-1"), uid_t(-1));
  // An empty text is an error, unlike null, which means the caller's own uid. The last entry is
  // all digits but exceeds 2^32 - 1.
  for (const char* bad : {"", "12x", "x", "-", "99999999999"})
    EXPECT_THROW(parseUid(bad), plat::Exception) << bad;
}

// Directories under /tmp named for uids that no account has, made and
// removed by the test, as root.
class StaleCleanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run; TearDown still is, and finds
    // both lists empty.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    comp = plat::ProcessIdentity::pathComp().c_str();
  }
  void TearDown() override {
    for (const std::string& p : made) plat::rmDirNoThrow(p.c_str(), true);
    // Links are unlinked, which leaves the directories they point to alone.
    for (const std::string& p : links) unlink(p.c_str());
  }
  // "/tmp/.<comp>-<uid>" with that owner and mode.
  std::string userDir(uid_t nameUid, uid_t owner, mode_t mode) {
    std::string p = "/tmp/." + comp + "-" + std::to_string(nameUid);
    // Clears what an interrupted run may have left, since mkdir would fail on an existing
    // directory.
    plat::rmDirNoThrow(p.c_str(), true);
    EXPECT_EQ(mkdir(p.c_str(), 0700), 0) << p;
    EXPECT_EQ(chown(p.c_str(), owner, 0), 0);
    // The umask cuts the mode given to mkdir but not the one given to chmod, so the directory ends
    // with exactly this mode.
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    made.push_back(p);
    return p;
  }
  std::string comp;
  std::vector<std::string> made, links;
};

TEST_F(StaleCleanTest, RootEntersOnlyOwnersPrivateDirsAndRemovesOnlyDeadSockets) {
  const uid_t kUid = 4000001;
  std::string good = userDir(kUid, kUid, 0700);
  std::string wrongOwner = userDir(kUid + 1, kUid, 0700);
  std::string open = userDir(kUid + 2, kUid + 2, 0755);
  // The link made below is named for kUid + 3, the owner of this directory. Seen through the link,
  // owner and mode would both be right, so only its being a link can rule it out. Under its own
  // name, kUid + 4, the directory has the wrong owner.
  std::string target = userDir(kUid + 4, kUid + 3, 0700);
  std::string link = "/tmp/." + comp + "-" + std::to_string(kUid + 3);
  unlink(link.c_str());
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  links.push_back(link);

  std::vector<std::string> untouched;
  for (const std::string& d : {wrongOwner, open, target}) {
    // The sockets are dead and their names fit the cleanup, so only the directory they are in can
    // save them.
    leaveDeadSocket(d + "/app.stalecheck");
    untouched.push_back(d + "/app.stalecheck");
  }
  // Of the entries in the good directory only this one meets every condition for removal. The
  // others miss one each: app.other has another name, .2 is a plain file, .3 is a symbolic link
  // and .4 has a listener.
  std::string dead = good + "/app.stalecheck.1";
  leaveDeadSocket(dead);
  std::string otherName = good + "/app.other";
  leaveDeadSocket(otherName);
  std::string file = good + "/app.stalecheck.2";
  plat::FileTestDir scratch;
  {
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  std::string symlinked = good + "/app.stalecheck.3";
  ASSERT_EQ(symlink(scratch.path().c_str(), symlinked.c_str()), 0);
  std::string livePath = good + "/app.stalecheck.4";
  NamedPipeListener::Params p = streamParams(livePath);
  p.makeDir = false;
  NamedPipeListener live(p);

  cleanStaleNamedPipes("stalecheck", "app");

  EXPECT_FALSE(pipeListenerExists(dead));
  EXPECT_TRUE(pipeListenerExists(otherName));
  EXPECT_TRUE(pipeListenerExists(file));
  EXPECT_TRUE(pipeListenerExists(symlinked));
  EXPECT_TRUE(pipeListenerExists(livePath));
  // The file alone would not prove much; the listener behind it must still answer.
  EXPECT_TRUE(isNamedPipeLive(livePath.c_str(), false));
  for (const std::string& u : untouched) EXPECT_TRUE(pipeListenerExists(u)) << u;
}

TEST_F(StaleCleanTest, RootPreparesTheOwnersDirectoryOnlyWhenSafe) {
  const uid_t kOwner = 4000011;
  std::string fresh = "/tmp/." + comp + "-" + std::to_string(kOwner);
  // The directory must be absent at the start, so that the owner and mode checked below are the
  // listener's doing.
  plat::rmDirNoThrow(fresh.c_str(), true);
  // Recorded before it exists, so TearDown removes it even if an assertion ends the test early.
  made.push_back(fresh);
  NamedPipeListener::Params p = streamParams(fresh + "/app.owned");
  p.ownerUid = kOwner;
  {
    NamedPipeListener l(p);
    struct stat st;
    ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0700));
    ASSERT_EQ(lstat(l.path(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }

  // Somebody else's directory, and a link in the directory's place, are
  // refused and left as they are.
  std::string foreign = userDir(kOwner + 1, kOwner + 2, 0700);
  p.path = plat::String((foreign + "/app.owned").c_str());
  p.ownerUid = kOwner + 1;
  EXPECT_THROW(NamedPipeListener l(p), plat::Exception);
  struct stat st;
  ASSERT_EQ(lstat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner + 2);

  plat::FileTestDir victim;
  std::string link = "/tmp/." + comp + "-" + std::to_string(kOwner + 3);
  unlink(link.c_str());
  ASSERT_EQ(symlink(victim.path().c_str(), link.c_str()), 0);
  links.push_back(link);
  p.path = plat::String((link + "/app.owned").c_str());
  p.ownerUid = kOwner + 3;
  EXPECT_THROW(NamedPipeListener l(p), plat::Exception);
  ASSERT_EQ(lstat(victim.path().c_str(), &st), 0);
  // Had the listener changed the owner through the link, kOwner + 3 would show up here instead of
  // root.
  EXPECT_EQ(st.st_uid, uid_t(0));
  EXPECT_FALSE(pipeListenerExists(victim / "app.owned"));
}

// Once root has handed the directory to its owner, the owner may move it
// away and leave a link to one of root's directories in its place: the
// refresh, the remaking and the removal of the socket must not reach
// through that link.
TEST_F(StaleCleanTest, RootNeverFollowsALinkTheOwnerPutsInTheDirectorysPlace) {
  const uid_t kOwner = 4000031;
  plat::FileTestDir scratch, rootsDir;
  ASSERT_TRUE(scratch.ok() && rootsDir.ok());
  std::string dir = scratch / "owned";
  // The file has the same name as the socket, so a touch or removal by path through the link would
  // land on it.
  std::string victim = rootsDir.write("app.owned", "root's");
  // Dates both files to 1000 seconds after the epoch, so a later touch shows as a different time.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, victim.c_str(), old, 0), 0);
  io::FdSelectManager mgr{0};
  unixSocketRefreshIntervalParam().setParam(1, 10);
  TestLogCapture::Route route("NamedPipeListener:oscap:100");
  {
    NamedPipeListener::Params p = streamParams(dir + "/app.owned");
    p.ownerUid = kOwner;
    NamedPipeListener l(p);
    // The socket moves along with its directory, while the path the listener was given now leads
    // through the link to the victim file.
    ASSERT_EQ(rename(dir.c_str(), (dir + ".moved").c_str()), 0);
    ASSERT_EQ(symlink(rootsDir.path().c_str(), dir.c_str()), 0);
    std::string moved = dir + ".moved/app.owned";
    ASSERT_EQ(utimensat(AT_FDCWD, moved.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    // The refresh touches the socket where it really is.
    ASSERT_TRUE(runUntil(mgr, [&] { return mtimeOf(moved) != 1000; }));
    EXPECT_EQ(mtimeOf(victim), 1000);
    // Gone: remaking it refuses the link in the directory's place.
    ASSERT_EQ(unlink(moved.c_str()), 0);
    // The failure happens during event processing, where the test cannot catch it, so it is looked
    // for in the captured log.
    ASSERT_TRUE(runUntil(
        mgr, [] { return TestLogCapture::instance().count("Failed to recreate socket") > 0; }));
    EXPECT_EQ(plat::FileTestDir::read(victim), "root's");
  }
  // Nor does the removal at the end.
  EXPECT_EQ(plat::FileTestDir::read(victim), "root's");
  EXPECT_EQ(mtimeOf(victim), 1000);
  // The name is a link by now, so unlink removes it and leaves root's directory alone.
  unlink(dir.c_str());
  unixSocketRefreshIntervalParam().unsetParam(10, false);
}

}  // namespace
}  // namespace os
