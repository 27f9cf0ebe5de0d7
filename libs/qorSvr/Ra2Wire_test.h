// The viewer's end of an RA2 login to the server program: a TCP connection
// as the RA2 test client's wire, and the RFB stream after the key exchange.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kqcore/libs/rfbsec/Ra2TestClient_test.h"

namespace qorSvr::ra2wire {

using Ra2Clock = std::chrono::steady_clock;

inline std::string ra2U8(int v) {
  return std::string(1, char(v & 0xff));
}
inline std::string ra2U16(int v) {
  return ra2U8(v >> 8) + ra2U8(v);
}
inline std::string ra2U32(uint32_t v) {
  return ra2U16(int(v >> 16)) + ra2U16(int(v & 0xffff));
}
inline std::string ra2Str8(const std::string& s) {
  return ra2U8(int(s.size())) + s;
}
inline uint32_t ra2Be(const std::string& bytes) {
  uint32_t v = 0;
  for (char c : bytes) v = v << 8 | uint8_t(c);
  return v;
}

// A TCP connection to the server as the test client's wire.
class SocketWire : public rfbsec::test::ViewerWire {
 public:
  explicit SocketWire(int fd) : fd_(fd) {}
  ~SocketWire() override {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketWire(const SocketWire&) = delete;
  SocketWire& operator=(const SocketWire&) = delete;

  bool ok() const { return fd_ >= 0; }

  void send(const std::string& bytes) override {
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "send: " << std::strerror(errno);
        return;
      }
      off += size_t(n);
    }
  }

  std::string take(size_t n) override {
    fill(n);
    if (pending_.size() < n)
      ADD_FAILURE() << "got only " << pending_.size() << " of " << n << " bytes"
                    << (closed_ ? " before the server closed" : "");
    std::string got = pending_.substr(0, n);
    pending_.erase(0, got.size());
    return got;
  }

  // How long a take waits (30 s at first).
  void setTimeoutSeconds(int seconds) { timeoutSeconds_ = seconds; }

  // Bytes from the server are waiting to be read.
  bool hasData() {
    if (!pending_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // The server closed the connection with nothing more sent.
  bool closedQuietly() {
    fill(pending_.size() + 1);
    return closed_ && pending_.empty();
  }

 private:
  void fill(size_t n) {
    for (auto end = Ra2Clock::now() + std::chrono::seconds(timeoutSeconds_);
         pending_.size() < n && !closed_;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Ra2Clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, int(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      char buf[65536];
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        closed_ = true;
        return;
      }
      pending_.append(buf, size_t(got));
    }
  }

  int fd_;
  std::string pending_;
  bool closed_ = false;
  int timeoutSeconds_ = 30;
};

// The RFB stream after the key exchange: protected records while the type
// protects it, the plain bytes otherwise.
class Ra2Stream {
 public:
  Ra2Stream(SocketWire& wire, rfbsec::test::Ra2Client& client) : wire_(wire), client_(client) {}

  std::string read(size_t n) {
    if (!protected_) return wire_.take(n);
    while (buffer_.size() < n) {
      bool ok = false;
      std::string record = client_.open(&ok);
      if (!ok) {
        ADD_FAILURE() << "a protected record from the server is missing or fails its tag";
        break;
      }
      buffer_ += record;
    }
    std::string got = buffer_.substr(0, n);
    buffer_.erase(0, got.size());
    return got;
  }
  uint32_t readU32() { return ra2Be(read(4)); }
  void write(const std::string& bytes) { wire_.send(protected_ ? client_.seal(bytes) : bytes); }
  void setProtected(bool on) { protected_ = on; }

 private:
  SocketWire& wire_;
  rfbsec::test::Ra2Client& client_;
  bool protected_ = true;
  std::string buffer_;
};

// ClientInit and ServerInit over the stream: true when a desktop of that
// size is offered; *bytesPerPixel from its pixel format.
inline bool ra2Update(Ra2Stream& stream, int bytesPerPixel, uint32_t* width = nullptr,
                      uint32_t* height = nullptr);

// A server whose agent has not yet told it the screen starts with a
// placeholder picture; the real size then comes as a desktop-size change.
inline bool ra2Desktop(Ra2Stream& stream, int width, int height, int* bytesPerPixel) {
  stream.write(ra2U8(1));
  std::string init = stream.read(24);
  if (init.size() != 24) return false;
  *bytesPerPixel = uint8_t(init[4]) / 8;
  stream.read(ra2Be(init.substr(20, 4)));
  uint32_t w = ra2Be(init.substr(0, 2)), h = ra2Be(init.substr(2, 2));
  if (w == uint32_t(width) && h == uint32_t(height)) return true;
  stream.write(ra2U8(2) + ra2U8(0) + ra2U16(2) + ra2U32(0) + ra2U32(uint32_t(-223)));
  for (int i = 0; i < 120 && (w != uint32_t(width) || h != uint32_t(height)); i++) {
    if (!ra2Update(stream, *bytesPerPixel, &w, &h)) return false;
    if (w != uint32_t(width) || h != uint32_t(height))
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return w == uint32_t(width) && h == uint32_t(height);
}

// A whole raw update of the top-left 16 by 16 pixels, asked for now; a
// desktop-size change in it goes to `width` and `height`.
inline bool ra2Update(Ra2Stream& stream, int bytesPerPixel, uint32_t* width, uint32_t* height) {
  stream.write(ra2U8(3) + ra2U8(0) + ra2U16(0) + ra2U16(0) + ra2U16(16) + ra2U16(16));
  std::string head = stream.read(4);
  if (head.size() != 4 || head[0] != 0) return false;
  long area = 0;
  bool resized = false;
  for (uint32_t i = 0, n = ra2Be(head.substr(2, 2)); i < n; i++) {
    std::string rect = stream.read(12);
    if (rect.size() != 12) return false;
    uint32_t w = ra2Be(rect.substr(4, 2)), h = ra2Be(rect.substr(6, 2));
    uint32_t encoding = ra2Be(rect.substr(8, 4));
    if (encoding == uint32_t(-223) && width && height) {
      *width = w;
      *height = h;
      resized = true;
      continue;
    }
    if (encoding != 0) return false;
    stream.read(size_t(w) * h * size_t(bytesPerPixel));
    area += long(w) * h;
  }
  return resized || area == 16 * 16;
}

}  // namespace qorSvr::ra2wire
