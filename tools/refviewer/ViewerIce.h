// The viewer's (controlling) end of the connectivity checks of a brokered
// connection, from the wire format alone: the viewer's UDP sockets are
// paired with every server address of their family; a request goes out on
// one pair per interval; the server's requests are answered (with a request
// of our own when we have sent none on that pair); a server address that a
// check comes from is learned. The first pair whose request the server has
// answered is chosen, and its requests carry the active flag until the
// server's reply echoes it: that pair is then the path.
//
// The path is a datagram transport of its own (path()), for an
// io::PortDgramSwitch and the SCTP endpoints above it: what arrives on the
// active pair and is not a check message goes up there, and what it sends
// goes to the server's address from the chosen socket.
//
// Runs on the calling thread's event loop; all callbacks from its timers
// and sockets. Never destroy it from inside a callback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/Timer.h"

namespace refviewer {

class ViewerIce : public io::DgramHandler, public plat::Timer::Callback {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // The server has taken the chosen pair: path() carries data now.
    virtual void iceActive(ViewerIce* ice) = 0;
    // No pair was taken within the rounds allowed.
    virtual void iceGaveUp(ViewerIce* ice, const char* why) = 0;
  };

  struct Options {
    // Between two requests (each to the next pair).
    int intervalMs = 20;
    // Requests per pair before giving up.
    int maxRounds = 100;
    // Off: answer and check, but never choose a pair.
    bool activate = true;
    // Most server addresses known, given and learned.
    int maxServerAddresses = 20;
  };

  // What one side's check message holds.
  struct Message {
    uint8_t type = 0;
    bool hasRequest = false, hasReply = false;
    uint8_t requestId[16] = {};
    bool requestActive = false;
    uint8_t replyId[16] = {};
    bool replyActive = false;
  };
  static constexpr uint8_t kMarker = 0x32;
  static constexpr int kMacLength = 16;

  ViewerIce(Callback* callback, const Options& options);
  ~ViewerIce() override;
  ViewerIce(const ViewerIce&) = delete;
  ViewerIce& operator=(const ViewerIce&) = delete;

  // Binds one local socket (port 0: any free one); returns its address.
  io::IpInfo addLocal(const io::IpInfo& bindAddress);
  // Starts the checks towards the server's addresses. `ownSecret` keys what
  // this end sends, `serverSecret` what it accepts.
  void start(const std::vector<io::IpInfo>& serverAddresses,
             const plat::MBuf<unsigned char>& ownSecret,
             const plat::MBuf<unsigned char>& serverSecret);
  void stop();

  // The path for the transports above; sends throw until a pair is active.
  plat::SharedPtr<io::Dgram> path();
  bool isActive() const { return active_ >= 0; }
  // The active pair's local address and the server's address on it.
  io::IpInfo activeLocal() const;
  io::IpInfo activeServer() const;
  // Server addresses known (given and learned).
  std::vector<io::IpInfo> serverAddresses() const;
  // Check messages answered so far (a request or reply sent in return).
  int answered() const { return answered_; }

  // The wire format, for tests that write their own messages: a message
  // with the MAC over it keyed from `secret`, and the parse of one (false
  // for anything that is not a well-formed message under that key).
  static std::vector<uint8_t> encode(const Message& m, const plat::MBuf<unsigned char>& key);
  static bool decode(int length, const uint8_t* data, const plat::MBuf<unsigned char>& key,
                     Message* out);
  // The MAC key of a side's secret.
  static plat::MBuf<unsigned char> keyOf(const plat::MBuf<unsigned char>& secret);

  void dgramReadable(io::Dgram* dgram) override;
  bool handleTimeout(plat::Timer* timer) override;

 private:
  class Path;
  struct Pair {
    int local;
    io::IpInfo server;
    uint8_t id[16];
    int sent = 0;
    bool gotReply = false;
  };

  void addPair(int local, const io::IpInfo& server);
  int findPair(int local, const io::IpInfo& server) const;
  void sendRequest(int pair, bool withReply, const uint8_t* replyId, bool replyFlag);
  void sendReply(int pair, const uint8_t* replyId, bool replyFlag);
  void sendOn(int pair, const Message& m);
  void handle(int local, const io::IpInfo& from, int length, const uint8_t* data);

  Callback* callback_;
  Options options_;
  std::vector<std::unique_ptr<io::UdpDgram>> locals_;
  std::vector<io::IpInfo> servers_;
  std::vector<Pair> pairs_;
  plat::MBuf<unsigned char> sendKey_, checkKey_;
  size_t next_ = 0;
  int chosen_ = -1;
  int active_ = -1;
  int answered_ = 0;
  bool running_ = false;
  plat::Timer paceTimer_;
  plat::SharedPtr<Path> path_;
};

}  // namespace refviewer
