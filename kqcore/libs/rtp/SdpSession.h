// A whole SDP description: the reader of received offers and answers, their
// checks, and the writer of the server's own.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/libs/rtp/SdpGroup.h"
#include "kqcore/libs/rtp/SdpMedia.h"

namespace plat {
class BoolParameter;
class LogSrc;
}  // namespace plat
namespace rdr {
class OutStream;
}

namespace rtp {

class SdpSession {
 public:
  // An empty description, to be filled by parse.
  SdpSession() = default;
  // A local description: "IN IP4 0.0.0.0", "c=" and "t=" lines and an empty
  // BUNDLE group.
  SdpSession(const char* sessionName, uint64_t sessionId, uint64_t sessionVersion);

  // `_SdpRawLog`: dumps show the text rather than the summary.
  static plat::BoolParameter& rawLogParam();

  // Replaces the content with the description in `text`; throws
  // plat::Exception (plat::BadNum for numbers) at the first fault.
  void parse(const char* text);
  // Lines joined by CR LF, none after the last.
  void write(rdr::OutStream& out) const;
  plat::String toText() const;
  // Debug lines on `log`.
  void dump(plat::LogSrc& log) const;

  // Throws unless a received description is usable: one BUNDLE group whose
  // RTP sections multiplex RTCP and name their sending sources.
  void validate() const;
  // Port 0 only with "bundle-only".
  void checkPorts() const;
  // Throws "Mismatched SDP answer..." unless this answers `offer`.
  void checkAnswer(const SdpSession& offer) const;

  const SdpGroup& bundleGroup() const;
  SdpGroup& bundleGroup();
  // The section with this MID, or null; two of them throw, and so does none
  // when `required`.
  const SdpMedia* findMedia(const char* mid, bool required) const;
  SdpMedia* findMedia(const char* mid, bool required);
  bool hasSsrc(uint32_t ssrc) const;
  std::vector<uint32_t> allSsrcs() const;

  int version = 0;
  plat::String userName;
  // Net type, address type and address: "IN IP4 0.0.0.0".
  plat::String originAddress;
  plat::String sessionName;
  uint64_t sessionId = 0;
  uint64_t sessionVersion = 0;
  // Session lines other than "v=", "o=", "s=" and "a=", whole.
  std::vector<plat::String> lines;
  // Session attributes other than groups, without "a=".
  std::vector<plat::String> attributes;
  std::vector<SdpGroup> groups;
  std::vector<SdpMedia> media;

 private:
  void parseOrigin(const char* text);
};

}  // namespace rtp
