// The text helpers of the viewer's SDP reading: a strict walk over the lines
// of a server's text, and the token checks that go with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace refviewer {

// A whole unsigned decimal token, at most `max`; no sign, no spaces.
bool parseSdpDecimal(const std::string& s, uint64_t max, uint64_t& out);
std::vector<std::string> splitSdp(const std::string& s, char sep);
inline bool sdpStartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}
// Non-empty, without spaces or control characters.
bool isSdpToken(const std::string& s);

// The lines of a text separated by CR LF; the last may lack its CR LF. A
// lone LF stays inside its line, which then matches nothing.
class SdpLines {
 public:
  explicit SdpLines(const std::string& text);
  bool atEnd() const noexcept { return next == lines.size(); }
  bool peek(const std::string& prefix) const {
    return !atEnd() && sdpStartsWith(lines[next], prefix);
  }
  // The text after the prefix of the next line, which must have it.
  std::string take(const std::string& prefix);
  // The next line must be exactly `line`.
  void expect(const std::string& line);
  // Throws ViewerError (Protocol) naming the next line and what belongs there.
  [[noreturn]] void fault(const char* wanted) const;

 private:
  std::vector<std::string> lines;
  size_t next = 0;
};

// The a=ssrc lines at the reader's place, as the server writes them: each
// SSRC starts with its CNAME, then any further attributes of it. Throws
// ViewerError (Protocol) for SSRC 0, a repeated SSRC or CNAME, or the
// viewer's own SSRC.
void readSdpSsrcs(SdpLines& lines, uint32_t ownSsrc, std::vector<uint32_t>& ssrcs,
                  std::vector<std::string>& cnames);

}  // namespace refviewer
