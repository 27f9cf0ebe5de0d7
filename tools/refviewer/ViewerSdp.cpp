/*
 * Turns the viewer's stream settings into SDP text, and turns SDP from the server back into
 * checked fields. ViewerSdpOffer::write checks its fields first and then emits lines in a fixed
 * order. ViewerSdpAnswer::read walks an answer in that same order, comparing it with the offer, so
 * the caller must pass the offer that was really sent. readServerOffer works the other way round:
 * it scans a server's offer loosely for the lines it needs and fills in the viewer's answer, which
 * write can then turn into text. The two text parsers return false on bad input, while the readers
 * and write report it by throwing.
 */
#include "tools/refviewer/ViewerSdp.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "tools/refviewer/SdpLines.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

// Offers and answers are matched against the whole string "RFB/100000", so a change of case or a
// trailing "/2" makes the codec a different one.
const char* const kCodecName = "RFB";
const int kClockRate = 100000;

// An empty list gives an empty string; {16, 1, 0} gives "16,1,0".
std::string joinInts(const std::vector<int>& list) {
  std::string out;
  for (int v : list) {
    if (!out.empty()) out += ',';
    out += std::to_string(v);
  }
  return out;
}

// Name/value pairs split at ";", each trimmed and cut at its first "=".
std::vector<std::pair<std::string, std::string>> fmtpParams(const std::string& fmtp) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string fragment : splitSdp(fmtp, ';')) {
    const char* space = " \t\r\n";
    size_t first = fragment.find_first_not_of(space);
    // A blank fragment, such as the one after a closing ";", has to be dropped here, since substr
    // would throw for a start of npos.
    if (first == std::string::npos) continue;
    fragment = fragment.substr(first, fragment.find_last_not_of(space) - first + 1);
    size_t eq = fragment.find('=');
    // A fragment without "=" is skipped, not refused. A second "=" stays in the value: "a=b=c"
    // gives "a" and "b=c".
    if (eq == std::string::npos) continue;
    out.emplace_back(fragment.substr(0, eq), fragment.substr(eq + 1));
  }
  return out;
}

// Needs a.fmtp to be set already and fills the server fields from it. Each of the three sprop
// names must come exactly once, in any order; other names are ignored. The flags, not the values,
// show what was seen, because an empty sprop-enc is a valid empty list.
void readServerFmtp(ViewerSdpAnswer& a) {
  bool haveEnc = false, havePf = false, haveSize = false;
  for (const auto& [name, value] : fmtpParams(a.fmtp)) {
    if (name == "sprop-enc") {
      if (haveEnc || !parseEncodingList(value, a.serverEncodings))
        protocolError("SDP answer's sprop-enc \"%.80s\" is not one encoding list", value.c_str());
      haveEnc = true;
    } else if (name == "sprop-pf") {
      PixelFormat pf;
      // The parse is only a check: the parsed format is dropped and the text itself is kept.
      if (havePf || !parsePixelFormatText(value, pf))
        protocolError("SDP answer's sprop-pf \"%.80s\" is not one pixel format", value.c_str());
      a.serverPixelFormat = value;
      havePf = true;
    } else if (name == "sprop-init-size") {
      std::vector<std::string> sides = splitSdp(value, ',');
      uint64_t w = 0, h = 0;
      // The INT_MAX limit makes the casts to int below exact: "1920,1080" passes,
      // "1920,2147483648" does not.
      if (haveSize || sides.size() != 2 || !parseSdpDecimal(sides[0], INT_MAX, w) ||
          !parseSdpDecimal(sides[1], INT_MAX, h))
        protocolError("SDP answer's sprop-init-size \"%.80s\" is not one size", value.c_str());
      a.width = int(w);
      a.height = int(h);
      haveSize = true;
    }
  }
  if (!haveEnc || !havePf || !haveSize)
    protocolError("SDP answer's fmtp \"%.80s\" lacks sprop-enc, sprop-pf or sprop-init-size",
                  a.fmtp.c_str());
}

}  // namespace

