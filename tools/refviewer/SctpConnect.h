// The viewer's SCTP transport: an association over UDP to "host:port"
// (SCTP port 9899 inside), made with the project's SCTP connector and
// carried by a thread of its own. The viewer talks to it through one end of
// a socket pair, so it reads and writes a plain blocking descriptor as over
// TCP.
//
// The media datagram of 6.0 (port pair 5004/5004 on the same UDP flow) comes
// out of a second socket pair, one datagram a packet: the bridge protects
// and unprotects it with the keys the session layer hands over (plain until
// both directions of a kind are keyed, as the server installs them).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/PacketAcceptor.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "tools/refviewer/SessionLayer.h"

namespace refviewer {

class SctpBridge : public MediaKeyListener {
 public:
  SctpBridge() = default;
  // Waits (at most a few seconds) until the association has closed.
  ~SctpBridge() override;
  SctpBridge(const SctpBridge&) = delete;
  SctpBridge& operator=(const SctpBridge&) = delete;

  // The viewer's descriptor; throws plat::Exception when the association
  // cannot be made within timeoutMs.
  int connect(const std::string& target, int timeoutMs);

  // What the bridge's thread makes on its own event loop before it carries
  // the bytes: the association, the datagram switch under it (for the media
  // datagram) and whatever must live as long as they do.
  struct Association {
    io::Io* io = nullptr;
    plat::SharedPtr<io::DgramSwitch> dgrams;
    std::shared_ptr<void> keep;
  };
  // Runs on the bridge's thread; throws plat::Exception when it cannot make
  // the association.
  using Maker = std::function<Association(io::FdSelectManager& loop)>;
  // Starts the thread with `make`; wait() gives the viewer's descriptor or
  // throws plat::Exception with the maker's error ("what" names the peer).
  void start(Maker make);
  int wait(const std::string& what);
  // The viewer's end of the media datagram (SOCK_SEQPACKET), -1 before
  // connect; owned by the bridge.
  int mediaFd() const noexcept { return mediaFd_; }

  // MediaKeyListener: queued for the bridge's thread, which applies them
  // before it moves the next datagram.
  void mediaKey(bool outgoing, Kind kind, const plat::MBuf<unsigned char>& key,
                const unsigned char* nonce) override;

  struct PendingKey {
    bool outgoing;
    Kind kind;
    // Both wiped when they go.
    plat::MBuf<unsigned char> key;
    plat::MBuf<unsigned char> nonce;
  };

 private:
  void run(Maker make);
  // Takes the keys queued so far.
  std::vector<PendingKey> takeKeys();

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool decided_ = false;
  std::string error_;
  int bridgeFd_ = -1;
  // The viewer's end until wait() hands it out.
  int viewerFd_ = -1;
  int mediaFd_ = -1;
  int bridgeMediaFd_ = -1;
  std::vector<PendingKey> keys_;
};

}  // namespace refviewer
