/*
 * Negotiates the audio line of an SDP exchange for a viewer that only receives sound, whichever
 * side makes the offer. When the viewer offers, a ViewerAudioOffer is built from a codec list,
 * write() turns it into SDP lines, and ViewerAudioAnswer::read() checks the server's reply against
 * that same offer. When the server offers, its lines go one by one into ServerAudioOffer::line(),
 * and answer() then yields both a ViewerAudioOffer to write back and a ViewerAudioAnswer saying
 * what the server will send. Both paths match codecs by the exact rtpmap text, and a payload type
 * keeps its codec across re-offers.
 */
#include "tools/refviewer/ViewerAudioSdp.h"

#include <algorithm>

#include "tools/refviewer/SdpLines.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

// The codecs looked for in a server's offer; one missing here is ignored there even if the viewer
// wants it.
constexpr AudioCodec kCodecs[] = {AudioCodec::Opus, AudioCodec::L16, AudioCodec::L24};
constexpr int kFirstPayloadType = 111;

// The viewer's wish for Opus: stereo, with in-band FEC to conceal losses.
const char* const kOpusFmtp = "stereo=1;useinbandfec=1";

}  // namespace

// The text is both written and compared whole, so a change here also changes which server lines
// are accepted.
std::string audioRtpmap(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::Opus:
      return "opus/48000/2";
    case AudioCodec::L16:
      return "L16/48000/2";
    case AudioCodec::L24:
      break;
  }
  return "L24/48000/2";
}

std::string audioEncodingName(AudioCodec codec) {
  std::string rtpmap = audioRtpmap(codec);
  return rtpmap.substr(0, rtpmap.find('/'));
}

// Names are case-sensitive, and an unknown or repeated one fails the whole list. out is assigned
// only on success, so a failed call leaves the caller's list as it was.
bool parseAudioCodecs(const std::string& text, std::vector<AudioCodec>& out) {
  std::vector<AudioCodec> list;
  for (const std::string& name : splitSdp(text, ',')) {
    AudioCodec c;
    if (name == "opus")
      c = AudioCodec::Opus;
    else if (name == "l16")
      c = AudioCodec::L16;
    else if (name == "l24")
      c = AudioCodec::L24;
    else
      return false;
    if (std::find(list.begin(), list.end(), c) != list.end()) return false;
    list.push_back(c);
  }
  out = std::move(list);
  return true;
}

// Payload types count up in list order: Opus then L16 gives 111 and 112. A repeated codec is not
// caught here but by write().
ViewerAudioOffer ViewerAudioOffer::forCodecs(const std::vector<AudioCodec>& codecs, uint32_t ssrc) {
  ViewerAudioOffer o;
  o.ssrc = ssrc;
  int pt = kFirstPayloadType;
  for (AudioCodec c : codecs) o.formats.push_back({pt++, c});
  return o;
}

// Earlier pairs of type and codec, retired ones included, are reused and never reassigned, so a
// number cannot change meaning within a session. From Opus 111 and L16 112, a re-offer of L16 and
// L24 keeps 112, gives L24 113 and retires 111; Opus gets 111 again if it returns.
ViewerAudioOffer ViewerAudioOffer::reoffer(const std::vector<AudioCodec>& codecs) const {
  ViewerAudioOffer o;
  o.mid = mid;
  o.ssrc = ssrc;
  o.pauseFeedback = pauseFeedback;
  std::vector<AudioPayload> known = formats;
  known.insert(known.end(), retired.begin(), retired.end());
  auto typeTaken = [&known](int pt) {
    return std::any_of(known.begin(), known.end(),
                       [pt](const AudioPayload& f) { return f.payloadType == pt; });
  };
  for (AudioCodec c : codecs) {
    auto it = std::find_if(known.begin(), known.end(),
                           [c](const AudioPayload& f) { return f.codec == c; });
    if (it != known.end()) {
      o.formats.push_back(*it);
      continue;
    }
    int pt = kFirstPayloadType;
    while (typeTaken(pt)) pt++;
    // Recorded at once, so that the next new codec in this loop sees the type as taken.
    known.push_back({pt, c});
    o.formats.push_back(known.back());
  }
  for (const AudioPayload& f : known)
    if (std::find(o.formats.begin(), o.formats.end(), f) == o.formats.end()) o.retired.push_back(f);
  return o;
}

