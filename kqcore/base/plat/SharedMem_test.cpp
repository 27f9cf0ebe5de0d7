/*
 * Exercises SharedMem through real kernel objects and real processes: segments are created, their
 * handles are passed to receive() in the same process or a forked child, and bytes are checked on
 * both sides. The fixture redirects the per-user directory through a process-wide hook, so lock
 * files and markers land in a test directory that forked children inherit. Creator stands for a
 * process that is killed without running destructors, which gives the cleaning passes something to
 * remove. The trust tests run one set of checks over three kinds of memory by hiding the
 * differences behind Segment.
 */
#include "kqcore/base/plat/SharedMem.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace plat {
namespace {

// Global because the hook is a plain function pointer and cannot capture the fixture. A forked
// child gets its own copy with the same value.
std::string gTmpDir;

void testTmpDir(DString& out, const char*) {
  out.clear();
  out.append(gTmpDir.c_str());
}

// Every test gets its own per-user directory, and all children it forks
// share it.
class SharedMemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // The path is set before the hook is installed, so the hook cannot hand out the directory of
    // an earlier test.
    gTmpDir = dir_.path();
    SharedMem::setUserTmpDirHook(testTmpDir);
  }
  // The hook is process-wide, so it is reset here to keep it from reaching tests outside this
  // fixture.
  void TearDown() override { SharedMem::setUserTmpDirHook(nullptr); }

  std::string posixDir() const { return dir_.path() + "/shm/Posix"; }
  std::string sysvDir() const { return dir_.path() + "/shm/SysV"; }

  FileTestDir dir_;
};

// Runs fn in a forked child; answers its exit status (by pid).
template <class Fn>
int inChild(Fn fn) {
  pid_t pid = fork();
  // _exit skips static destructors and exit handlers, and the stack of the test body is not
  // unwound. The child's copies of the parent's SharedMem objects are therefore not destroyed, and
  // cannot unlink segments the parent still uses.
  if (pid == 0) _exit(fn());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // Answers below 100 are fn's own result, while a death by signal is shifted: SIGSEGV (11) gives
  // 111. -1 means that fork or waitpid failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A child that creates a segment, reports its name (or id) and waits to be
// killed.
struct Creator {
  pid_t pid = -1;
  std::string name;

  template <class Make>
  explicit Creator(Make make) {
    int fds[2];
    // pid stays -1 and name stays empty, which the tests catch by asserting that the name is not
    // empty.
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // make() runs in the child, so the child is the creating process and holds whatever lock or
      // attachment comes with the segment.
      std::string n = make();
      (void)!write(fds[1], n.c_str(), n.size() + 1);
      for (;;) pause();
    }
    // With the parent's write end closed, a child that dies before reporting gives end of file.
    // Otherwise the read below would block for good.
    close(fds[1]);
    char buf[256] = {};
    size_t got = 0;
    // Reads up to the terminating zero, not to end of file: the living child keeps its write end
    // open, so end of file would not come. Stopping at 255 bytes leaves the last zero of buf in
    // place.
    while (got < sizeof buf - 1) {
      ssize_t n = read(fds[0], buf + got, 1);
      if (n <= 0 || buf[got] == '\0') break;
      got++;
    }
    close(fds[0]);
    name = buf;
  }
  void kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      // Reaping matters to the cleaning tests: a killed but unreaped child still has a process id
      // and could pass for a running creator. After this its descriptors and attachments are gone
      // too. pid = -1 then turns the destructor's call into a no-op.
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Creator() { kill(); }
};

