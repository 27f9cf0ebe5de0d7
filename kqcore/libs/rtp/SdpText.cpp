/*
 * Reads SDP text line by line and writes it out in the same form. SdpLines moves one cursor over
 * its private copy: nextIs looks ahead, and take and takeAll both advance through takeLine.
 * sdpFields splits a line into fields, while SdpTextOut puts the separator before a line, so none
 * trails the last.
 */
#include "kqcore/libs/rtp/SdpText.h"

#include <cstring>

#include "kqcore/base/plat/Exception.h"

namespace rtp {

namespace {

const char* lineEnd(const char* p) {
  const char* crlf = std::strstr(p, "\r\n");
  return crlf ? crlf : p + std::strlen(p);
}

}  // namespace

SdpLines::SdpLines(const char* text) : copy(text ? text : ""), rest(copy.c_str()) {}

bool SdpLines::nextIs(const char* prefix) const {
  if (!more()) return false;
  size_t n = std::strlen(prefix);
  const char* end = lineEnd(rest);
  return size_t(end - rest) >= n && std::memcmp(rest, prefix, n) == 0;
}

plat::String SdpLines::takeLine() {
  const char* end = lineEnd(rest);
  plat::String line = plat::strDup(rest, int(end - rest));
  // Without a CR LF, lineEnd stops at the terminating null, and skipping two bytes there would
  // leave the buffer.
  rest = *end ? end + 2 : end;
  return line;
}

plat::String SdpLines::take(const char* prefix) {
  if (!nextIs(prefix)) throw plat::Exception(0, "Missing SDP line %s", prefix);
  plat::String line = takeLine();
  return plat::String(line.get() + std::strlen(prefix));
}

void SdpLines::takeAll(const char* prefix, std::vector<plat::String>& out, bool once) {
  while (nextIs(prefix)) {
    out.push_back(takeLine());
    if (once) break;
  }
}

std::vector<plat::String> sdpFields(const char* text, int maxFields) {
  std::vector<plat::String> fields;
  const char* p = text ? text : "";
  for (;;) {
    const char* space = std::strchr(p, ' ');
    // With maxFields 3, "a b c d" gives "a", "b" and "c d"; null or empty text gives one empty
    // field.
    if (!space || (maxFields > 0 && int(fields.size()) == maxFields - 1)) {
      fields.emplace_back(p);
      return fields;
    }
    fields.push_back(plat::strDup(p, int(space - p)));
    p = space + 1;
  }
}

void SdpTextOut::newLine() {
  if (!first) text.append("\r\n", 2);
  first = false;
}

void SdpTextOut::line(const char* format, ...) {
  newLine();
  va_list args;
  va_start(args, format);
  plat::String s = plat::String::vformat(format, args);
  va_end(args);
  text.append(s.c_str());
}

void SdpTextOut::append(const char* format, ...) {
  va_list args;
  va_start(args, format);
  plat::String s = plat::String::vformat(format, args);
  va_end(args);
  text.append(s.c_str());
}

}  // namespace rtp
