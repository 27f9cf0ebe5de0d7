/*
 * Tests openFileAsUser through openError(), which reads from the descriptor on success and gives
 * the errno on failure. The first test works with the ids of the process itself, the second needs
 * root and changes the mode and owner of one file to show whose rights count.
 */
#include "kqcore/base/kqutil/OpenAsUser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace kqutil {
namespace {

constexpr uid_t kNobody = 65534;

// The errno of a failed open, or 0 when it worked.
int openError(const std::string& path, uid_t uid, gid_t gid, std::string* data = nullptr) {
  try {
    int fd = openFileAsUser(path.c_str(), uid, gid);
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (data) *data = std::string(buf, n > 0 ? size_t(n) : 0);
    close(fd);
    return 0;
  } catch (const plat::SystemException& e) {
    EXPECT_NE(std::string(e.str()).find("open(" + path + ")"), std::string::npos) << e.str();
    return e.getErrno();
  }
}

TEST(OpenAsUserTest, OwnRightsAndFileKinds) {
  plat::FileTestDir dir;
  std::string file = dir.write("f", "data");
  std::string data;
  EXPECT_EQ(openError(file, geteuid(), getegid(), &data), 0);
  EXPECT_EQ(data, "data");
  EXPECT_EQ(openError(dir / "missing", geteuid(), getegid()), ENOENT);
  EXPECT_EQ(openError(dir.path(), geteuid(), getegid()), EISDIR);
  // A FIFO would block the open: refused at once.
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  EXPECT_EQ(openError(fifo, geteuid(), getegid()), EINVAL);
  // Root is left out here because it may open files for other users.
  if (geteuid() != 0) {
    EXPECT_EQ(openError(file, geteuid() + 1, getegid()), EPERM);
  }
}

TEST(OpenAsUserTest, AnotherUsersRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  plat::FileTestDir dir;
  // The other user must be able to search the directory; otherwise EACCES could come from the
  // directory and say nothing about the file.
  chmod(dir.path().c_str(), 0755);
  std::string file = dir.write("secret", "root only");
  chmod(file.c_str(), 0600);
  EXPECT_EQ(openError(file, kNobody, kNobody), EACCES);
  // Group root does not come along from this process.
  chmod(file.c_str(), 0640);
  EXPECT_EQ(openError(file, kNobody, kNobody), EACCES);
  std::string data;
  // Uid 0 is the caller's own uid here, so this open takes the direct way without a child.
  EXPECT_EQ(openError(file, 0, 0, &data), 0);
  EXPECT_EQ(data, "root only");

  // Now only kNobody's ownership grants access under mode 0600, so success shows that the child
  // really runs with that uid.
  ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
  chmod(file.c_str(), 0600);
  EXPECT_EQ(openError(file, kNobody, kNobody, &data), 0);
  EXPECT_EQ(data, "root only");
  chmod(file.c_str(), 0644);
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(openError(file, kNobody, kNobody), 0);

  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // The refusal happens in the child, and its errno must arrive unchanged through the socket.
  EXPECT_EQ(openError(fifo, kNobody, kNobody), EINVAL);
  EXPECT_EQ(openError(dir / "missing", kNobody, kNobody), ENOENT);
  // This process keeps its own ids.
  EXPECT_EQ(geteuid(), 0u);
}

}  // namespace
}  // namespace kqutil
