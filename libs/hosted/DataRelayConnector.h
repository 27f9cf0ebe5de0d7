// The client side of the data relay: the fallback path of a brokered
// connection when no peer-to-peer path works. Over a TCP connection to a
// relay server it names a relay session, proves knowledge of the session's
// shared secret and waits until the relay has joined both ends; the stream
// is then handed on, positioned at the first application byte.
//
// An io::IoConnector: exactly one report per start, never from inside
// start, and nothing of the connector is touched after a report, so the
// callback may destroy it there. An owner abandons it by destroying it.
#pragma once

#include <cstdint>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"

namespace hosted {

// A session the relay refused with a FAILED message; the text is
// "Session rejected: " and the reason.
class DataRelayException : public plat::Exception {
 public:
  explicit DataRelayException(const char* text) : plat::Exception(text) {}
};

class DataRelayConnector : public io::IoConnectorBase,
                           public io::IoConnected,
                           public io::IoHandler {
 public:
  // The first bytes the client sends.
  static constexpr char kGreeting[] = "KORVANE DATA-RLY";
  static constexpr int kGreetingLength = 16;
  // A message payload's length travels in one byte.
  static constexpr int kMaxPayload = 255;
  static constexpr int kMinChallenge = 10;
  static constexpr int kKeepAliveMs = 5000;

  enum MessageType : uint8_t {
    kSession = 0,
    kChallengeResponse = 1,
    kKeepAlive = 2,
    kStartTransferAck = 3,
    kFailed = 128,
    kChallenge = 129,
    kKeepAliveAck = 130,
    kStartTransfer = 131,
  };

  // `underlying` (owned) connects to the relay server. A session id longer
  // than kMaxPayload fails the start before anything is connected or sent.
  DataRelayConnector(io::IoConnector* underlying, const plat::MBuf<unsigned char>& sessionId,
                     const plat::MBuf<unsigned char>& sharedSecret);
  // Stops both timers, shuts down a stream still held and deletes an
  // underlying connector still owned.
  ~DataRelayConnector() override;

  // Milliseconds to wait for the peer after the session was named; -1 (the
  // default) waits for ever. Set before start.
  void setPeerJoinTimeoutMs(int ms) noexcept { peerJoinTimeoutMs = ms; }
  int peerJoinTimeout() const noexcept { return peerJoinTimeoutMs; }

  // The reason text of a FAILED code, without "Session rejected: ".
  static plat::String reasonText(int code);

 protected:
  void startConnect() override;
  // Releases the stream and stops both timers; the owner's way out is to
  // destroy the connector.
  void abortConnect() override;
  bool handleTimeout(plat::Timer* timer) override;

  void connected(io::IoConnector* connector, io::Io* io) override;
  void connectFailed(io::IoConnector* connector, const plat::Exception& e) override;

  void ioReadable(io::Io* io) override;
  void ioShutdown(io::Io* io) override;

 private:
  // Writes the header and the payload and flushes; throws the stream's
  // plat::Exception.
  void send(MessageType type, const unsigned char* payload, int length);
  // Reads and handles one whole message; true once the transfer has
  // started. rdr::BlockException when the message is not all there yet.
  bool readMessage();
  void answerChallenge(const unsigned char* challenge, int length);
  // Gives the stream to the callback; the last thing a caller does.
  void handOver();
  // Releases everything and reports; the last thing a caller does.
  void fail(const plat::Exception& e);

  plat::MBuf<unsigned char> sessionId;
  plat::MBuf<unsigned char> sharedSecret;
  io::IoConnector* underlying;
  io::Io* io = nullptr;
  bool challengeReceived = false;
  int peerJoinTimeoutMs = -1;
  plat::Timer keepAliveTimer;
  plat::Timer peerJoinTimer;
};

}  // namespace hosted
