// Test side of a viewer connection: the bytes a server would send, built by
// hand, written into one end of a socketpair ahead of time; what the viewer
// wrote is read back afterwards.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace refviewer {

// Big-endian bytes in wire order.
class Wire {
 public:
  Wire& u8(unsigned v) {
    b.push_back(uint8_t(v));
    return *this;
  }
  Wire& u16(unsigned v) { return u8(v >> 8).u8(v); }
  Wire& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  Wire& s32(int v) { return u32(uint32_t(v)); }
  Wire& text(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Wire& str8(const std::string& s) { return u8(unsigned(s.size())).text(s); }
  Wire& str32(const std::string& s) { return u32(uint32_t(s.size())).text(s); }
  Wire& bytes(std::initializer_list<unsigned> list) {
    for (unsigned v : list) u8(v);
    return *this;
  }
  Wire& append(const Wire& w) {
    b.insert(b.end(), w.b.begin(), w.b.end());
    return *this;
  }
  // 32-bit little-endian RGB, red at bit 16.
  Wire& rgb888() { return bytes({32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}); }
  // One V4 frame: bit 15 of the header marks the last frame of a message.
  Wire& frame(const Wire& payload, bool last = true) {
    u16(unsigned(payload.size()) | (last ? 0x8000u : 0u));
    return append(payload);
  }
  size_t size() const noexcept { return b.size(); }
  const std::vector<uint8_t>& data() const noexcept { return b; }

 private:
  std::vector<uint8_t> b;
};

class ScriptedServer {
 public:
  ScriptedServer() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE() << "socketpair";
    viewer = fds[0];
    server = fds[1];
  }
  ~ScriptedServer() {
    if (viewer >= 0) ::close(viewer);
    ::close(server);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // The viewer's end; after release() the caller owns it.
  int viewerFd() const noexcept { return viewer; }
  // The server's end, for a test that reads the viewer's messages as they
  // come.
  int serverFd() const noexcept { return server; }
  int release() {
    int fd = viewer;
    viewer = -1;
    return fd;
  }

  void send(const Wire& w) {
    const uint8_t* p = w.data().data();
    size_t left = w.size();
    while (left > 0) {
      ssize_t n = ::write(server, p, left);
      ASSERT_GT(n, 0);
      p += n;
      left -= size_t(n);
    }
  }
  // The viewer reads the end of the stream after what was sent.
  void endOfData() { ::shutdown(server, SHUT_WR); }

  // Everything the viewer has written so far.
  std::vector<uint8_t> received() {
    std::vector<uint8_t> all;
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::recv(server, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      all.insert(all.end(), buf, buf + n);
    }
    return all;
  }

 private:
  int viewer = -1;
  int server = -1;
};

}  // namespace refviewer
