// The fake data relay's pairing as two raw clients see it: neither gets a
// byte of its partner's stream before its own START_TRANSFER, however late
// the relay starts it, so the partner's first bytes are never read as a
// relay message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "kqcore/base/crypto/Sha.h"
#include "libs/hosted/FakeRelay_test.h"

namespace hosted {
namespace {

// A relay client speaking the wire form itself, with blocking reads that
// give up after 10 s.
class RawRelayClient {
 public:
  explicit RawRelayClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv = {10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawRelayClient() { close(fd_); }
  RawRelayClient(const RawRelayClient&) = delete;
  RawRelayClient& operator=(const RawRelayClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  static std::string message(int type, const std::string& payload = "") {
    return std::string{char(type), 0, char(payload.size())} + payload;
  }
  // Exactly `n` bytes, or fewer when the stream ends or times out first.
  std::string read(size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
      ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }
  // Greeting and session, then the answer to the relay's challenge.
  bool join(const std::string& session, const std::string& secret) {
    if (!send("KORVANE DATA-RLY" + message(0, session))) return false;
    std::string header = read(3);
    if (header.size() != 3 || uint8_t(header[0]) != 129) return false;
    std::string challenge = read(uint8_t(header[2]));
    std::string input = secret + session + challenge;
    plat::MBuf<unsigned char> digest;
    crypto::shaDigest(160, int(input.size()), input.data(), digest, true);
    return send(message(
        1, std::string(reinterpret_cast<const char*>(digest.data()), size_t(digest.length()))));
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(FakeRelayPairing, NoPartnerBytesBeforeTheClientsOwnStart) {
  const std::string kStart = RawRelayClient::message(131);
  // The gap leaves the first client piping long before the second starts.
  for (const char* gap : {"0", "0.5"}) {
    SCOPED_TRACE(std::string("gap ") + gap);
    test::FakeRelay relay(R"({"chan": {"secret": "pw"}})", std::string(", \"start_gap\": ") + gap);
    ASSERT_TRUE(relay.ok());
    RawRelayClient first(relay.port()), second(relay.port());
    ASSERT_TRUE(first.connected() && second.connected());
    ASSERT_TRUE(first.join("chan", "pw"));
    ASSERT_TRUE(second.join("chan", "pw"));

    ASSERT_EQ(first.read(3), kStart);
    // The first client acks and speaks at once, as a viewer's RFB end does.
    ASSERT_TRUE(first.send(RawRelayClient::message(3) + "RFB 005.000\n"));
    EXPECT_EQ(second.read(3), kStart) << "the partner's bytes came first";
    ASSERT_TRUE(second.send(RawRelayClient::message(3) + "RFB 005.000\n"));
    EXPECT_EQ(second.read(12), "RFB 005.000\n");
    EXPECT_EQ(first.read(12), "RFB 005.000\n");
  }
}

}  // namespace
}  // namespace hosted