bool parseEncodingList(const std::string& text, std::vector<int>& out) {
  // Numbers gather in a local list, so a bad token late in the text leaves out as it was.
  std::vector<int> list;
  if (!text.empty()) {
    for (const std::string& token : splitSdp(text, ',')) {
      bool negative = !token.empty() && token[0] == '-';
      uint64_t v = 0;
      // The sign is cut off and the rest checked as a magnitude, whose limit is one higher for
      // negative numbers. For "-2147483648" v is 2147483648, which is negated in 64 bits because
      // an int could not hold it before the sign is applied.
      if (!parseSdpDecimal(negative ? token.substr(1) : token, negative ? 0x80000000u : INT_MAX, v))
        return false;
      list.push_back(negative ? int(-int64_t(v)) : int(v));
    }
  }
  out = std::move(list);
  return true;
}

std::string pixelFormatText(const PixelFormat& pf) {
  std::string s =
      std::to_string(pf.depth) + "/" + std::to_string(pf.bpp) + "," + (pf.bigEndian ? "be" : "le");
  // A palette format has no maxima or shifts to write. alphaShift is left out of both forms, so
  // writing and parsing again loses it.
  if (!pf.trueColour) return s + ",pal";
  for (int v : {pf.redMax, pf.redShift, pf.greenMax, pf.greenShift, pf.blueMax, pf.blueShift})
    s += "," + std::to_string(v);
  return s;
}

bool parsePixelFormatText(const std::string& text, PixelFormat& out) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  // For "24/32,le,255,16,255,8,255,0" the depth is the 24 before the slash, and t holds eight
  // tokens: 32, le and the six colour numbers.
  std::vector<std::string> t = splitSdp(text.substr(slash + 1), ',');
  uint64_t depth = 0, bpp = 0;
  // The size test must stay ahead of the reads of t[0] and t[1].
  if (!parseSdpDecimal(text.substr(0, slash), 255, depth) || t.size() < 3 ||
      !parseSdpDecimal(t[0], 255, bpp) || (t[1] != "be" && t[1] != "le"))
    return false;
  PixelFormat pf;
  pf.depth = int(depth);
  pf.bpp = int(bpp);
  pf.bigEndian = t[1] == "be";
  // "pal" counts only as the last of three tokens; "24/32,le,pal,x" falls through and fails the
  // size test below.
  if (t.size() == 3 && t[2] == "pal") {
    pf.trueColour = false;
    pf.redMax = pf.greenMax = pf.blueMax = 0;
    pf.redShift = pf.greenShift = pf.blueShift = 0;
    out = pf;
    return true;
  }
  // Eight tokens are bpp, byte order and three max/shift pairs; ten add the alpha pair.
  if (t.size() != 8 && t.size() != 10) return false;
  uint64_t v[8] = {};
  // Even positions are maxima, up to 65535, and odd ones are shifts, up to 255. Without an alpha
  // pair v[6] and v[7] stay 0.
  for (size_t i = 0; i < t.size() - 2; i++)
    if (!parseSdpDecimal(t[i + 2], i % 2 == 0 ? 65535 : 255, v[i])) return false;
  pf.trueColour = true;
  pf.redMax = int(v[0]);
  pf.redShift = int(v[1]);
  pf.greenMax = int(v[2]);
  pf.greenShift = int(v[3]);
  pf.blueMax = int(v[4]);
  pf.blueShift = int(v[5]);
  // An alpha channel has no place in the wire form; the shift says where
  // its byte sits.
  pf.alphaShift = t.size() == 10 && v[6] != 0 ? int(v[7]) : -1;
  out = pf;
  return true;
}

const std::vector<std::string>& ViewerSdpOffer::feedback() {
  // The order is part of the contract: write emits the entries in it, and read accepts the
  // server's choice only in the same order.
  static const std::vector<std::string> list = {"nack", "ccm fir", kPauseFeedback};
  return list;
}

std::string ViewerSdpOffer::fmtp() const {
  std::string s = "enc=" + joinInts(encodings);
  if (!pixelFormat.empty()) s += ";pf=" + pixelFormat;
  return s;
}

