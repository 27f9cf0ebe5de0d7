// The viewer's SCTP transport: an association over UDP to "host:port"
// (SCTP port 9899 inside), made with the project's SCTP connector and
// carried by a thread of its own. The viewer talks to it through one end of
// a socket pair, so it reads and writes a plain blocking descriptor as over
// TCP.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace refviewer {

class SctpBridge {
 public:
  SctpBridge() = default;
  // Waits (at most a few seconds) until the association has closed.
  ~SctpBridge();
  SctpBridge(const SctpBridge&) = delete;
  SctpBridge& operator=(const SctpBridge&) = delete;

  // The viewer's descriptor; throws plat::Exception when the association
  // cannot be made within timeoutMs.
  int connect(const std::string& target, int timeoutMs);

 private:
  void run(std::string host, int port, int timeoutMs);

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool decided_ = false;
  std::string error_;
  int bridgeFd_ = -1;
};

}  // namespace refviewer
