// Test helper: a UDP relay on loopback between viewers and the server's UDP
// port that damages the media of protocol 6.0 connections on purpose.
//
// A viewer sends to port(); the relay gives each viewer address a socket of
// its own towards the server and forwards both ways. Each datagram's kind is
// told by its first two big-endian u16 (source and destination port, as the
// server's datagram switch reads them): 5004/5004 is media (RTP and RTCP),
// anything else, shorter datagrams too, belongs to the SCTP association.
//
// Media datagrams are lost, duplicated (the copy follows at once) or held
// back by a delay drawn from [reorderDelayMinMs, reorderDelayMaxMs] so that
// later ones overtake them. SCTP datagrams are only lost, at their own
// rate. Each kind and direction draws from its own std::mt19937, seeded from
// the script's seed, so the decisions for the n-th datagram of a flow do
// not depend on how the flows interleave: the same seed and the same
// datagrams give the same decisions.
//
// The relay never fragments: a datagram too big for the path to the server
// (a narrow link of a test's namespace) is lost, as on the server's own
// sockets. At most 64 viewer addresses are relayed. Sizes are whole UDP
// payloads, port pair included.
//
// Plain sockets and poll on a thread of its own; the destructor stops and
// joins it, dropping what is still held back. Everything else may be called
// from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qorSvr {

struct LossyDgramScript {
  uint32_t seed = 1;
  // Percentages (0 to 100) for media datagrams; a lost datagram is neither
  // duplicated nor held back.
  double mediaLossPercent = 0;
  double mediaDuplicatePercent = 0;
  double mediaReorderPercent = 0;
  // The delay window of a held-back datagram.
  int reorderDelayMinMs = 5;
  int reorderDelayMaxMs = 40;
  // Media from the viewer (RTCP feedback) passes untouched.
  bool mediaServerToViewerOnly = false;
  // Percentage for SCTP datagrams, both directions; 0 lets all pass.
  double sctpLossPercent = 0;
};

enum class DgramKind { kMedia, kSctp };
enum class DgramDirection { kToServer, kToViewer };

// What the relay did with the datagrams of one kind and direction.
struct DgramCounts {
  uint64_t received = 0;
  // By the script; one the kernel refuses is only missing from forwarded.
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  // Datagrams and bytes sent on, duplicates included.
  uint64_t forwarded = 0;
  uint64_t forwardedBytes = 0;

  bool operator==(const DgramCounts&) const = default;
};

class LossyDgramRelay {
 public:
  // Relays to the server at a numeric address ("127.0.0.1", "::1", an
  // address inside a test's network namespace) and port; listens on the
  // loopback address of the same family. Throws plat::Exception when the
  // address does not parse or the socket cannot be made.
  LossyDgramRelay(const std::string& serverAddress, int serverPort, const LossyDgramScript& script);
  ~LossyDgramRelay();
  LossyDgramRelay(const LossyDgramRelay&) = delete;
  LossyDgramRelay& operator=(const LossyDgramRelay&) = delete;

  // The loopback port viewers send to.
  int port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port", for the viewer's target.
  std::string target() const;

  DgramCounts counts(DgramKind kind, DgramDirection direction) const;

  // The most media bytes the server sent towards the viewers within any
  // one second, taken as the datagrams reach the relay (before loss,
  // duplication or delay, so that the figure is the server's own pacing).
  // 0 before the first media datagram.
  uint64_t maxMediaBytesPerSecond() const;

  // The sliding-window sum over (time, bytes) samples in time order: the
  // greatest total of samples lying within `window` of the first of them.
  using Sample = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  static uint64_t maxBytesWithin(const std::vector<Sample>& samples,
                                 std::chrono::steady_clock::duration window);

 private:
  struct Peer;
  // A datagram waiting for its delay to run out.
  struct Held {
    Peer* peer;
    DgramDirection direction;
    DgramKind kind;
    std::vector<uint8_t> bytes;
  };
  void run();
  void receive(int fd, Peer* peer);
  void handle(Peer* peer, DgramDirection direction, const uint8_t* data, size_t size,
              std::chrono::steady_clock::time_point arrived);
  void send(const Held& h);
  Peer* peerFor(const sockaddr_storage& from, socklen_t fromLen);

  LossyDgramScript script_;
  sockaddr_storage server_{};
  socklen_t serverLen_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  bool v6_ = false;

  // Only the relay's thread touches these once it runs.
  std::vector<std::unique_ptr<Peer>> peers_;
  std::multimap<std::chrono::steady_clock::time_point, Held> held_;
  std::mt19937 rng_[2][2];
  std::vector<uint8_t> buffer_;

  mutable std::mutex mutex_;
  DgramCounts counts_[2][2];
  std::vector<Sample> mediaToViewer_;

  std::thread thread_;
};

}  // namespace qorSvr