std::string ViewerSdpOffer::write() const {
  auto refuse = [](const char* what) {
    throw ViewerError(ViewerError::Kind::Unsupported, std::string("SDP offer: ") + what);
  };
  // The token checks keep spaces and line breaks out of the text. A CNAME of "a\r\na=x" would
  // otherwise add a line of its own.
  if (!isSdpToken(mid)) refuse("the MID must be one token");
  if (!isSdpToken(cname)) refuse("the CNAME must be one token");
  if (ssrc == 0) refuse("the SSRC must not be 0");
  if (payloadType < 96 || payloadType > 127) refuse("the payload type must be dynamic");
  if (encodings.empty()) refuse("at least one encoding is needed");
  if (audio && audio->mid == mid) refuse("the audio line needs its own MID");
  // Parsed only as a check, since the text is written as it stands. A ";" inside it would start
  // another fmtp parameter.
  PixelFormat pf;
  if (!pixelFormat.empty() && !parsePixelFormatText(pixelFormat, pf))
    refuse("the pixel format is not a pixel-format text");
  std::string pt = std::to_string(payloadType);
  std::string s;
  auto line = [&s](const std::string& l) { s += l + "\r\n"; };
  line("v=0");
  line("o=- " + std::to_string(sessionId) + " " + std::to_string(sessionVersion) +
       " IN IP4 0.0.0.0");
  line("s=-");
  line("c=IN IP4 0.0.0.0");
  line("t=0 0");
  // A rejected audio line is left out of the bundle, yet its section is still written below,
  // because an SDP answer keeps a media section for each one offered.
  line("a=group:BUNDLE " + mid + (audio && !audio->rejected ? " " + audio->mid : ""));
  line("m=video 9 RTP/AVPF " + pt);
  line("a=mid:" + mid);
  line("a=rtpmap:" + pt + " " + kCodecName + "/" + std::to_string(kClockRate));
  line("a=fmtp:" + pt + " " + fmtp());
  for (const std::string& fb : feedback()) line("a=rtcp-fb:* " + fb);
  line("a=ssrc:" + std::to_string(ssrc) + " cname:" + cname);
  line("a=recvonly");
  line("a=rtcp-mux");
  line("a=rtcp-rsize");
  if (audio) s += audio->write(cname, ssrc);
  // Checked last so that the audio section counts too. This is also the only limit on the length
  // of the CNAME and the encoding list.
  if (s.size() > kMaxSdpLength) refuse("the offer is longer than the server reads");
  return s;
}

