// Test helper: a RADIUS server of the test's own on a loopback UDP port. It
// keeps every request it is sent and answers only when and how the test
// says, including answers that a client must drop (from another port, with a
// wrong authenticator, a wrong Message-Authenticator, a cut attribute). It
// shares no packet code with the client: the digests are the only common
// ground.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/io/FdSelectManager.h"

namespace intText::test {

// One event loop for a whole test program: the resolver pool stays tied to
// the loop that first asked it.
inline io::FdSelectManager& testLoop() {
  static io::FdSelectManager* l = new io::FdSelectManager;
  return *l;
}

enum class Fault {
  None,
  OtherPort,
  WrongAuthenticator,
  WrongMessageAuthenticator,
  NoMessageAuthenticator,
  TruncatedAttribute,
  WrongId,
  LengthAboveSize,
  UnknownCode,
};

struct ReceivedRequest {
  std::string bytes;
  sockaddr_in from{};

  int code() const { return uint8_t(bytes[0]); }
  int id() const { return uint8_t(bytes[1]); }
  std::string authenticator() const { return bytes.substr(4, 16); }
  // Every value of the attribute, in order.
  std::vector<std::string> attrs(int type) const {
    std::vector<std::string> out;
    size_t len = (uint8_t(bytes[2]) << 8) | uint8_t(bytes[3]);
    for (size_t off = 20; off + 2 <= len && off + 2 <= bytes.size();) {
      size_t alen = uint8_t(bytes[off + 1]);
      if (alen < 2 || off + alen > len) break;
      if (uint8_t(bytes[off]) == type) out.push_back(bytes.substr(off + 2, alen - 2));
      off += alen;
    }
    return out;
  }
  std::string attr(int type) const {
    std::vector<std::string> a = attrs(type);
    return a.empty() ? std::string() : a[0];
  }
  bool has(int type) const { return !attrs(type).empty(); }
};

inline std::string md5(const std::string& data) {
  crypto::Md5 m;
  m.update(int(data.size()), data.data());
  unsigned char out[16];
  m.final(out, sizeof out);
  return std::string(reinterpret_cast<char*>(out), 16);
}

inline std::string hmacMd5(const std::string& key, const std::string& data) {
  crypto::HmacMd5 m(int(key.size()), key.data());
  m.update(int(data.size()), data.data());
  unsigned char out[16];
  m.final(out, sizeof out);
  return std::string(reinterpret_cast<char*>(out), 16);
}

inline std::string attribute(int type, const std::string& value) {
  return std::string(1, char(type)) + char(value.size() + 2) + value;
}

// The User-Password of a request, unhidden (RFC 2865 5.2), zero padding
// kept.
inline std::string unhidePap(const std::string& hidden, const std::string& secret,
                             const std::string& requestAuth) {
  std::string out;
  std::string prev = requestAuth;
  for (size_t off = 0; off + 16 <= hidden.size(); off += 16) {
    std::string pad = md5(secret + prev);
    for (int i = 0; i < 16; i++) out += char(hidden[off + i] ^ pad[i]);
    prev = hidden.substr(off, 16);
  }
  return out;
}

// Whether the request's Message-Authenticator is right.
inline bool requestMessageAuthenticatorOk(const ReceivedRequest& r, const std::string& secret) {
  std::string copy = r.bytes;
  size_t len = (uint8_t(copy[2]) << 8) | uint8_t(copy[3]);
  for (size_t off = 20; off + 2 <= len;) {
    size_t alen = uint8_t(copy[off + 1]);
    if (alen < 2) return false;
    if (uint8_t(copy[off]) == 80 && alen == 18) {
      std::string got = copy.substr(off + 2, 16);
      copy.replace(off + 2, 16, std::string(16, '\0'));
      return hmacMd5(secret, copy.substr(0, len)) == got;
    }
    off += alen;
  }
  return false;
}

class Responder {
 public:
  // On an ephemeral port unless one is given.
  explicit Responder(std::string secret, const char* address = "127.0.0.1", int port = 0)
      : secret_(std::move(secret)), address_(address) {
    fd_ = open(address, port, &port_);
    int unused;
    other_ = open(address, 0, &unused);
  }
  ~Responder() {
    if (fd_ >= 0) close(fd_);
    if (other_ >= 0) close(other_);
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return address_ + "::" + std::to_string(port_); }

  // The requests waiting now.
  std::vector<ReceivedRequest> take() {
    std::vector<ReceivedRequest> out;
    for (;;) {
      char buf[8192];
      ReceivedRequest r;
      socklen_t len = sizeof r.from;
      ssize_t n =
          recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&r.from), &len);
      if (n < 0) break;
      r.bytes.assign(buf, size_t(n));
      out.push_back(std::move(r));
    }
    return out;
  }

  // An answer to `req` with the attributes (already encoded) and a
  // Message-Authenticator; `fault` spoils one thing of it.
  void answer(const ReceivedRequest& req, int code, const std::string& attrs,
              Fault fault = Fault::None) {
    bool messageAuthenticator = fault != Fault::NoMessageAuthenticator;
    std::string body = attrs;
    size_t maAt = 0;
    if (messageAuthenticator) {
      maAt = 20 + body.size();
      body += attribute(80, std::string(16, '\0'));
    }
    // Last, so that its length runs past the end whatever the signatures
    // before it hold.
    if (fault == Fault::TruncatedAttribute) body += std::string("\x12\x09", 2) + "abc";
    int length = int(20 + body.size());
    std::string head;
    head += char(fault == Fault::UnknownCode ? 4 : code);
    head += char(fault == Fault::WrongId ? req.id() + 1 : req.id());
    head += char(length >> 8);
    head += char(length);
    if (messageAuthenticator) {
      std::string ma = hmacMd5(secret_, head + req.authenticator() + body);
      if (fault == Fault::WrongMessageAuthenticator) ma[0] ^= 1;
      body.replace(maAt - 20 + 2, 16, ma);
    }
    std::string auth = md5(head + req.authenticator() + body + secret_);
    if (fault == Fault::WrongAuthenticator) auth[5] ^= 0x40;
    std::string packet = head + auth + body;
    if (fault == Fault::LengthAboveSize) packet.resize(packet.size() - 1);
    int via = fault == Fault::OtherPort ? other_ : fd_;
    sendto(via, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&req.from),
           sizeof req.from);
  }

  // Raw bytes to the request's sender.
  void sendRaw(const ReceivedRequest& req, const std::string& bytes) {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&req.from),
           sizeof req.from);
  }

 private:
  static int open(const char* address, int port, int* bound) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *bound = ntohs(a.sin_port);
    return fd;
  }

  std::string secret_;
  std::string address_;
  int port_ = 0;
  int fd_ = -1;
  int other_ = -1;
};

}  // namespace intText::test
