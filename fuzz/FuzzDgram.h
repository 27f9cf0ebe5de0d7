// A datagram transport of the targets: what is sent is kept for the target
// to look at, and what the target queues is received.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/io/Dgram.h"

namespace fuzz {

class QueueDgram : public io::Dgram {
 public:
  void send(int count, const rdr::Bytes* ranges) override {
    std::string d;
    for (int i = 0; i < count; i++)
      d.append(reinterpret_cast<const char*>(ranges[i].data), size_t(ranges[i].length));
    sent.push_back(std::move(d));
  }
  std::optional<rdr::Bytes> receive() override {
    if (incoming.empty()) return std::nullopt;
    current = std::move(incoming.front());
    incoming.pop_front();
    return rdr::Bytes{int(current.size()), reinterpret_cast<const uint8_t*>(current.data())};
  }
  void setHandler(io::DgramHandler* h) override { handler = h; }
  const char* displayName() override { return "fuzz"; }
  const char* myEndpoint() override { return "fuzz"; }
  int mtu() override { return 1400; }
  int maxRecvSize() override { return 65535; }

  std::vector<std::string> sent;
  std::deque<std::string> incoming;
  std::string current;
  io::DgramHandler* handler = nullptr;
};

}  // namespace fuzz