ViewerSdpAnswer ViewerSdpAnswer::readServerOffer(const std::string& text, ViewerSdpOffer* answer) {
  if (text.size() > kMaxSdpLength) protocolError("SDP offer of %zu bytes is too long", text.size());
  // One pass with a little state: inVideo and inAudio say whose section the current line is in,
  // and lines that match no branch are skipped. *answer is input as well as output, as its audio
  // line gives the wanted codecs and SSRC. After a throw its MID may already be replaced.
  ViewerSdpAnswer a;
  bool inVideo = false, haveVideo = false, inAudio = false, haveAudio = false;
  ServerAudioOffer serverAudio;
  std::string pt;
  for (const std::string& line : splitSdp(text, '\n')) {
    // Lines may end in CR LF or in LF alone here, unlike in read.
    std::string l = !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
    if (sdpStartsWith(l, "o=")) {
      std::vector<std::string> o = splitSdp(l.substr(2), ' ');
      uint64_t id = 0, version = 0;
      if (o.size() != 6 || !parseSdpDecimal(o[1], UINT64_MAX, id) ||
          !parseSdpDecimal(o[2], UINT64_MAX, version))
        protocolError("SDP offer's origin line \"%.80s\" is bad", l.c_str());
      a.sessionId = id;
      a.sessionVersion = version;
    } else if (sdpStartsWith(l, "m=")) {
      // Only the first video stream is the viewer's.
      inVideo = !haveVideo && sdpStartsWith(l, "m=video ");
      // Once set, haveVideo makes inVideo false at a later m=video line, so the attributes of a
      // second video section are passed over.
      haveVideo = haveVideo || inVideo;
      // The viewer's answer has its video line first, as its offers do.
      inAudio = !haveAudio && sdpStartsWith(l, "m=audio ");
      if (inAudio && !haveVideo)
        protocolError("SDP offer's audio stream comes before its video stream");
      haveAudio = haveAudio || inAudio;
      if (inAudio) serverAudio.line(l);
    } else if (inAudio) {
      serverAudio.line(l);
    } else if (inVideo && sdpStartsWith(l, "a=mid:")) {
      answer->mid = l.substr(6);
    } else if (inVideo && sdpStartsWith(l, "a=rtpmap:")) {
      // In "a=rtpmap:96 RFB/100000" the number starts at 9 and the space is at 11, which gives
      // "96". The first matching payload type wins; other codecs are passed over.
      size_t space = l.find(' ');
      uint64_t n = 0;
      if (space != std::string::npos && pt.empty() &&
          l.substr(space + 1) == std::string(kCodecName) + "/" + std::to_string(kClockRate) &&
          parseSdpDecimal(l.substr(9, space - 9), 127, n) && n >= 96)
        pt = l.substr(9, space - 9);
    } else if (inVideo && sdpStartsWith(l, "a=ssrc:")) {
      uint64_t ssrc = 0;
      std::string rest = l.substr(7);
      if (!parseSdpDecimal(rest.substr(0, rest.find(' ')), UINT32_MAX, ssrc) || ssrc == 0)
        protocolError("SDP offer's ssrc line \"%.60s\" is bad", rest.c_str());
      // An SSRC may have several attribute lines; it is listed once, in order of first appearance.
      if (std::find(a.ssrcs.begin(), a.ssrcs.end(), uint32_t(ssrc)) == a.ssrcs.end())
        a.ssrcs.push_back(uint32_t(ssrc));
    } else if (inVideo && (l == "a=sendonly" || l == "a=sendrecv")) {
      a.sending = true;
    } else if (inVideo && sdpStartsWith(l, "a=fmtp:" + pt + " ") && !pt.empty()) {
      // Taken only after the rtpmap line has set pt. The 8 covers "a=fmtp:" and the space after
      // the number, so with "96" the text starts at 10.
      a.fmtp = l.substr(8 + pt.size());
    }
  }
  if (pt.empty()) protocolError("SDP offer has no video stream of the RFB codec");
  // Cannot fail: pt was accepted above as a decimal from 96 to 127.
  a.payloadType = std::stoi(pt);
  // A direction line alone is not enough; without an SSRC there is no stream to receive.
  if (a.ssrcs.empty()) a.sending = false;
  answer->sessionId = a.sessionId;
  answer->sessionVersion = a.sessionVersion;
  answer->payloadType = a.payloadType;
  if (haveAudio) {
    // Collected from the viewer's own audio line before the assignment below replaces it.
    std::vector<AudioCodec> wanted;
    if (answer->audio)
      for (const AudioPayload& f : answer->audio->formats) wanted.push_back(f.codec);
    answer->audio = serverAudio.answer(wanted, answer->audio ? answer->audio->ssrc : 0, &a.audio);
  } else {
    // The answer must not have an audio section that the offer lacks.
    answer->audio.reset();
  }
  return a;
}

