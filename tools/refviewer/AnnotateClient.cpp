/*
 * Speaks the client side of the "Annotation" extension and runs it from command-line options.
 * Incoming messages are decoded by apply into an AnnotateState, which next feeds one message at a
 * time; outgoing ones are built as byte strings and sent through the viewer.
 * AnnotateOptions::parseOption collects the settings first, then run checks that the server offers
 * the extension, reads until it has said whether drawing is allowed and available, and sends the
 * polyline. Numbers in both directions are big-endian.
 */
#include "tools/refviewer/AnnotateClient.h"

#include <cstdlib>

#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

const char* const kName = "Annotation";

void putU8(std::string& s, uint8_t v) {
  s.push_back(char(v));
}
// High byte first: 0x1234 is written as 12 34.
void putU16(std::string& s, uint16_t v) {
  putU8(s, uint8_t(v >> 8));
  putU8(s, uint8_t(v));
}
void putU32(std::string& s, uint32_t v) {
  putU16(s, uint16_t(v >> 16));
  putU16(s, uint16_t(v));
}

// The length is checked before a byte is read, so a truncated message throws. Bytes beyond the
// field are ignored. At most four bytes fit the result.
uint32_t getU(const std::string& p, size_t at, size_t n) {
  if (p.size() < at + n) throw ViewerError(ViewerError::Kind::Protocol, "short Annotation message");
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) v = v << 8 | uint8_t(p[at + i]);
  return v;
}

// Numbers separated by commas, decimal or 0x hexadecimal.
bool parseNumbers(const std::string& text, std::vector<long>& out) {
  size_t at = 0;
  // The <= lets an empty part after a trailing comma be seen and refused; "1,2," and "" both fail.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    char* end = nullptr;
    long v = std::strtol(part.c_str(), &end, 0);
    // A part must be consumed to its end, so "12a" is refused. Numbers before the bad part are
    // already in out, so callers test the result first.
    if (part.empty() || *end) return false;
    out.push_back(v);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return true;
}

// 0xRRGGBB is an opaque colour, 0xAARRGGBB carries its own alpha.
bool parseColour(const std::string& text, uint32_t* colour) {
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  size_t digits = text.size() - 2;
  if (digits != 6 && digits != 8) return false;
  // Checked up front because strtoul would stop silently at a bad character. The digit count then
  // decides the alpha: 0x00FF00 becomes 0xFF00FF00.
  if (text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) return false;
  uint32_t v = uint32_t(std::strtoul(text.c_str() + 2, nullptr, 16));
  *colour = digits == 6 ? 0xFF000000u | v : v;
  return true;
}

}  // namespace

std::string AnnotateClient::encodePolyline(const std::vector<AnnotatePoint>& points,
                                           uint32_t colour, int32_t width, int32_t fadeDelayMs,
                                           int32_t fadeDurationMs) {
  std::string m;
  // Points are joined in order, so n points make n - 1 segments, and fewer than two make none. The
  // count is sent in one byte, which limits a polyline to 256 points.
  size_t lines = points.size() < 2 ? 0 : points.size() - 1;
  if (lines > 255) throw ViewerError(ViewerError::Kind::Unsupported, "at most 255 segments");
  putU8(m, 8);
  putU8(m, uint8_t(lines));
  putU32(m, colour);
  putU32(m, uint32_t(fadeDelayMs));
  putU32(m, uint32_t(fadeDurationMs));
  // A segment takes 22 bytes after a header of 14, so three points give 58 bytes. Inner points are
  // sent twice, as the end of one segment and the start of the next.
  for (size_t i = 0; i < lines; i++) {
    putU16(m, 0);
    // x1, x2, y1, y2, width.
    putU32(m, uint32_t(points[i].x));
    putU32(m, uint32_t(points[i + 1].x));
    putU32(m, uint32_t(points[i].y));
    putU32(m, uint32_t(points[i + 1].y));
    putU32(m, uint32_t(width));
  }
  return m;
}

// The first byte selects the one field that is set; the others keep their value or stay unset,
// which run relies on to tell "not yet told" from "no".
void AnnotateClient::apply(const std::string& p, AnnotateState& state) {
  switch (getU(p, 0, 1)) {
    case 0:
      state.version = uint16_t(getU(p, 1, 2));
      break;
    case 1:
      state.available = getU(p, 1, 1) != 0;
      break;
    case 2:
      state.allowed = getU(p, 1, 1) != 0;
      break;
    case 3:
      state.colour = getU(p, 1, 4);
      break;
    case 4:
      state.width = getU(p, 1, 4);
      break;
    default:
      throw ViewerError(ViewerError::Kind::Protocol,
                        "unknown Annotation message " + std::to_string(getU(p, 0, 1)));
  }
}

