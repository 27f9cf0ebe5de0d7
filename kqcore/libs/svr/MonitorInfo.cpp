/*
 * Reads and writes monitor records in one fixed field order, which both functions must keep in
 * step. Reading takes in the complete record before it reports bad data, so the stream is then at
 * the start of whatever follows.
 */
#include "kqcore/libs/svr/MonitorInfo.h"

#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace rfbext {

namespace {

constexpr int32_t kMinCoord = -32768;
constexpr int32_t kMaxCoord = 32767;

bool inRange(int32_t v) {
  return v >= kMinCoord && v <= kMaxCoord;
}

}  // namespace

std::string readMonitorText(rdr::InStream& is) {
  int n = is.readU8();
  std::string text(size_t(n), '\0');
  if (n) {
    // The bytes may be handed out in place rather than copied.
    const uint8_t* p = is.readBytes(text.data(), n);
    text.assign(reinterpret_cast<const char*>(p), size_t(n));
  }
  if (text.find('\0') != std::string::npos) throw BadMonitorData("monitor text with a zero byte");
  return text;
}

void readMonitorInfo(rdr::InStream& is, MonitorInfo& m) {
  // Any non-zero byte counts as true, so a flag received as 255 is written back as 1.
  m.flag1 = is.readU8() != 0;
  m.flag2 = is.readU8() != 0;
  // This byte is dropped but must be read to keep the later fields aligned; the writer puts 0 in
  // its place.
  is.readU8();
  m.flag3 = is.readU8() != 0;
  m.value = is.readU32();
  int32_t c[4];
  for (int32_t& v : c) v = int32_t(is.readU32());
  m.rect = plat::Rect{c[0], c[1], c[2], c[3]};
  // Every field is read before a check fails, so that the caller may go on
  // with the next record or message.
  bool textsOk = true;
  std::string texts[3];
  for (std::string& t : texts) {
    // Only the zero-byte error is held back; other exceptions from the stream leave at once, with
    // the record unfinished.
    try {
      t = readMonitorText(is);
    } catch (const BadMonitorData&) {
      textsOk = false;
    }
  }
  // By now m is overwritten, even if a check below throws, so a caller must not use it after a
  // failure.
  m.id = texts[0].empty() ? plat::String() : plat::String(texts[0].c_str());
  m.name = texts[1].empty() ? plat::String() : plat::String(texts[1].c_str());
  for (int32_t v : c)
    if (!inRange(v)) throw BadMonitorData("monitor rectangle outside the 16-bit range");
  // Equal corners pass: (-5, -5, -5, -5) is a valid empty rectangle, while left 10 with right 5 is
  // refused.
  if (c[2] < c[0] || c[3] < c[1]) throw BadMonitorData("monitor rectangle with negative size");
  if (!textsOk) throw BadMonitorData("monitor text with a zero byte");
}

void writeMonitorInfo(rdr::OutStream& os, const MonitorInfo& m) {
  os.writeU8(m.flag1 ? 1 : 0);
  os.writeU8(m.flag2 ? 1 : 0);
  os.writeU8(0);
  os.writeU8(m.flag3 ? 1 : 0);
  os.writeU32(m.value);
  os.writeU32(uint32_t(m.rect.left));
  os.writeU32(uint32_t(m.rect.top));
  os.writeU32(uint32_t(m.rect.right));
  os.writeU32(uint32_t(m.rect.bottom));
  os.writeString8(m.id.c_str());
  os.writeString8(m.name.c_str());
  os.writeString8("");
}

}  // namespace rfbext
