// The viewer's end of the connection: what it wrote last reaches the server
// even when the server's own messages still wait unread at the viewer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tools/refviewer/TcpConnect.h"
#include "tools/refviewer/Viewer.h"

namespace refviewer {
namespace {

TEST(ViewerClose, LastBytesArriveThoughServerDataWaitsUnread) {
  int port = 0;
  int listenFd = listenTcp(0, &port);
  int viewerFd = connectTcp("127.0.0.1:" + std::to_string(port), 5000);
  int serverFd = acceptTcp(listenFd, 5000);
  ::close(listenFd);

  // Updates the viewer never reads.
  std::vector<char> unread(256 * 1024, 'u');
  ASSERT_EQ(::send(serverFd, unread.data(), unread.size(), MSG_DONTWAIT), ssize_t(unread.size()));

  constexpr size_t kTotal = 8u << 20;
  size_t got = 0;
  int readError = 0;
  std::thread server([&] {
    // A slow server: the viewer's last bytes are still on their way when
    // it lets go of the connection.
    usleep(200000);
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t n = ::recv(serverFd, buf.data(), buf.size(), 0);
      if (n > 0) {
        got += size_t(n);
        usleep(got % (1 << 20) < 65536 ? 20000 : 0);
        continue;
      }
      if (n < 0) readError = errno;
      break;
    }
    ::close(serverFd);
  });
  {
    Viewer viewer(viewerFd, true);
    std::vector<char> block(65536, 'v');
    for (size_t sent = 0; sent < kTotal;) {
      ssize_t n = ::send(viewerFd, block.data(), block.size(), 0);
      ASSERT_GT(n, 0) << errno;
      sent += size_t(n);
    }
  }
  server.join();
  EXPECT_EQ(readError, 0) << "the server's read failed: " << strerror(readError);
  EXPECT_EQ(got, kTotal);
}

}  // namespace
}  // namespace refviewer
