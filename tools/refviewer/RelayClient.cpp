/*
 * Takes a connected relay descriptor through the join handshake, after which the caller uses it
 * for the transfer. The greeting and session id go out first, then a loop reads one relay message
 * at a time and acts on its type. Reads pass through RelayWire, which also sends due keep-alives
 * and checks the join deadline before each wait. Exactly one challenge must be answered before the
 * start message is accepted. All writes happen on the caller's thread, so a keep-alive cannot land
 * inside another message.
 */
#include "tools/refviewer/RelayClient.h"

#include "tools/refviewer/TcpConnect.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Time.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

using Clock = std::chrono::steady_clock;

const char kRelayGreeting[] = "KORVANE DATA-RLY";

// Client to relay.
constexpr uint8_t kSessionMsg = 0;
constexpr uint8_t kAnswerMsg = 1;
constexpr uint8_t kKeepAliveMsg = 2;
constexpr uint8_t kStartAckMsg = 3;
// Relay to client.
constexpr uint8_t kFailedMsg = 128;
constexpr uint8_t kChallengeMsg = 129;
constexpr uint8_t kKeepAliveAckMsg = 130;
constexpr uint8_t kStartMsg = 131;

constexpr size_t kMaxPayloadBytes = 255;
constexpr size_t kShortestChallenge = 10;

// The length field is one byte, so the payload may hold at most 255 bytes. join checks the session
// id against this; the other payloads are empty or a 20-byte digest.
void writeMessage(int fd, uint8_t type, const std::string& payload) {
  std::string m;
  m.push_back(char(type));
  m.push_back(0);
  m.push_back(char(uint8_t(payload.size())));
  m += payload;
  sendAll(fd, m.data(), m.size(), "relay send");
}

// Blocking exact reads that keep the session alive while they wait.
class RelayWire {
 public:
  // A keep-alive interval of zero or less falls back to 5000 ms. A negative join time-out yields a
  // deadline already past, which hasDeadline_ keeps from being looked at.
  RelayWire(int fd, const RelayClient::Options& options)
      : fd_(fd),
        keepAlive_(std::chrono::milliseconds(options.keepAliveMs > 0 ? options.keepAliveMs : 5000)),
        nextKeepAlive_(Clock::now() + keepAlive_),
        hasDeadline_(options.peerJoinTimeoutMs >= 0),
        deadline_(Clock::now() + std::chrono::milliseconds(options.peerJoinTimeoutMs)) {}

  // recv may return fewer bytes than asked, so this loops until the count is met. A length of 0,
  // as for an empty payload, returns without waiting.
  void read(char* out, size_t length) {
    while (length > 0) {
      waitReadable();
      ssize_t n = ::recv(fd_, out, length, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw plat::SystemException("relay recv", errno);
      if (n == 0) throw plat::Exception("the relay closed the connection");
      out += n;
      length -= size_t(n);
    }
  }

  void stopTimers() { hasDeadline_ = false; }

 private:
  // Returns once the descriptor can be read. With a 5 s interval and a 12 s deadline, a silent
  // relay gets keep-alives at about 5 s and 10 s, then the wait throws at 12 s.
  void waitReadable() {
    for (;;) {
      Clock::time_point now = Clock::now();
      if (hasDeadline_ && now >= deadline_)
        throw plat::Exception("Peer did not join Data-Relay session");
      if (now >= nextKeepAlive_) {
        writeMessage(fd_, kKeepAliveMsg, "");
        // Counted from now rather than from the missed time, so a late wake-up sends one
        // keep-alive and not a burst.
        nextKeepAlive_ = now + keepAlive_;
        continue;
      }
      Clock::time_point until = nextKeepAlive_;
      if (hasDeadline_ && deadline_ < until) until = deadline_;
      // Rounding up turns a remaining 0.4 ms into 1; rounded down to 0, the loop would spin until
      // the time came.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      if (plat::waitFdReady(fd_, false, int(ms))) return;
    }
  }

  int fd_;
  Clock::duration keepAlive_;
  Clock::time_point nextKeepAlive_;
  bool hasDeadline_;
  Clock::time_point deadline_;
};

// The order of the three updates is part of the protocol, since the relay must arrive at the same
// hash. The result is the raw 20 bytes, not hex text.
std::string answerFor(const std::string& secret, const std::string& sessionId,
                      const std::string& challenge) {
  crypto::Sha sha(160, true);
  sha.update(int(secret.size()), secret.data());
  sha.update(int(sessionId.size()), sessionId.data());
  sha.update(int(challenge.size()), challenge.data());
  char digest[20];
  sha.final(digest, sizeof digest);
  return std::string(digest, sizeof digest);
}

}  // namespace

std::string RelayClient::reasonText(int code) {
  static const char* const known[] = {"Invalid message", "Unknown session Id",
                                      "Invalid response to challenge", "Timeout waiting for peer"};
  if (code >= 0 && code < int(std::size(known))) return known[code];
  return "unknown reason " + std::to_string(code);
}

void RelayClient::join(int fd, const std::string& sessionId, const std::string& sharedSecret,
                       const Options& options) {
  if (sessionId.size() > kMaxPayloadBytes)
    throw plat::Exception(0, "relay session id of %zu bytes does not fit (at most %zu)",
                          sessionId.size(), kMaxPayloadBytes);
  // The array's terminating NUL is left out, so 16 bytes are sent.
  std::string hello(kRelayGreeting, sizeof kRelayGreeting - 1);
  sendAll(fd, hello.data(), hello.size(), "relay send");
  writeMessage(fd, kSessionMsg, sessionId);

  // The join deadline starts here and covers the whole loop; messages that arrive do not extend
  // it.
  RelayWire wire(fd, options);
  bool challenged = false;
  for (;;) {
    char header[3];
    wire.read(header, sizeof header);
    uint8_t type = uint8_t(header[0]);
    if (header[1] != 0) protocolError("relay message version %d", uint8_t(header[1]));
    // Without the cast, a length byte of 200 could be negative where char is signed and become a
    // huge size.
    std::string payload(uint8_t(header[2]), '\0');
    wire.read(payload.data(), payload.size());
    switch (type) {
      case kFailedMsg:
        if (payload.size() != 1) protocolError("FAILED with %zu payload bytes", payload.size());
        throw ViewerError(ViewerError::Kind::Refused,
                          "Session rejected: " + reasonText(uint8_t(payload[0])));
      case kChallengeMsg:
        if (challenged) protocolError("a second CHALLENGE");
        if (payload.size() < kShortestChallenge)
          protocolError("CHALLENGE of %zu bytes", payload.size());
        challenged = true;
        writeMessage(fd, kAnswerMsg, answerFor(sharedSecret, sessionId, payload));
        break;
      case kKeepAliveAckMsg:
        if (!payload.empty()) protocolError("KEEP_ALIVE_ACK with a payload");
        break;
      case kStartMsg:
        if (!challenged) protocolError("START_TRANSFER before CHALLENGE");
        if (!payload.empty()) protocolError("START_TRANSFER with a payload");
        wire.stopTimers();
        writeMessage(fd, kStartAckMsg, "");
        return;
      default:
        protocolError("relay message type %d", type);
    }
  }
}

}  // namespace refviewer
