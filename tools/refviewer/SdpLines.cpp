/*
 * Reads a server's SDP text strictly in order. The constructor cuts the text into lines once, then
 * take and expect move a cursor forward, and a line that does not fit ends the reading with a
 * protocol error. readSdpSsrcs works on the same cursor and stops at the first line that is not an
 * ssrc line, leaving it for the caller.
 */
#include "tools/refviewer/SdpLines.h"

#include "tools/refviewer/ViewerError.h"

namespace refviewer {

bool parseSdpDecimal(const std::string& s, uint64_t max, uint64_t& out) {
  // UINT64_MAX has 20 digits, so a longer token is refused even when its extra digits are leading
  // zeros.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = uint64_t(c - '0');
    // Tested before the multiplication, which would wrap. With v at 1844674407370955161 a digit 5
    // still fits and gives UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v > max) return false;
  out = v;
  return true;
}

std::vector<std::string> splitSdp(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    // Empty fields are kept: "a,,b" gives three parts, and an empty string gives one empty part.
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

bool isSdpToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

SdpLines::SdpLines(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Without a final CR LF this lands past the end of the text, which just ends the loop.
    start = end + 2;
  }
}

std::string SdpLines::take(const std::string& prefix) {
  if (!peek(prefix)) fault(prefix.c_str());
  return lines[next++].substr(prefix.size());
}

void SdpLines::expect(const std::string& line) {
  if (atEnd() || lines[next] != line) fault(line.c_str());
  next++;
}

void SdpLines::fault(const char* wanted) const {
  if (atEnd()) protocolError("SDP answer ends where \"%s\" belongs", wanted);
  protocolError("SDP answer line %zu \"%.80s\" is not \"%s\"", next + 1, lines[next].c_str(),
                wanted);
}

void readSdpSsrcs(SdpLines& lines, uint32_t ownSsrc, std::vector<uint32_t>& ssrcs,
                  std::vector<std::string>& cnames) {
  while (lines.peek("a=ssrc:")) {
    std::string rest = lines.take("a=ssrc:");
    size_t space = rest.find(' ');
    uint64_t ssrc = 0;
    if (space == std::string::npos || !parseSdpDecimal(rest.substr(0, space), UINT32_MAX, ssrc) ||
        ssrc == 0)
      protocolError("SDP answer's ssrc line \"%.60s\" is bad", rest.c_str());
    std::string attr = rest.substr(space + 1);
    // Compares with the last SSRC alone, so the lines of one SSRC must stand together; a return to
    // an earlier one is reported as listed twice.
    bool known = !ssrcs.empty() && ssrcs.back() == ssrc;
    if (!known) {
      // Each SSRC starts with its CNAME, as the server writes them.
      if (!sdpStartsWith(attr, "cname:") || attr.size() == 6)
        protocolError("SDP answer's SSRC %llu does not start with its CNAME",
                      (unsigned long long)ssrc);
      for (uint32_t seen : ssrcs)
        if (seen == ssrc) protocolError("SDP answer lists SSRC %u twice", seen);
      if (ssrc == ownSsrc) protocolError("SDP answer's SSRC %u is the viewer's own", ownSsrc);
      ssrcs.push_back(uint32_t(ssrc));
      // Pushed together with the SSRC, so that both vectors share their indexes.
      cnames.push_back(attr.substr(6));
    } else if (sdpStartsWith(attr, "cname:")) {
      protocolError("SDP answer repeats the CNAME of SSRC %llu", (unsigned long long)ssrc);
    }
  }
}

}  // namespace refviewer
