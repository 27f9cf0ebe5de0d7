/*
 * Turns the text of one media section into fields and back, and checks an answer's section against
 * the offered one. Parsing is a single pass: the m= line sets the protocol and lists the payload
 * types, and the attributes after it look those formats up to complete them or to attach feedback.
 * Malformed input throws, possibly with the section half filled, so a section whose parse threw
 * should be dropped. Writing follows a fixed order, which need not be the order read.
 */
#include "kqcore/libs/rtp/SdpMedia.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/libs/rtp/SdpText.h"

namespace rtp {

namespace {

// Indexed by the Direction value, so the order must follow the enum; both directionName and
// parseAttribute rely on it.
const char* const kDirectionNames[] = {"inactive", "sendonly", "recvonly", "sendrecv"};

[[noreturn]] void mismatched() {
  throw plat::Exception("Mismatched SDP answer");
}

}  // namespace

const char* SdpMedia::directionName(int direction) {
  // The mask keeps any value inside the table: 5 would give "sendonly".
  return kDirectionNames[direction & 3];
}

void SdpMedia::parse(SdpLines& in) {
  // Has to come first, since the attributes are checked against the formats and the protocol it
  // sets.
  parseMLine(in.take("m="));
  for (const char* prefix : {"i=", "c=", "b=", "k="}) in.takeAll(prefix, lines);
  while (in.nextIs("a=")) parseAttribute(in.take("a="));
  // Checked only after the last attribute, because an SSRC's cname may follow its other
  // attributes.
  for (const SdpSsrc& s : ssrcs)
    if (s.cname.isNull()) throw plat::Exception("Missing SDP ssrc: cname: attr");
}

void SdpMedia::parseMLine(const char* text) {
  std::vector<plat::String> fields = sdpFields(text);
  // Two fields are enough to check the port, so "audio 99999" reports the port and not the missing
  // fields. A protocol and at least one format are required after that.
  if (fields.size() < 2) throw plat::Exception("Bad SDP line m=");
  media = std::move(fields[0]);
  port = plat::parseInt(fields[1], 10, "Bad SDP line m= port", 0, 65535);
  if (fields.size() < 4) throw plat::Exception("Bad SDP line m=");
  // Must be set before the loop below, as parsePayloadType reads it to choose the upper limit. The
  // formats start with a payload type only; a=rtpmap and a=fmtp fill in the rest.
  protocol = std::move(fields[2]);
  for (size_t i = 3; i < fields.size(); i++)
    formats.emplace_back(parsePayloadType(fields[i]), nullptr, -1, nullptr, nullptr);
}

int SdpMedia::parsePayloadType(const char* text) const {
  // RTP carries the payload type in seven bits, hence 127; other protocols may use any
  // non-negative int.
  int max = std::strstr(protocol.c_str(), "RTP/") ? 127 : INT_MAX;
  return plat::parseInt(text, 10, "Bad SDP payload type", 0, max);
}

void SdpMedia::parseAttribute(const char* text) {
  // A direction has no value part, so the whole text must match. If several are given, the last
  // one holds.
  for (int d = kInactive; d <= kSendRecv; d++) {
    if (std::strcmp(text, kDirectionNames[d]) == 0) {
      direction = d;
      return;
    }
  }
  if (plat::strStartsWith(text, "mid:")) {
    mid = plat::String(text + 4);
  } else if (plat::strStartsWith(text, "ssrc:")) {
    parseSsrc(text + 5);
  } else if (plat::strStartsWith(text, "rtcp-fb:")) {
    parseRtcpFb(text + 8);
  } else if (plat::strStartsWith(text, "rtpmap:")) {
    parseRtpmap(text + 7);
  } else if (plat::strStartsWith(text, "fmtp:")) {
    parseFmtpAttr(text + 5);
  } else {
    // Whatever is not understood here, such as "rtcp-mux", is kept word for word so that write can
    // repeat it and hasAttribute can find it.
    attributes.emplace_back(text);
  }
}

void SdpMedia::parseSsrc(const char* text) {
  std::vector<plat::String> fields = sdpFields(text, 2);
  uint32_t ssrc = plat::parseUInt(fields[0], 10, "Bad SDP ssrc: attr");
  if (fields.size() < 2 || fields[1].empty()) throw plat::Exception("Truncated SDP attr");
  // Lines with the same SSRC collect in one entry. The pointer stays valid because the vector does
  // not grow after it is set.
  SdpSsrc* entry = nullptr;
  for (SdpSsrc& s : ssrcs)
    if (s.ssrc == ssrc) entry = &s;
  if (!entry) {
    entry = &ssrcs.emplace_back();
    entry->ssrc = ssrc;
  }
  const char* attr = fields[1];
  if (plat::strStartsWith(attr, "cname:")) {
    if (!entry->cname.isNull()) throw plat::Exception("Repeated SDP ssrc: cname: attr");
    entry->cname = plat::String(attr + 6);
  } else {
    entry->attributes.push_back(std::move(fields[1]));
  }
}

void SdpMedia::parseRtcpFb(const char* text) {
  std::vector<plat::String> fields = sdpFields(text, 4);
  // -1 stands for "*", all formats, and write turns it back into "*". It cannot clash with a
  // parsed payload type, which is at least 0.
  int pt = -1;
  if (std::strcmp(fields[0], "*") != 0) {
    pt = parsePayloadType(fields[0]);
    if (!findFormat(pt)) throw plat::Exception(0, "Bad SDP %s attr", "rtcp-fb:");
  }
  // Every entry has a type; without one there is nothing to match or write.
  if (fields.size() < 2) throw plat::Exception(0, "Bad SDP %s attr", "rtcp-fb:");
  // Missing fields become null and are left out when written: "96 goog-remb" has no subtype, while
  // "* ccm pause nowait" fills all four.
  feedback.emplace_back(pt, fields[1], fields.size() > 2 ? fields[2].get() : nullptr,
                        fields.size() > 3 ? fields[3].get() : nullptr);
}

MediaFormat& SdpMedia::formatOf(const char* text, const char* attr, const char** rest) {
  // For "96 VP8/90000" the field is "96" and `rest` points at "VP8/90000" inside `text`, so it
  // lives no longer than `text`. The returned reference holds until `formats` changes.
  const char* space = std::strchr(text, ' ');
  plat::String field = plat::strDup(text, space ? int(space - text) : -1);
  MediaFormat* format = findFormat(parsePayloadType(field));
  if (!format) throw plat::Exception(0, "Bad SDP %s attr", attr);
  *rest = space ? space + 1 : nullptr;
  return *format;
}

void SdpMedia::parseRtpmap(const char* text) {
  const char* rest;
  MediaFormat& format = formatOf(text, "rtpmap:", &rest);
  // A null name means that no rtpmap has been seen for this format.
  if (!format.encodingName.isNull()) throw plat::Exception("Duplicate SDP rtpmap: attr");
  // "opus/48000/2" splits into name opus, clock rate 48000 and parameters "2". "VP8/90000" has no
  // second slash, so all after the first is the clock rate and the parameters stay null.
  const char* slash = rest ? std::strchr(rest, '/') : nullptr;
  if (!slash) throw plat::BadNum("Bad SDP rtpmap: attr");
  const char* slash2 = std::strchr(slash + 1, '/');
  plat::String clock = plat::strDup(slash + 1, slash2 ? int(slash2 - slash - 1) : -1);
  format.clockRate = plat::parseInt(clock, 10, "Bad SDP rtpmap: attr", 0, INT_MAX);
  format.encodingName = plat::strDup(rest, int(slash - rest));
  format.encodingParams = plat::String(slash2 ? slash2 + 1 : nullptr);
}

void SdpMedia::parseFmtpAttr(const char* text) {
  const char* rest;
  MediaFormat& format = formatOf(text, "fmtp:", &rest);
  if (!format.fmtp.isNull()) throw plat::Exception("Duplicate SDP fmtp: attr");
  // With nothing after the payload type `rest` is null, and the format stays as if it had no fmtp.
  format.fmtp = plat::String(rest);
}

void SdpMedia::write(rdr::OutStream& out) const {
  SdpTextOut text(out, false);
  text.line("m=%s %d %s", media.c_str(), port, protocol.c_str());
  for (const MediaFormat& f : formats) text.append(" %d", f.payloadType);
  // An m= line without formats has only three fields, which parseMLine refuses.
  PLAT_ASSERT_WARN(!formats.empty());
  for (const plat::String& l : lines) text.line("%s", l.c_str());
  if (!mid.isNull()) text.line("a=mid:%s", mid.get());
  for (const MediaFormat& f : formats) {
    // A format without a name appears only as its number in the m= line.
    if (f.encodingName.isNull()) continue;
    text.line("a=rtpmap:%d %s/%d", f.payloadType, f.encodingName.get(), f.clockRate);
    if (!f.encodingParams.isNull()) text.append("/%s", f.encodingParams.get());
    if (!f.fmtp.isNull()) text.line("a=fmtp:%d %s", f.payloadType, f.fmtp.get());
  }
  for (const SdpRtcpFb& fb : feedback) {
    if (fb.payloadType == -1)
      text.line("a=rtcp-fb:* %s", fb.type.c_str());
    else
      text.line("a=rtcp-fb:%d %s", fb.payloadType, fb.type.c_str());
    if (!fb.subtype.isNull()) text.append(" %s", fb.subtype.get());
    if (!fb.parameters.isNull()) text.append(" %s", fb.parameters.get());
  }
  for (const SdpSsrc& s : ssrcs) {
    // The cname line comes first for each source, and parse requires one, so sources added in code
    // need a cname too.
    text.line("a=ssrc:%u cname:%s", s.ssrc, s.cname.c_str());
    for (const plat::String& a : s.attributes) text.line("a=ssrc:%u %s", s.ssrc, a.c_str());
  }
  // RTP sections always state their direction; others only when it differs from the default,
  // sendrecv.
  if (std::strstr(protocol.c_str(), "RTP/") || direction != kSendRecv)
    text.line("a=%s", directionName(direction));
  for (const plat::String& a : attributes) text.line("a=%s", a.c_str());
}

void SdpMedia::dump(plat::LogSrc& log) const {
  // Returns before any text is built, so a disabled debug level costs next to nothing.
  if (!log.enabled(plat::LogSrc::kDebug)) return;
  std::string summary = std::string("  ") + protocol.c_str() + " " + media.c_str() + " stream (";
  if (!mid.isNull()) summary += std::string("mid=") + mid.get();
  summary += " SSRC=";
  for (size_t i = 0; i < ssrcs.size(); i++)
    summary += (i ? "," : "") + std::to_string(ssrcs[i].ssrc);
  summary += std::string(" direction=") + directionName(direction) + ")";
  log.debug("%s", summary.c_str());
  for (const MediaFormat& f : formats) {
    if (f.encodingName.isNull()) {
      log.debug("    <%d>", f.payloadType);
      continue;
    }
    plat::String line = plat::String::format("    format %d: %s/%d", f.payloadType,
                                             f.encodingName.get(), f.clockRate);
    std::string text = line.c_str();
    if (!f.encodingParams.isNull()) text += std::string("/") + f.encodingParams.get();
    if (!f.fmtp.isNull()) text += std::string(" fmtp:") + f.fmtp.get();
    log.debug("%s", text.c_str());
  }
}

bool SdpMedia::isRtp() const {
  // Compares the whole protocol: "RTP/SAVPF" is not accepted here, although parsePayloadType still
  // limits its payload types to 127.
  return (media == "audio" || media == "video") &&
         (protocol == "RTP/AVP" || protocol == "RTP/AVPF");
}

bool SdpMedia::hasAttribute(const char* attribute) const {
  for (const plat::String& a : attributes)
    if (a == attribute) return true;
  return false;
}

bool SdpMedia::hasSsrc(uint32_t ssrc) const {
  for (const SdpSsrc& s : ssrcs)
    if (s.ssrc == ssrc) return true;
  return false;
}

const MediaFormat* SdpMedia::findFormat(int payloadType) const {
  for (const MediaFormat& f : formats)
    if (f.payloadType == payloadType) return &f;
  return nullptr;
}

MediaFormat* SdpMedia::findFormat(int payloadType) {
  // as_const selects the const overload; without it this method would call itself. Casting the
  // const away is valid because the object is not const here.
  return const_cast<MediaFormat*>(std::as_const(*this).findFormat(payloadType));
}

const MediaFormat* SdpMedia::findFormatByName(const char* encodingName) const {
  // A null name matches nothing, on either side. Among equal names the first in format order wins.
  for (const MediaFormat& f : formats)
    if (!f.encodingName.isNull() && encodingName && strcasecmp(f.encodingName, encodingName) == 0)
      return &f;
  return nullptr;
}

bool SdpMedia::formatsConflict(const std::vector<MediaFormat>& list) const {
  for (const MediaFormat& f : list) {
    // Only payload types present on both sides can conflict: 96 as VP8 here and H264 in the list
    // does, a type we do not use does not.
    const MediaFormat* ours = findFormat(f.payloadType);
    if (ours && !(*ours == f)) return true;
  }
  return false;
}

SdpMedia SdpMedia::makeRejected() const {
  SdpMedia r;
  r.media = media;
  r.protocol = protocol;
  // The formats stay because an m= line needs at least one to be readable; sources, feedback and
  // attributes are left empty.
  r.formats = formats;
  r.mid = mid;
  r.port = 0;
  r.direction = kInactive;
  return r;
}

void SdpMedia::checkAnswer(const SdpMedia& offer) const {
  // Port 0 passes whatever port was offered, since that is how a section is rejected.
  if (!(media == offer.media) || (port != 0 && port != offer.port) || !(protocol == offer.protocol))
    mismatched();
  // An offer without a MID leaves the answer's MID unchecked.
  if (!offer.mid.isNull() && !(mid == offer.mid)) mismatched();
  // What the offerer sends the answerer receives, and the other way round.
  int mirrored = ((offer.direction & kSendOnly) << 1) | ((offer.direction & kRecvOnly) >> 1);
  // The answer may do less than the mirrored direction but not more: an offered sendonly (1)
  // mirrors to recvonly (2), so recvonly and inactive pass, while sendrecv leaves 3 & ~2 = 1 and
  // throws.
  if (direction & ~mirrored) mismatched();
  // An answer may leave out or reorder formats, but each one it keeps must equal an offered one,
  // not just share its payload type.
  for (const MediaFormat& f : formats) {
    bool offered = false;
    for (const MediaFormat& o : offer.formats) offered = offered || o == f;
    if (!offered) mismatched();
  }
  // Feedback may likewise be dropped but not added.
  for (const SdpRtcpFb& fb : feedback) {
    bool offered = false;
    for (const SdpRtcpFb& o : offer.feedback) offered = offered || rtcpFbMatch(o, fb, false);
    if (!offered) mismatched();
  }
  // The offer is not consulted here: an extmap in the answer throws even if the offer had the same
  // one.
  for (const plat::String& a : attributes)
    if (plat::strStartsWith(a, "extmap:"))
      throw plat::Exception("Mismatched SDP answer (contains extmap)");
}

}  // namespace rtp