// Throws ViewerError before returning any text, so a caller never gets a partial section.
// videoSsrc is needed only to make sure that the two streams differ.
std::string ViewerAudioOffer::write(const std::string& cname, uint32_t videoSsrc) const {
  auto refuse = [](const char* what) {
    throw ViewerError(ViewerError::Kind::Unsupported, std::string("SDP audio line: ") + what);
  };
  if (!isSdpToken(mid)) refuse("the MID must be one token");
  std::string s;
  auto line = [&s](const std::string& l) { s += l + "\r\n"; };
  // Port 0 is SDP's way to refuse a media line, which must still list a format; the CNAME, SSRC
  // and codecs are not checked or written here.
  if (rejected) {
    if (rejectedPayloadTypes.empty()) refuse("a rejected line keeps a payload type");
    std::string m = "m=audio 0 RTP/AVPF";
    for (int pt : rejectedPayloadTypes) {
      if (pt < 0 || pt > 127) refuse("payload types are 0 to 127");
      m += " " + std::to_string(pt);
    }
    line(m);
    line("a=mid:" + mid);
    line("a=inactive");
    return s;
  }
  if (!isSdpToken(cname)) refuse("the CNAME must be one token");
  if (ssrc == 0 || ssrc == videoSsrc) refuse("the SSRC must be its own and not 0");
  if (formats.empty()) refuse("at least one codec is needed");
  std::string m = "m=audio 9 RTP/AVPF";
  for (size_t i = 0; i < formats.size(); i++) {
    int pt = formats[i].payloadType;
    // RTP leaves 96 to 127 for types bound by an rtpmap line.
    if (pt < 96 || pt > 127) refuse("the payload types must be dynamic");
    for (size_t j = 0; j < i; j++)
      if (formats[j].payloadType == pt || formats[j].codec == formats[i].codec)
        refuse("a payload type or codec twice");
    m += " " + std::to_string(pt);
  }
  line(m);
  line("a=mid:" + mid);
  for (const AudioPayload& f : formats) {
    std::string pt = std::to_string(f.payloadType);
    line("a=rtpmap:" + pt + " " + audioRtpmap(f.codec));
    if (f.codec == AudioCodec::Opus) line("a=fmtp:" + pt + " " + kOpusFmtp);
  }
  if (pauseFeedback) line(std::string("a=rtcp-fb:* ") + kPauseFeedback);
  line("a=ssrc:" + std::to_string(ssrc) + " cname:" + cname);
  line(inactive ? "a=inactive" : "a=recvonly");
  line("a=rtcp-mux");
  line("a=rtcp-rsize");
  return s;
}

const AudioPayload* ViewerAudioAnswer::find(int payloadType) const {
  for (const AudioPayload& f : formats)
    if (f.payloadType == payloadType) return &f;
  return nullptr;
}

bool ViewerAudioAnswer::hasSsrc(uint32_t ssrc) const {
  return std::find(ssrcs.begin(), ssrcs.end(), ssrc) != ssrcs.end();
}

// Lines are consumed in a fixed order, so a server that sends the same attributes in another order
// is refused.
ViewerAudioAnswer ViewerAudioAnswer::read(SdpLines& lines, const ViewerAudioOffer& offer) {
  ViewerAudioAnswer a;
  a.present = true;
  std::vector<std::string> m = splitSdp(lines.take("m=audio "), ' ');
  if (m.size() < 3 || (m[0] != "9" && m[0] != "0") || m[1] != "RTP/AVPF")
    protocolError("SDP answer's audio line is not an RTP stream on port 9");
  bool rejected = m[0] == "0";
  // The answered formats: some of the offered, in the offer's order.
  std::vector<AudioPayload> answered;
  // The search resumes after the last match, which enforces both order and uniqueness. With 111,
  // 112 and 113 offered, "111 113" passes, while "113 111" or "111 111" fails.
  size_t nextOffered = 0;
  for (size_t i = 2; i < m.size(); i++) {
    size_t j = nextOffered;
    while (j < offer.formats.size() && std::to_string(offer.formats[j].payloadType) != m[i]) j++;
    if (j == offer.formats.size())
      protocolError(
          "SDP answer's audio payload type \"%.20s\" was not offered (or is out of "
          "order)",
          m[i].c_str());
    answered.push_back(offer.formats[j]);
    nextOffered = j + 1;
  }
  if (lines.take("a=mid:") != offer.mid) protocolError("SDP answer's audio MID is not the offer's");
  for (const AudioPayload& f : answered) {
    std::string pt = std::to_string(f.payloadType);
    lines.expect("a=rtpmap:" + pt + " " + audioRtpmap(f.codec));
    // The server's own parameters (its capture's channels and rate) only
    // describe what it sends; the payload format is fixed by the rtpmap.
    if (lines.peek("a=fmtp:" + pt + " ")) lines.take("a=fmtp:" + pt + " ");
  }
  // Feedback only as offered.
  if (offer.pauseFeedback && lines.peek("a=rtcp-fb:")) {
    lines.expect(std::string("a=rtcp-fb:* ") + kPauseFeedback);
    a.pauseFeedback = true;
  }
  readSdpSsrcs(lines, offer.ssrc, a.ssrcs, a.cnames);
  // A rejected line must be inactive, so "a=sendonly" on port 0 ends in the expect below.
  if (lines.peek("a=sendonly") && !rejected) {
    lines.expect("a=sendonly");
    a.sending = true;
  } else {
    lines.expect("a=inactive");
  }
  if (!rejected) {
    lines.expect("a=rtcp-mux");
    if (lines.peek("a=rtcp-rsize")) lines.expect("a=rtcp-rsize");
  } else if (!a.ssrcs.empty()) {
    protocolError("SDP answer names an SSRC on a rejected audio line");
  }
  if (a.sending && a.ssrcs.empty()) protocolError("SDP answer sends audio without an SSRC");
  // Formats and SSRCs stay filled only for a sending server, so find() and hasSsrc() match nothing
  // for an inactive or rejected line.
  if (a.sending) {
    a.formats = std::move(answered);
  } else {
    a.ssrcs.clear();
    a.cnames.clear();
  }
  return a;
}