bool shmExists(const std::string& name) {
  // Without O_CREAT, so that probing does not create the name.
  int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool segmentExists(int id) {
  struct shmid_ds ds;
  return shmctl(id, IPC_STAT, &ds) == 0;
}

TEST_F(SharedMemTest, ForkedChildMapsAPosixHandle) {
  auto mem = SharedMem::createPosix(8192);
  SharedMemHandle h = mem->getHandle();
  EXPECT_EQ(h.type, SharedMemHandle::kPosix);
  EXPECT_EQ(h.size, 8192u);
  EXPECT_EQ(h.name.c_str()[0], '/');
  // The name starts with a slash, so it is appended to the directory without a separator.
  EXPECT_TRUE(fileExists((posixDir() + h.name.c_str()).c_str())) << "lock file";
  mem->data()[4000] = 0x5a;
  // The child inherits the parent's mapping through fork, so reading the bytes alone would prove
  // little; the differing address shows that receive() made a second mapping. Exit codes: 1
  // exception, 2 wrong byte, 3 inherited mapping.
  int rc = inChild([&] {
    try {
      auto other = SharedMem::receive(h);
      if (other->data() == mem->data()) return 3;  // must be a mapping of its own
      if (other->data()[4000] != 0x5a) return 2;
      other->data()[4001] = 0xa5;
      return 0;
    } catch (Exception&) {
      return 1;
    }
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(mem->data()[4001], 0xa5);
  std::string name = h.name.c_str();
  mem.reset();
  EXPECT_FALSE(shmExists(name)) << "the creator unlinks its segment";
  EXPECT_FALSE(fileExists((posixDir() + name).c_str())) << "and drops the lock file";
}

TEST_F(SharedMemTest, ReceiverRefusesAShortSegment) {
  auto mem = SharedMem::createPosix(4096);
  SharedMemHandle h = mem->getHandle();
  // Claims 1048576 bytes of a 4096-byte segment. Touching pages past the end of such a mapping
  // would raise SIGBUS, so the size has to be checked before mapping.
  h.size = 1 << 20;
  try {
    SharedMem::receive(h);
    FAIL() << "mapped a segment beyond its end";
  } catch (Exception& e) {
    EXPECT_STREQ(e.str(), "invalid shared memory size");
  }
  // A valid name is a slash followed by one component. These are empty, lack the slash, have two
  // components, or have nothing after the slash.
  for (const char* bad : {"", "noslash", "/a/b", "/"}) {
    h.name = String(bad);
    EXPECT_THROW(SharedMem::receive(h), Exception) << bad;
  }
}

TEST_F(SharedMemTest, HandlesOfUnknownKindAreRefused) {
  SharedMemHandle h;
  // One past kSysV (1), the first value that names no kind.
  h.type = 2;
  try {
    SharedMem::receive(h);
    FAIL();
  } catch (Exception& e) {
    EXPECT_STREQ(e.str(), "Unsupported memory type received");
  }
  h.type = SharedMemHandle::kSysV;
  // The same bits as the int -1, which is how the message prints it.
  h.segmentId = 0xffffffff;
  try {
    SharedMem::receive(h);
    FAIL();
  } catch (Exception& e) {
    EXPECT_STREQ(e.str(), "Bad SharedMemSysV id -1");
  }
}

// A file region maps from the page boundary below the offset.
TEST_F(SharedMemTest, FileRegionAtAnUnalignedOffset) {
  std::string content(3 * 4096, '\0');
  // Neighbouring bytes differ by 7, so a region starting one byte off shows: content[4096] is 0,
  // content[4097] is 7.
  for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 7);
  std::string path = dir_.write("frame", content);
  // mmap takes only page-aligned offsets. With 4096-byte pages the mapping starts at 4096 and
  // data() points one byte into it, covering file bytes 4097 to 4196.
  SharedMemPosix region(path.c_str(), 4097, 100);
  EXPECT_EQ(region.data()[0], uint8_t(content[4097]));
  EXPECT_EQ(region.data()[99], uint8_t(content[4196]));
  region.data()[0] = 1;
  EXPECT_EQ(FileTestDir::read(path)[4097], 1);
  // 4097 + 12288 = 16385, beyond the 12288 bytes of the file.
  EXPECT_THROW(SharedMemPosix(path.c_str(), 4097, 3 * 4096), Exception) << "past the end";
}

TEST_F(SharedMemTest, FileHandlesOnlyFromTheAgentsDirectory) {
  std::string agentDir = dir_ / "agent";
  ASSERT_EQ(mkdir(agentDir.c_str(), 0700), 0);
  std::string frame = agentDir + "/frame";
  std::string outside = dir_.write("outside", std::string(8192, 'o'));
  {
    FILE* f = fopen(frame.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(std::string(8192, 'x').data(), 1, 8192, f);
    fclose(f);
  }
  // The link's target is a regular file of 8192 bytes, large enough for the region asked for, so
  // its size gives no reason to refuse it.
  ASSERT_EQ(symlink(outside.c_str(), (agentDir + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((agentDir + "/sub").c_str(), 0700), 0);

  SharedMemReceiveOptions trusted;
  trusted.fileDir = agentDir.c_str();
  SharedMemHandle h;
  h.isFile = true;
  h.size = 4096;
  // 4096 + 4096 = 8192 ends exactly at the end of the file, the largest region that fits. The
  // later case of size 8192 at this offset would end at 12288.
  h.offset = 4096;
  h.name = String(frame.c_str());
  auto mem = SharedMem::receive(h, trusted);
  EXPECT_EQ(mem->data()[0], 'x');

  struct Case {
    std::string path;
    uint32_t size;
    SharedMemReceiveOptions options;
  } cases[] = {
      {frame, 4096, {}},                                // no trusted directory
      {outside, 4096, trusted},                         // outside it
      {agentDir + "/../outside", 4096, trusted},        // climbing out
      {agentDir + "/link", 4096, trusted},              // a link inside it
      {agentDir + "/sub/../frame", 4096, trusted},      // not directly inside
      {agentDir + "/sub", 4096, trusted},               // not a regular file
      {frame, 8192, trusted},                           // past the end
      {frame, 4096, {agentDir.c_str(), getuid() + 1}},  // another owner
  };
  for (const Case& c : cases) {
    h.name = String(c.path.c_str());
    h.size = c.size;
    EXPECT_THROW(SharedMem::receive(h, c.options), Exception) << c.path;
  }
  // A directory others may write to is no private directory.
  ASSERT_EQ(chmod(agentDir.c_str(), 0777), 0);
  // The same name and size that were accepted at the start; only the directory's mode has changed.
  h.name = String(frame.c_str());
  h.size = 4096;
  EXPECT_THROW(SharedMem::receive(h, trusted), Exception);
  chmod(agentDir.c_str(), 0700);
}

// Each kind of handle: a segment is mapped only when it is the expected
// owner's alone, and read-only when the receiver asks so.
class SharedMemTrustTest : public SharedMemTest {
 protected:
  // One piece of memory with what a receiver needs to map it. mem keeps it alive for as long as
  // the Segment exists, and chmod changes the mode of the underlying object, whatever its kind.
  struct Segment {
    std::unique_ptr<SharedMem> mem;
    SharedMemHandle handle;
    SharedMemReceiveOptions options;
    std::function<void(mode_t)> chmod;
  };

  // kind 0: POSIX shared memory, 1: System V, 2: a file in the agent's directory.
  Segment make(int kind) {
    Segment s;
    if (kind == 0) {
      s.mem = SharedMem::createPosix(4096);
      std::string name = s.mem->getHandle().name.c_str();
      s.chmod = [name](mode_t m) {
        // Opening for writing needs a mode that still lets the owner read and write, so for an
        // ordinary user a change to 0400 has to be the last one.
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        EXPECT_EQ(fchmod(fd, m), 0);
        close(fd);
      };
    } else if (kind == 1) {
      s.mem = std::make_unique<SharedMemSysV>(4096);
      int id = static_cast<SharedMemSysV&>(*s.mem).id();
      s.chmod = [id](mode_t m) {
        // IPC_SET writes owner, group and mode together, so the current values are read first and
        // only the mode is replaced.
        struct shmid_ds ds;
        EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        ds.shm_perm.mode = m;
        EXPECT_EQ(shmctl(id, IPC_SET, &ds), 0);
      };
    } else {
      agentDir_ = dir_ / "agent";
      mkdir(agentDir_.c_str(), 0700);
      std::string path = dir_.write("agent/frame", std::string(4096, '\0'));
      // Sets the mode explicitly, so the result does not depend on the umask.
      chmod(path.c_str(), 0600);
      s.mem = std::make_unique<SharedMemPosix>(path.c_str(), 0, 4096);
      // fileDir is a bare pointer, so the string is a fixture member that outlives make().
      s.options.fileDir = agentDir_.c_str();
      s.chmod = [path](mode_t m) { EXPECT_EQ(::chmod(path.c_str(), m), 0); };
    }
    s.handle = s.mem->getHandle();
    s.mem->data()[10] = 0x3c;
    return s;
  }

  std::string agentDir_;
};

// A write into memory the process may not write fails with EFAULT instead
// of faulting.
bool writable(const uint8_t* p) {
  int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  // A successful probe overwrites the byte at p with zero, so contents have to be checked before
  // it.
  bool ok = read(fd, const_cast<uint8_t*>(p), 1) == 1;
  close(fd);
  return ok;
}

TEST_F(SharedMemTrustTest, OnlyTheOwnersOwnMemoryIsMapped) {
  for (int kind = 0; kind < 3; kind++) {
    SCOPED_TRACE(kind);
    Segment s = make(kind);
    auto mem = SharedMem::receive(s.handle, s.options);
    EXPECT_EQ(mem->data()[10], 0x3c);
    EXPECT_FALSE(mem->readOnly());
    mem.reset();

    SharedMemReceiveOptions stranger = s.options;
    stranger.owner = getuid() + 1;
    EXPECT_THROW(SharedMem::receive(s.handle, stranger), Exception) << "another owner";
    // Group write alone, other write alone, then both: either bit is enough for a refusal.
    for (mode_t mode : {mode_t(0620), mode_t(0602), mode_t(0666)}) {
      s.chmod(mode);
      try {
        SharedMem::receive(s.handle, s.options);
        ADD_FAILURE() << "mapped memory of mode " << std::oct << mode;
      } catch (Exception& e) {
        EXPECT_TRUE(strEndsWith(e.str(), "refused: writable by others")) << e.str();
      }
    }
    s.chmod(0640);  // others may read: the agent's choice
    EXPECT_NO_THROW(SharedMem::receive(s.handle, s.options));
  }
}

TEST_F(SharedMemTrustTest, ReadOnlyReceiversCannotWrite) {
  for (int kind = 0; kind < 3; kind++) {
    SCOPED_TRACE(kind);
    Segment s = make(kind);
    s.chmod(0400);  // write permission is not even needed
    s.options.readOnly = true;
    auto mem = SharedMem::receive(s.handle, s.options);
    EXPECT_TRUE(mem->readOnly());
    EXPECT_EQ(mem->data()[10], 0x3c);
    EXPECT_FALSE(writable(mem->data() + 10));
    // Permissions are checked when memory is opened or attached, so the creator's earlier mapping
    // stays writable after the change to 0400.
    s.mem->data()[10] = 0x3d;
    EXPECT_EQ(mem->data()[10], 0x3d) << "the same memory";

    s.options.readOnly = false;
    EXPECT_TRUE(writable(SharedMem::receive(s.handle, s.options)->data() + 10));
  }
}

// The creator of a System V segment may change its permissions whoever owns
// it: only the owner's or root's segments are trusted.
TEST_F(SharedMemTrustTest, SysVSegmentMadeByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Made by nobody, handed to root, private: it looks trustworthy.
    int id = -1;
    // Done in a child because giving up all three user ids cannot be undone. The kernel records
    // 65534 as both owner and creator of the segment.
    if (setresuid(65534, 65534, 65534) == 0) id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    struct shmid_ds ds;
    if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0) {
      // IPC_SET can change the owner but not the recorded creator. Owner 0 and mode 0600 now
      // satisfy the other checks, leaving the creator as the one sign of the segment's origin.
      ds.shm_perm.uid = 0;
      if (shmctl(id, IPC_SET, &ds) != 0) id = -1;
    }
    (void)!write(fds[1], &id, sizeof id);
    _exit(0);
  }
  close(fds[1]);
  int id = -1;
  ASSERT_EQ(read(fds[0], &id, sizeof id), ssize_t(sizeof id));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  ASSERT_GE(id, 0);
  SharedMemHandle h;
  h.type = SharedMemHandle::kSysV;
  h.size = 4096;
  h.segmentId = uint32_t(id);
  try {
    SharedMem::receive(h);
    ADD_FAILURE() << "attached";
  } catch (Exception& e) {
    EXPECT_TRUE(strEndsWith(e.str(), "refused: created by another user")) << e.str();
  }
  // The segment was made with plain shmget and has no marker, so no cleaning pass would find it.
  shmctl(id, IPC_RMID, nullptr);
}

TEST_F(SharedMemTest, KilledCreatorsSegmentIsCleanedByTheNextCreator) {
  // Never destroyed: the children are killed.
  auto make = [] { return std::string((new SharedMemPosix(4096))->name()); };
  Creator dead(make);
  Creator alive(make);
  ASSERT_FALSE(dead.name.empty());
  ASSERT_FALSE(alive.name.empty());
  // Killed only after both creators have reported; otherwise the creation in the second one could
  // already have cleaned up the first one's segment.
  dead.kill();
  ASSERT_TRUE(shmExists(dead.name)) << "a killed creator leaves its segment";
  ASSERT_TRUE(fileExists((posixDir() + dead.name).c_str()));

  EXPECT_EQ(inChild([] {
              SharedMemPosix fresh(4096);
              return 0;
            }),
            0);
  EXPECT_FALSE(shmExists(dead.name));
  EXPECT_FALSE(fileExists((posixDir() + dead.name).c_str()));
  EXPECT_TRUE(shmExists(alive.name)) << "a running creator's segment stays";
  EXPECT_TRUE(fileExists((posixDir() + alive.name).c_str()));
  alive.kill();
  // No new segment is created here, so the pass is called directly. The lock went away with the
  // killed process.
  SharedMemPosix::cleanStaleSegments();
  EXPECT_FALSE(shmExists(alive.name));
}

TEST_F(SharedMemTest, SysVSegments) {
  SharedMemSysV mem(10000);
  SharedMemHandle h = mem.getHandle();
  EXPECT_EQ(h.type, SharedMemHandle::kSysV);
  EXPECT_TRUE(fileExists((sysvDir() + "/" + std::to_string(mem.id())).c_str()));
  mem.data()[9999] = 42;
  EXPECT_EQ(inChild([&] {
              try {
                auto other = SharedMem::receive(h);
                return other->data()[9999] == 42 ? 0 : 2;
              } catch (Exception&) {
                return 1;
              }
            }),
            0);
  // More than the 10000 bytes requested, and also more than the 12288 they round up to with
  // 4096-byte pages.
  h.size = 20000;
  try {
    SharedMem::receive(h);
    FAIL();
  } catch (Exception& e) {
    EXPECT_STREQ(e.str(), "invalid shared memory size");
  }
}

// Clean-up removes only segments of this user nobody uses whose creator is
// gone; ids get reused, so a marker may name someone else's live segment.
TEST_F(SharedMemTest, SysVCleanUpSparesSegmentsWhoseCreatorRuns) {
  Creator dead([] {
    return std::to_string((new SharedMemSysV(4096))->id());  // the child is killed
  });
  ASSERT_FALSE(dead.name.empty());
  dead.kill();
  int deadId = std::stoi(dead.name);
  ASSERT_TRUE(segmentExists(deadId));

  // Unattached, but made by this (running) process, with a marker naming it.
  int mine = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(mine, 0);
  std::string mineMarker = sysvDir() + "/" + std::to_string(mine);
  // An empty file is all a marker is. Its directory already exists because the killed child
  // created a segment before this point.
  close(open(mineMarker.c_str(), O_CREAT | O_WRONLY, 0600));

  // Both segments have a marker, belong to this user and are unattached. They differ in whether
  // the creator still runs, and that has to decide which one the pass removes.
  EXPECT_EQ(inChild([] {
              SharedMemSysV fresh(4096);
              return 0;
            }),
            0);
  EXPECT_FALSE(segmentExists(deadId));
  EXPECT_FALSE(fileExists((sysvDir() + "/" + dead.name).c_str()));
  EXPECT_TRUE(segmentExists(mine)) << "its creator is still running";
  EXPECT_TRUE(fileExists(mineMarker.c_str()));
  shmctl(mine, IPC_RMID, nullptr);
}

TEST_F(SharedMemTest, SequenceNumbersGrow) {
  SharedMemPosix a(4096), b(4096);
  // The counter is shared by the whole process, so the first value depends on what ran before.
  // Only the step between two consecutive objects is fixed.
  EXPECT_GE(a.sequence(), 1u);
  EXPECT_EQ(b.sequence(), a.sequence() + 1);
  EXPECT_STRNE(a.name(), b.name());
}

}  // namespace
}  // namespace plat