ViewerSdpAnswer ViewerSdpAnswer::read(const std::string& text, const ViewerSdpOffer& offer) {
  if (text.size() > kMaxSdpLength)
    protocolError("SDP answer of %zu bytes is too long", text.size());
  ViewerSdpAnswer a;
  // The calls on lines consume the text in sequence, so their order here is the order required of
  // the server. peek looks without consuming and marks the optional lines.
  SdpLines lines(text);
  lines.expect("v=0");
  std::vector<std::string> o = splitSdp(lines.take("o="), ' ');
  uint64_t id = 0, version = 0;
  if (o.size() != 6 || o[0] != "-" || !parseSdpDecimal(o[1], UINT64_MAX, id) ||
      !parseSdpDecimal(o[2], UINT64_MAX, version) || o[3] != "IN" || o[4] != "IP4" ||
      o[5] != "0.0.0.0")
    protocolError("SDP answer's origin line is not the server's");
  // The answerer repeats the offer's origin numbers.
  if (id != offer.sessionId || version != offer.sessionVersion)
    protocolError("SDP answer's session %llu version %llu do not answer the offer",
                  (unsigned long long)id, (unsigned long long)version);
  a.sessionId = id;
  a.sessionVersion = version;
  lines.expect("s=-");
  lines.expect("c=IN IP4 0.0.0.0");
  lines.expect("t=0 0");
  std::vector<std::string> group = splitSdp(lines.take("a=group:"), ' ');
  if (group[0] != "BUNDLE") lines.fault("a=group:BUNDLE");
  // The group may leave out a MID, but may not name an unknown one.
  for (size_t i = 1; i < group.size(); i++)
    if (group[i] != offer.mid && !(offer.audio && group[i] == offer.audio->mid))
      protocolError("SDP answer bundles MID \"%.40s\" the offer does not have", group[i].c_str());

  // "9 RTP/AVPF 96" splits into port, profile and payload types. Port 0 passes for now, as the
  // direction that decides whether it is allowed comes later.
  std::vector<std::string> m = splitSdp(lines.take("m=video "), ' ');
  if (m.size() < 3 || (m[0] != "9" && m[0] != "0") || m[1] != "RTP/AVPF")
    protocolError("SDP answer's media line is not a video stream on port 9");
  std::string pt = std::to_string(offer.payloadType);
  for (size_t i = 2; i < m.size(); i++)
    if (m[i] != pt)
      protocolError("SDP answer's payload type \"%.20s\" was not offered", m[i].c_str());
  // "96 96" gets through the loop, since both match, and is caught by the count.
  if (m.size() != 3) protocolError("SDP answer lists a payload type twice");
  if (lines.take("a=mid:") != offer.mid) protocolError("SDP answer's MID is not the offer's");
  lines.expect("a=rtpmap:" + pt + " " + kCodecName + "/" + std::to_string(kClockRate));
  // Stays empty when the line is absent, which matters only for a sending stream.
  std::string fmtp;
  if (lines.peek("a=fmtp:" + pt + " ")) fmtp = lines.take("a=fmtp:" + pt + " ");

  // The accepted feedback: some of the offered, in the offer's order.
  const std::vector<std::string>& offered = ViewerSdpOffer::feedback();
  // Each search starts after the last match. "nack" then "ccm pause nowait" matches entries 0 and
  // 2, skipping "ccm fir"; a second "nack" would start at 1 and run off the end.
  size_t nextOffered = 0;
  while (lines.peek("a=rtcp-fb:")) {
    std::string fb = lines.take("a=rtcp-fb:");
    size_t i = nextOffered;
    while (i < offered.size() && "* " + offered[i] != fb) i++;
    if (i == offered.size())
      protocolError("SDP answer's feedback \"%.60s\" was not offered (or is out of order)",
                    fb.c_str());
    a.feedback.push_back(offered[i]);
    nextOffered = i + 1;
  }

  readSdpSsrcs(lines, offer.ssrc, a.ssrcs, a.cnames);

  // Answering a receive-only offer, the server may only send or decline.
  if (lines.peek("a=sendonly")) {
    lines.expect("a=sendonly");
    a.sending = true;
  } else {
    // Any other direction, such as sendrecv, ends up here and is refused.
    lines.expect("a=inactive");
  }
  lines.expect("a=rtcp-mux");
  if (lines.peek("a=rtcp-rsize")) lines.expect("a=rtcp-rsize");
  // Without an audio offer nothing is read here, so a second media section fails the end check
  // below.
  if (offer.audio) a.audio = ViewerAudioAnswer::read(lines, *offer.audio);
  if (!lines.atEnd()) lines.fault("the end of the answer");

  if (a.sending) {
    if (m[0] != "9") protocolError("SDP answer sends on a rejected stream (port 0)");
    if (a.ssrcs.empty()) protocolError("SDP answer sends without an SSRC");
    a.payloadType = offer.payloadType;
    // Must be set before readServerFmtp, which reads it from a. An absent line arrives as empty
    // text and is refused there for its missing parameters.
    a.fmtp = fmtp;
    readServerFmtp(a);
  } else {
    // An inactive answer may still carry SSRC and feedback lines; they are checked above like the
    // others, then dropped so that no caller takes them for a live stream.
    a.ssrcs.clear();
    a.cnames.clear();
    a.feedback.clear();
  }
  return a;
}

}  // namespace refviewer
