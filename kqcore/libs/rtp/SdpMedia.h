// One media section ("m=" line and what follows it) of an SDP description.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Uuid.h"
#include "kqcore/libs/rtp/MediaFormat.h"
#include "kqcore/libs/rtp/SdpRtcpFb.h"
#include "kqcore/libs/rtp/SdpSsrc.h"

namespace plat {
class LogSrc;
}
namespace rdr {
class OutStream;
}

namespace rtp {

class SdpLines;

class SdpMedia {
 public:
  // Bit 0: the describing side sends; bit 1: it receives.
  enum Direction { kInactive = 0, kSendOnly = 1, kRecvOnly = 2, kSendRecv = 3 };
  // "inactive", "sendonly", "recvonly", "sendrecv".
  static const char* directionName(int direction);

  // Reads the section that begins at the next line ("m="), up to the next
  // line that is neither one of its optional lines nor an attribute.
  void parse(SdpLines& lines);
  // Each line preceded by CR LF: a section always follows the session lines.
  void write(rdr::OutStream& out) const;
  // A summary at debug level.
  void dump(plat::LogSrc& log) const;

  // Audio or video over "RTP/AVP" or "RTP/AVPF".
  bool isRtp() const;
  bool hasAttribute(const char* attribute) const;
  bool hasSsrc(uint32_t ssrc) const;
  const MediaFormat* findFormat(int payloadType) const;
  MediaFormat* findFormat(int payloadType);
  // Encoding names compare ignoring ASCII case, as media type names do.
  const MediaFormat* findFormatByName(const char* encodingName) const;
  // A format of `list` has the payload type of one of ours but differs.
  bool formatsConflict(const std::vector<MediaFormat>& list) const;
  // The same media, protocol, formats and MID, port 0, inactive, nothing else.
  SdpMedia makeRejected() const;
  // Throws "Mismatched SDP answer..." unless this section answers `offer`.
  void checkAnswer(const SdpMedia& offer) const;

  plat::String media;
  plat::String protocol;
  plat::String mid;
  int port = 0;
  int direction = kSendRecv;
  // Whole "i=", "c=", "b=" and "k=" lines.
  std::vector<plat::String> lines;
  // Other attributes, without "a=".
  std::vector<plat::String> attributes;
  std::vector<MediaFormat> formats;
  std::vector<SdpRtcpFb> feedback;
  std::vector<SdpSsrc> ssrcs;
  // The track that made a local section; never written, zero when parsed.
  plat::Uuid trackIdentity;

 private:
  void parseMLine(const char* text);
  void parseAttribute(const char* text);
  void parseSsrc(const char* text);
  void parseRtcpFb(const char* text);
  void parseRtpmap(const char* text);
  void parseFmtpAttr(const char* text);
  int parsePayloadType(const char* text) const;
  // The format of the payload type that starts `text`, or "Bad SDP <attr>
  // attr"; `rest` receives what follows the space after it (null if none).
  MediaFormat& formatOf(const char* text, const char* attr, const char** rest);
};

}  // namespace rtp
