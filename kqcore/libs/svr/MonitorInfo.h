// The wire form of the monitor record that the agent sends the server and
// the server relays to viewers: three flags, a value, a rectangle and two
// texts (the id and the name), whose meaning the agent and the viewers
// share. A third text is read and dropped and always written empty.
#pragma once

#include <cstdint>
#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/MonitorInfo.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace rfbext {

// Texts read empty are null; two records are equal when every field is.
using MonitorInfo = plat::MonitorInfo;

// A record or id that does not pass the checks below.
class BadMonitorData : public plat::ProtocolError {
 public:
  using plat::ProtocolError::ProtocolError;
};

// At most this many records travel in one list (the count is one byte).
constexpr size_t kMaxMonitors = 255;

// Reads one record. A rectangle whose corners are not ordered or lie outside
// the 16-bit coordinates of a framebuffer, or a text holding a zero byte,
// throws BadMonitorData once the whole record has been read.
void readMonitorInfo(rdr::InStream& is, MonitorInfo& m);
void writeMonitorInfo(rdr::OutStream& os, const MonitorInfo& m);
// A U8-length monitor id or name; a zero byte throws BadMonitorData (it
// would cut the text where it is passed on).
std::string readMonitorText(rdr::InStream& is);

}  // namespace rfbext
