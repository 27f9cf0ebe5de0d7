// The viewer's side of the data relay, the fallback transport of a brokered
// connection: over a TCP connection to the relay server it sends the
// greeting "KORVANE DATA-RLY", names the session, answers the relay's
// challenge with SHA-1 over the shared secret, the session id and the
// challenge, and waits (sending KEEP_ALIVE) until the relay starts the
// transfer. From then on the descriptor carries the peer's bytes.
//
// Messages are type, version 0, payload length (one byte), payload. The
// client reads each message exactly, so nothing that follows START_TRANSFER
// is taken from the socket.
#pragma once

#include <string>

namespace refviewer {

class RelayClient {
 public:
  struct Options {
    int keepAliveMs = 5000;
    // -1: wait for the peer as long as it takes.
    int peerJoinTimeoutMs = -1;
  };

  // Joins on `fd`, a blocking descriptor connected to the relay. Throws
  // ViewerError Refused ("Session rejected: " and the reason) for FAILED,
  // Protocol for a message the relay may not send, plat::Exception for a
  // session id over 255 bytes (nothing sent), the stream's end, a write
  // error or the peer-join time-out.
  static void join(int fd, const std::string& sessionId, const std::string& sharedSecret,
                   const Options& options);

  // The reason text of a FAILED code.
  static std::string reasonText(int code);
};

}  // namespace refviewer