void AnnotateClient::next() {
  apply(viewer_.nextExtensionMessage(kName), state_);
}

// Messages of other types that arrive during the wait still update the state.
void AnnotateClient::waitAvailable(bool available) {
  while (state_.available != available) next();
}

void AnnotateClient::sendPolyline(const std::vector<AnnotatePoint>& points, uint32_t colour,
                                  int32_t width, int32_t fadeDelayMs, int32_t fadeDurationMs) {
  viewer_.sendExtensionMsg(kName,
                           encodePolyline(points, colour, width, fadeDelayMs, fadeDurationMs));
}

void AnnotateClient::clear(bool fade) {
  std::string m;
  putU8(m, 5);
  putU8(m, fade ? 1 : 0);
  viewer_.sendExtensionMsg(kName, m);
}

// The result tells whether the option belongs here, *ok whether its value is good; for a foreign
// option *ok is left untouched. A bad value leaves the earlier setting in place, except for
// -annotate, which drops its points.
bool AnnotateOptions::parseOption(const std::string& arg, const std::string& value, bool* ok) {
  std::vector<long> n;
  if (arg == "-annotate") {
    *ok = parseNumbers(value, n) && n.size() >= 4 && n.size() % 2 == 0;
    points.clear();
    // "10,20,30,40" becomes the points (10,20) and (30,40). Testing *ok in the condition keeps a
    // refused list from being read in pairs.
    for (size_t i = 0; *ok && i < n.size(); i += 2)
      points.push_back(AnnotatePoint{int32_t(n[i]), int32_t(n[i + 1])});
  } else if (arg == "-annotatecolour") {
    uint32_t c = 0;
    *ok = parseColour(value, &c);
    if (*ok) colour = c;
  } else if (arg == "-annotatewidth") {
    *ok = parseNumbers(value, n) && n.size() == 1 && n[0] >= 0 && n[0] <= 0x7FFFFFFF;
    if (*ok) width = int32_t(n[0]);
  } else if (arg == "-annotaterepeat") {
    *ok = parseNumbers(value, n) && n.size() == 1 && n[0] >= 1;
    if (*ok) repeat = n[0];
  } else if (arg == "-annotatefade") {
    *ok = parseNumbers(value, n) && n.size() == 2;
    if (*ok) {
      fadeDelayMs = int32_t(n[0]);
      fadeDurationMs = int32_t(n[1]);
    }
  } else {
    return false;
  }
  return true;
}

int AnnotateOptions::run(Viewer& viewer, FILE* out) const {
  // The server's EnableExtension messages come before the first update.
  viewer.requestUpdate(false);
  viewer.readUntilUpdateEnd();
  // Known only after the update above has been read, so the check must not move before it.
  if (!viewer.serverExtensions().count(kName)) {
    fprintf(out, "annotation: not offered\n");
    return 4;
  }
  AnnotateClient client(viewer);
  while (!client.state().allowed) client.next();
  const AnnotateState& s = client.state();
  // The command line wins, then the value the server sent, then a built-in default.
  uint32_t useColour = colour.value_or(s.colour.value_or(0xA048D1CCu));
  int32_t useWidth = width.value_or(int32_t(s.width.value_or(10)));
  fprintf(out, "annotation colour 0x%08X width %d allowed %d\n", useColour, useWidth,
          *s.allowed ? 1 : 0);
  if (!*s.allowed) return 4;
  client.waitAvailable(true);
  // Encoded once before the loop, so a polyline with too many segments throws before anything is
  // sent.
  std::string message =
      AnnotateClient::encodePolyline(points, useColour, useWidth, fadeDelayMs, fadeDurationMs);
  for (long i = 1; i <= repeat; i++) {
    viewer.sendExtensionMsg(kName, message);
    if (repeat > 1 && i % 1000 == 0) {
      fprintf(out, "annotation repeated %ld\n", i);
      // Flushed so that progress shows at once even when the output is buffered, as into a pipe.
      fflush(out);
    }
  }
  // Three points repeated twice count as 4 lines. This needs the minimum of two points that
  // parseOption demands.
  fprintf(out, "annotation sent %zu lines\n", size_t(repeat) * (points.size() - 1));
  // A round trip: the shapes have reached the server before the run ends.
  viewer.requestUpdate(false);
  viewer.readUntilUpdateEnd();
  return 0;
}

}  // namespace refviewer