// Takes one line of the audio section at a time. The m= line must come first, since an rtpmap
// counts only if its payload type is already listed.
void ServerAudioOffer::line(const std::string& l) {
  if (sdpStartsWith(l, "m=audio ")) {
    std::vector<std::string> m = splitSdp(l.substr(8), ' ');
    // Entries 0 and 1 are the port and the profile; payload types follow.
    for (size_t i = 2; i < m.size(); i++) {
      uint64_t pt = 0;
      if (!parseSdpDecimal(m[i], 127, pt))
        protocolError("SDP offer's audio payload type \"%.20s\" is bad", m[i].c_str());
      payloadTypes_.push_back(int(pt));
    }
  } else if (sdpStartsWith(l, "a=mid:")) {
    mid_ = l.substr(6);
  } else if (sdpStartsWith(l, "a=rtpmap:")) {
    size_t space = l.find(' ');
    uint64_t pt = 0;
    // An unreadable or unknown rtpmap is skipped rather than refused, as a server may offer codecs
    // the viewer lacks.
    if (space == std::string::npos || !parseSdpDecimal(l.substr(9, space - 9), 127, pt)) return;
    bool listed =
        std::find(payloadTypes_.begin(), payloadTypes_.end(), int(pt)) != payloadTypes_.end();
    for (AudioCodec c : kCodecs)
      if (listed && l.substr(space + 1) == audioRtpmap(c)) known_.push_back({int(pt), c});
  } else if (sdpStartsWith(l, "a=ssrc:")) {
    std::string rest = l.substr(7);
    uint64_t ssrc = 0;
    if (!parseSdpDecimal(rest.substr(0, rest.find(' ')), UINT32_MAX, ssrc) || ssrc == 0)
      protocolError("SDP offer's audio ssrc line \"%.60s\" is bad", rest.c_str());
    // One SSRC may have several attribute lines, so it is kept once.
    if (std::find(ssrcs_.begin(), ssrcs_.end(), uint32_t(ssrc)) == ssrcs_.end())
      ssrcs_.push_back(uint32_t(ssrc));
  } else if (l == "a=sendonly" || l == "a=sendrecv") {
    sending_ = true;
  }
}

// Formats follow the order of the server's rtpmap lines, not of wanted, and the first payload type
// listed for a codec wins. theirs is overwritten in full.
ViewerAudioOffer ServerAudioOffer::answer(const std::vector<AudioCodec>& wanted, uint32_t ssrc,
                                          ViewerAudioAnswer* theirs) const {
  if (!isSdpToken(mid_)) protocolError("SDP offer's audio line has no MID");
  if (payloadTypes_.empty()) protocolError("SDP offer's audio line has no payload type");
  ViewerAudioOffer reply;
  reply.mid = mid_;
  reply.ssrc = ssrc;
  for (const AudioPayload& f : known_) {
    bool taken = std::any_of(reply.formats.begin(), reply.formats.end(),
                             [&](const AudioPayload& g) { return g.codec == f.codec; });
    if (!taken && std::find(wanted.begin(), wanted.end(), f.codec) != wanted.end())
      reply.formats.push_back(f);
  }
  *theirs = ViewerAudioAnswer();
  theirs->present = true;
  // With no common codec, or ssrc 0 from the caller, the line is rejected and echoes the server's
  // payload types, which write() needs.
  if (reply.formats.empty() || ssrc == 0) {
    reply.formats.clear();
    reply.rejected = true;
    reply.rejectedPayloadTypes = payloadTypes_;
    return reply;
  }
  reply.inactive = !sending_;
  // Without a declared SSRC theirs is not marked as sending, even though the reply stays recvonly.
  theirs->sending = sending_ && !ssrcs_.empty();
  if (theirs->sending) {
    theirs->formats = reply.formats;
    theirs->ssrcs = ssrcs_;
  }
  return reply;
}

}  // namespace refviewer
