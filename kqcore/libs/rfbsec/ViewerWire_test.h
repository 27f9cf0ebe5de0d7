// The viewer's end of a test connection, so that one scripted viewer can
// talk to an in-process server connection or to a server process.
#pragma once

#include <cstddef>
#include <string>

namespace rfbsec::test {

class ViewerWire {
 public:
  virtual ~ViewerWire() = default;
  // Writes all the bytes to the server.
  virtual void send(const std::string& bytes) = 0;
  // The next n bytes from the server; fewer, with a test failure, when they
  // do not come in time.
  virtual std::string take(size_t n) = 0;
};

}  // namespace rfbsec::test
