/*
 * Checks the descriptor helpers against the kernel's own view, through fcntl and fstat. Tests that
 * close descriptors wholesale run in a TestChild, because they would otherwise take away those the
 * test program itself uses. The other tests work in the test process and close what they open.
 */
#include "kqcore/base/os/FdUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kqcore/base/os/SocketUtil.h"
#include "kqcore/base/os/TestChild.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace os {
namespace {

// F_GETFD changes nothing and fails on a number that is not open.
bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) >= 0;
}

// Each child puts spare descriptors at fixed numbers, runs one operation and
// reports in its exit code which expectation failed (0 = all held).
int placeAt(int fd) {
  int null = open("/dev/null", O_RDWR);
  if (null < 0) return -1;
  // If open already returned `fd`, the close would lose the very descriptor wanted.
  if (null != fd) {
    dup2(null, fd);
    close(null);
  }
  return fd;
}

TEST(CloseFdsTest, FromClosesEverythingAboveAndKeepsBelow) {
  TestChild child([](TestChild&) {
    for (int fd : {40, 41, 200}) placeAt(fd);
    closeFdsFrom(41);
    if (!isOpen(0) || !isOpen(1) || !isOpen(2)) return 1;
    if (!isOpen(40)) return 2;
    if (isOpen(41) || isOpen(200)) return 3;
    closeFdsFrom(3);
    if (!isOpen(0) || !isOpen(1) || !isOpen(2)) return 4;
    if (isOpen(40)) return 5;
    closeFdsFrom(0);
    if (isOpen(0) || isOpen(1) || isOpen(2)) return 6;
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
}

TEST(CloseFdsTest, ExceptKeepsTheListedOnes) {
  TestChild child([](TestChild&) {
    for (int fd : {40, 41, 42, 43, 200, 201}) placeAt(fd);
    // 3 lies below the lowest number, so listing it must make no difference; 42 and 200 leave gaps
    // to close on both sides.
    closeFdsExcept(41, {3, 42, 200});
    if (!isOpen(40)) return 1;  // below the lowest
    if (isOpen(41) || isOpen(43) || isOpen(201)) return 2;
    if (!isOpen(42) || !isOpen(200)) return 3;
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
}

TEST(CloseFdsTest, EnsureStdFdsReopensMissingOnes) {
  TestChild child([](TestChild&) {
    struct stat null;
    if (stat("/dev/null", &null) != 0) return 1;
    close(0);
    close(2);
    ensureStdFds();
    for (int fd : {0, 2}) {
      // Equal st_rdev means the same device, so this proves that /dev/null was opened and not just
      // some file.
      struct stat st;
      if (fstat(fd, &st) != 0 || st.st_rdev != null.st_rdev) return 2;
      if (!getInheritable(fd)) return 3;
    }
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
}

TEST(SetBlockingTest, OnlyNonBlockChanges) {
  plat::FileTestDir dir;
  std::string p = dir.write("f", "x");
  int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  setBlocking(fd, false);
  int flags = fcntl(fd, F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_APPEND);
  setBlocking(fd, true);
  flags = fcntl(fd, F_GETFL);
  EXPECT_FALSE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_APPEND);
  close(fd);
  // The number is closed by now, so reading its flags fails.
  EXPECT_THROW(setBlocking(fd, true), plat::SystemException);
}

TEST(CloseOnExecTest, NewDescriptorsAreNotInherited) {
  int p[2], s[2];
  createPipe(p);
  createSocketPair(s);
  int sock = createSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  int copy = dupCloseOnExec(p[0]);
  int target = dupCloseOnExec(p[1]);
  // Made inheritable first, so that the check below proves the flag was set by tryDup2CloseOnExec
  // and not left over from dupCloseOnExec.
  setInheritable(target, true);
  ASSERT_TRUE(getInheritable(target));
  ASSERT_TRUE(tryDup2CloseOnExec(p[0], target));
  for (int fd : {p[0], p[1], s[0], s[1], sock, copy, target})
    EXPECT_FALSE(getInheritable(fd)) << fd;
  setInheritable(copy, true);
  EXPECT_TRUE(getInheritable(copy));

  errno = 0;
  // Plain dup2 would succeed here and leave the descriptor inheritable, as it was just made.
  EXPECT_FALSE(tryDup2CloseOnExec(copy, copy));
  EXPECT_EQ(errno, EINVAL);
  for (int fd : {p[0], p[1], s[0], s[1], sock, copy, target}) close(fd);
  EXPECT_FALSE(tryDup2CloseOnExec(copy, target));
  EXPECT_THROW(dup2CloseOnExec(copy, target), plat::SystemException);
}

}  // namespace
}  // namespace os
