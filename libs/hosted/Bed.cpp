/*
 * Decodes, encodes and prints BED, a binary format in which a header byte gives each item's kind,
 * width and type. Decoder turns the input of a BedReader into a tree of values by recursion, and
 * each value writes or prints itself through a BedWriter. Reader and writer both number the string
 * literals in the order they appear, so that a repeated string is sent as an index; the two tables
 * must therefore grow in step. decodeBed, encodeBed, findRawBedValue and dumpBed are the entry
 * points over this machinery.
 */
#include "libs/hosted/Bed.h"

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace hosted {

const char* const bedContentType = "application/vnd.korvane.bed";
const char* const bedApplicationDataKey = "any/application-data";

// Created on first use, so that a static initialiser elsewhere can ask for it at any time. A
// reader takes the value when it is constructed; later changes affect new readers only.
plat::IntParameter& maxBedSizeParam() {
  static plat::IntParameter param("_MaxBedSize",
                                  "Upper bound in bytes for the extent of one decoded BED value",
                                  16777216, true, nullptr, 0, 2147483647);
  return param;
}

namespace {

// Registers the parameter at start-up so that it is listed and settable.
[[maybe_unused]] const plat::IntParameter& registered = maxBedSizeParam();

// A composite's count is itself an item one level down, so starting from depth 0 at most 31
// composites can be nested: the count of a 32nd would exceed the limit.
constexpr int kMaxDepth = 32;
constexpr uint64_t kMaxCount = 2147483646;
// Maps with more entries than this check their keys through a hash set.
constexpr size_t kLinearKeyCheck = 16;

// The low five bits of a header. Once the top bit is set, 0 means a string literal instead of a
// back-reference, and 1 means a byte string instead of an integer.
enum : uint8_t { kTypeString = 0, kTypeInt = 1, kTypeTime = 2, kTypeBool = 3 };
enum : uint8_t { kCompositeMap = 0xE0, kCompositeSeq = 0xE1 };

[[noreturn]] void decodeError() {
  throw BedException("BED decode error");
}

// Width classes 0 to 3 stand for 1, 2, 4 and 8 bytes.
int widthBytes(int w) {
  return 1 << w;
}

uint64_t readUnsigned(rdr::InStream& in, int bytes) {
  switch (bytes) {
    case 1:
      return in.readU8();
    case 2:
      return in.readU16();
    case 4:
      return in.readU32();
    default: {
      // The high half is read in a statement of its own, because the operands of | have no fixed
      // order of evaluation.
      uint64_t hi = in.readU32();
      return (hi << 32) | in.readU32();
    }
  }
}

// The sign comes from the width read: 0xFF in one byte is -1, but 0x00FF in two bytes is 255.
int64_t signExtend(uint64_t v, int bytes) {
  switch (bytes) {
    case 1:
      return int8_t(v);
    case 2:
      return int16_t(v);
    case 4:
      return int32_t(v);
    default:
      return int64_t(v);
  }
}

void writeUnsignedBytes(rdr::OutStream& out, uint64_t v, int bytes) {
  switch (bytes) {
    case 1:
      out.writeU8(uint8_t(v));
      break;
    case 2:
      out.writeU16(uint16_t(v));
      break;
    case 4:
      out.writeU32(uint32_t(v));
      break;
    default:
      out.writeU32(uint32_t(v >> 32));
      out.writeU32(uint32_t(v));
  }
}

// Width class of an unsigned value (index, length, packed time).
int unsignedWidth(uint64_t v) {
  if (v < 0x100) return 0;
  if (v < 0x10000) return 1;
  if (v < 0x100000000ULL) return 2;
  return 3;
}

// The sign bit counts: 128 needs two bytes, since a single 0x80 would be read back as -128.
int signedWidth(int64_t v) {
  if (v >= -128 && v <= 127) return 0;
  if (v >= -32768 && v <= 32767) return 1;
  if (v >= INT32_MIN && v <= INT32_MAX) return 2;
  return 3;
}

// Bytes of a variable item's data: a view of the window when it holds them
// all, else copied in pieces so that a length the input cannot supply never
// reserves its whole size up front.
class VarData {
 public:
  VarData(rdr::InStream& in, int length) {
    if (in.nUnread() >= length) {
      // A view into the stream's own buffer. Whoever needs the bytes after the next read must copy
      // them.
      data_ = in.getPtr();
      in.skip(length);
      length_ = length;
      return;
    }
    while (int(copy_.size()) < length) {
      int want = length - int(copy_.size());
      if (want > 65536) want = 65536;
      size_t old = copy_.size();
      copy_.resize(old + size_t(want));
      uint8_t* dest = copy_.data() + old;
      // readBytes may hand back a pointer into its window instead.
      const uint8_t* got = in.readBytes(dest, want);
      if (got != dest) std::memcpy(dest, got, size_t(want));
    }
    data_ = copy_.data();
    length_ = length;
  }
  const uint8_t* data() const { return data_; }
  int length() const { return length_; }
  // True when the bytes live in this object and end with it, which tells literalEntry to keep its
  // own copy.
  bool copied() const { return !copy_.empty(); }

 private:
  const uint8_t* data_ = nullptr;
  int length_ = 0;
  std::vector<uint8_t> copy_;
};

// One pass over a BedReader. The depth, string table and limit belong to the reader, so successive
// item() calls continue where the last one stopped. In a header below 0xE0, bit 7 separates
// variable from fixed items, bits 5 and 6 hold the width class and the low five bits the type:
// 0x21 is an integer in two bytes.
class Decoder {
 public:
  explicit Decoder(BedReader& r) : r_(r), in_(*r.in) {}

  BedPtr item() {
    Depth depth(r_);
    checkStart();
    uint8_t header = in_.readU8();
    // Tested first, because composite headers have the top bit set too. This leaves width classes
    // 0 to 2 for the lengths of variable items.
    if (header >= 0xE0) return composite(header);
    if (header & 0x80) return variable(header);
    return fixed(header);
  }

  // A map key: a string literal or back-reference, shared through the
  // table entry it comes from; any other item is decoded and refused as a
  // non-string.
  BedKey key() {
    Depth depth(r_);
    checkStart();
    uint8_t header = in_.readU8();
    int w = (header >> 5) & 3;
    size_t index;
    // The mask 0x9F drops the width bits, after which the map header 0xE0 also looks like 0x80;
    // the test on w keeps it out.
    if ((header & 0x9F) == 0x80 && w < 3) {
      literalEntry(header);
      index = r_.table.size() - 1;
    } else if ((header & 0x9F) == kTypeString) {
      index = tableIndex(w);
    } else {
      BedPtr v;
      if (header >= 0xE0)
        v = composite(header);
      else if (header & 0x80)
        v = variable(header);
      else
        v = fixed(header);
      return BedKey(v->asString().value.c_str());
    }
    BedReader::TableEntry& e = r_.table[index];
    // Made when the string first serves as a key, so strings seen only as values cost no extra
    // allocation.
    if (!e.key.useCount()) e.key = BedKey(e.text, e.length);
    return e.key;
  }

 private:
  // Nesting of the item being decoded, restored also on failure.
  class Depth {
   public:
    explicit Depth(BedReader& r) : r_(r) {
      // Thrown before the increment. The destructor does not run for a constructor that throws, so
      // the depth stays balanced.
      if (r_.depth >= kMaxDepth) throw BedException("Unsupported nesting");
      r_.depth++;
    }
    ~Depth() { r_.depth--; }

   private:
    BedReader& r_;
  };

  void checkStart() {
    if (r_.offset() >= r_.limit) throw BedException("BED data too large");
  }

  BedPtr fixed(uint8_t header) {
    int w = (header >> 5) & 3;
    int type = header & 0x1F;
    int bytes = widthBytes(w);
    // Taken out before the value is read, because backReference reads the index bytes itself.
    if (type == kTypeString) return BedPtr(new BedString(backReference(w)));
    uint64_t v = readUnsigned(in_, bytes);
    switch (type) {
      case kTypeInt:
        return BedPtr(new BedInt(signExtend(v, bytes)));
      case kTypeTime:
        // A time exists only in eight bytes and a boolean only in one; other widths fall through
        // to the unknown item below.
        if (w == 3) return BedPtr(new BedTime(unpackTime(v)));
        break;
      case kTypeBool:
        if (w == 0) {
          if (v > 1) decodeError();
          return BedPtr(new BedBool(v == 1));
        }
        break;
      default:
        break;
    }
    // Header and value are put together again, highest byte first, so that an item of unknown type
    // can be encoded just as it came: 0x1234 gives the bytes 0x12, 0x34 after the header.
    plat::MBuf<unsigned char> raw(1 + bytes);
    raw[0] = header;
    for (int i = 0; i < bytes; i++) raw[1 + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
    return BedPtr(new BedUnknown(std::move(raw)));
  }

  size_t tableIndex(int w) {
    uint64_t index = readUnsigned(in_, widthBytes(w));
    // An index may name only a string already in the table, so there are no forward references.
    if (index >= r_.table.size()) decodeError();
    return size_t(index);
  }

  plat::String backReference(int w) {
    const BedReader::TableEntry& e = r_.table[tableIndex(w)];
    return plat::strDup(e.text, e.length);
  }

  // Reads a variable item's length and checks it against the limit.
  int varLength(int w) {
    int lenBytes = widthBytes(w);
    uint64_t length = readUnsigned(in_, lenBytes);
    // The length is compared alone and then with the offset added, so that the data must end below
    // the limit. As the parameter's maximum is 2147483647, the cast to int then loses nothing.
    if (int64_t(length) >= r_.limit || r_.offset() + int64_t(length) >= r_.limit)
      throw BedException("BED variable data too large");
    return int(length);
  }

  // Reads a literal into the table; the text ends at a NUL.
  const BedReader::TableEntry& literalEntry(uint8_t header) {
    int length = varLength((header >> 5) & 3);
    VarData data(in_, length);
    const char* text = reinterpret_cast<const char*>(data.data());
    // The whole text must be valid UTF-8, including what follows a NUL. The five bytes "ab", NUL,
    // "cd" are all checked, but the entry has length 2.
    if (!plat::isValidUtf8(text, text + length)) decodeError();
    const void* nul = std::memchr(text, 0, size_t(length));
    if (nul) length = int(static_cast<const char*>(nul) - text);
    // The window of a borrowed stream moves on: keep a copy.
    if (!r_.ownsBuffer() || data.copied()) {
      // The table keeps a bare pointer to these characters, so they must not move when further
      // copies are added.
      r_.copies.push_back(plat::strDup(text, length));
      text = r_.copies.back().c_str();
    }
    r_.table.push_back(BedReader::TableEntry{text, length, BedKey()});
    return r_.table.back();
  }

  plat::String literal(uint8_t header) {
    const BedReader::TableEntry& e = literalEntry(header);
    return plat::strDup(e.text, e.length);
  }

  BedPtr variable(uint8_t header) {
    int w = (header >> 5) & 3;
    int type = header & 0x1F;
    if (type == kTypeString) return BedPtr(new BedString(literal(header)));
    int length = varLength(w);
    VarData data(in_, length);
    if (type == kTypeInt) {
      return BedPtr(new BedOpaque(data.data(), length));
    }
    int lenBytes = widthBytes(w);
    // The width class is kept as read, so a length written wider than necessary survives: 5 in
    // class 1 becomes 0x00 0x05 again.
    plat::MBuf<unsigned char> raw(1 + lenBytes + length);
    raw[0] = header;
    for (int i = 0; i < lenBytes; i++)
      raw[1 + i] = uint8_t(uint64_t(length) >> (8 * (lenBytes - 1 - i)));
    if (length) std::memcpy(raw.data() + 1 + lenBytes, data.data(), size_t(length));
    return BedPtr(new BedUnknown(std::move(raw)));
  }

  BedPtr composite(uint8_t header) {
    int type = header & 0x1F;
    uint64_t count;
    {
      // The count is an ordinary encoded item; asInt() throws if it is anything but an integer.
      BedPtr c = item();
      count = uint64_t(c->asInt().value);
    }
    // A negative count turns into a huge unsigned one and fails the first test, which also keeps
    // count * 8 from overflowing. Each child is reckoned at 8 bytes against the limit: with the
    // default of 16777216, a count of 2097152 is refused. This happens before anything is
    // reserved.
    if (count > kMaxCount || int64_t(count * 8) >= r_.limit ||
        int64_t(count * 8) + r_.offset() >= r_.limit)
      throw BedException("BED composite bad length");
    if (type == 0) return map(count);
    // Children of unknown composite types are decoded too. Their string literals take table
    // indexes that later items may refer to.
    std::vector<BedPtr> children;
    children.reserve(size_t(count));
    for (uint64_t i = 0; i < count; i++) children.push_back(item());
    if (type == 1) {
      BedSeq* seq = new BedSeq;
      BedPtr result(seq);
      seq->value = std::move(children);
      return result;
    }
    return BedPtr(new BedUnknown(type, std::move(children)));
  }

  BedPtr map(uint64_t count) {
    // Keys and values are counted separately, so three entries have a count of 6.
    if (count % 2) throw BedException("BED map bad length");
    BedMap* m = new BedMap;
    BedPtr result(m);
    size_t n = size_t(count / 2);
    m->value.reserve(n);
    std::unique_ptr<std::unordered_set<std::string_view>> seen;
    // Duplicate keys are refused either way. Up to 16 entries, comparing in pairs takes at most
    // 120 comparisons; beyond that the set avoids quadratic work. Its views stay valid because
    // moving a key into the map does not move its characters.
    if (n > kLinearKeyCheck) seen = std::make_unique<std::unordered_set<std::string_view>>();
    for (size_t i = 0; i < n; i++) {
      BedKey k = key();
      if (!seen) {
        for (const BedMapEntry& e : m->value)
          if (e.key.length() == k.length() && std::memcmp(e.key, k, size_t(k.length())) == 0)
            decodeError();
      } else if (!seen->insert(std::string_view(k.c_str(), size_t(k.length()))).second) {
        decodeError();
      }
      BedPtr v = item();
      m->value.push_back(BedMapEntry{std::move(k), std::move(v)});
    }
    return result;
  }

  // From the top: three zero bits, year (14 bits), month (4), day (5), hour (5), minute (6),
  // second (6), millisecond (10) and the offset from UTC in minutes (11).
  plat::Time unpackTime(uint64_t v) {
    if (v >> 61) decodeError();
    int year = int((v >> 47) & 0x3FFF);
    int month = int((v >> 43) & 0xF);
    int day = int((v >> 38) & 0x1F);
    int hour = int((v >> 33) & 0x1F);
    int minute = int((v >> 27) & 0x3F);
    int second = int((v >> 21) & 0x3F);
    int ms = int((v >> 11) & 0x3FF);
    int offset = int(v & 0x7FF);
    // The offset is a two's complement number: 0x7C4 is 1988, less 2048 gives -60, and subtracting
    // that below adds an hour to reach UTC.
    if (offset & 0x400) offset -= 0x800;
    plat::Time t;
    if (ms > 999 || !plat::isValidDateTime(year, month, day, hour, minute, second) ||
        !plat::makeTimeNoThrow(t, year, month, day, hour, minute, second))
      decodeError();
    return t + plat::Time(ms) * plat::kTimeUnitsPerMs -
           plat::Time(offset) * 60 * plat::kTimeUnitsPerSec;
  }

  BedReader& r_;
  rdr::InStream& in_;
};

// The exact spelling is tried first; only otherwise is a trimmed, lower-case copy made. Parameters
// are not removed, so a type followed by ";" and more text is refused.
bool isAcceptedContentType(const char* type) {
  static const char* const accepted[] = {bedContentType, "application/octet-stream"};
  for (const char* a : accepted)
    if (std::strcmp(type, a) == 0) return true;
  plat::String folded(type);
  plat::strTrimLeft(folded.data());
  plat::strTrimRight(folded.data());
  plat::strToLowerAscii(folded);
  for (const char* a : accepted)
    if (std::strcmp(folded.c_str(), a) == 0) return true;
  return false;
}

// A string's text form: quoted, escaped, ended at the NUL or at the first
// invalid sequence.
void dumpText(BedWriter& w, const char* s) {
  plat::DString out("\"");
  const char* p = s ? s : "";
  while (*p) {
    unsigned char c = static_cast<unsigned char>(*p++);
    int cp = c;
    if (c >= 0x80) {
      cp = plat::utf8DecodeNext(c, &p, 4);
      if (cp < 0) break;
    }
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (cp >= 0x20 && cp <= 0x7E) {
          char ch = char(cp);
          out.append(&ch, 1);
        } else {
          out.appendf("\\u%04X", unsigned(cp));
        }
    }
  }
  out.append("\"");
  w.text(out.c_str());
}

// newline(2) indents one step without changing the level; the indent is raised only while the
// child prints, so its closing bracket lines up with its start. An empty list still puts its
// closing bracket on a new line.
void dumpChildren(BedWriter& w, const std::vector<BedPtr>& children) {
  w.depth++;
  for (const BedPtr& c : children) {
    w.newline(2);
    w.indent += 2;
    c->dump(w, nullptr);
    w.indent -= 2;
  }
  w.depth--;
  w.newline(0);
}

// dumpBed for data nested at `depth`.
plat::String dumpBedAt(int length, const void* data, const char* contentType, int depth) {
  try {
    BedReader reader(length, data);
    // Counting goes on from the enclosing dump, so byte strings that hold further BED data cannot
    // nest past the decoder's limit.
    reader.depth = depth;
    BedPtr v = decodeBed(reader, contentType, true);
    rdr::MemOutStream out;
    BedWriter w(out);
    w.depth = depth;
    v->dump(w, nullptr);
    return plat::strDup(reinterpret_cast<const char*>(out.data()), out.length());
  } catch (plat::Exception& e) {
    // A failure becomes text, so undecodable nested data does not end the dump around it.
    return plat::String::format("<not BED-encoded data: %s>", e.str());
  }
}

const BedSeq& emptySeq() {
  static BedSeq* empty = new BedSeq;
  return *empty;
}

}  // namespace

BedKey::BedKey(const char* text, int length) {
  if (!text) length = 0;
  // The characters follow the header in the same block, with one extra byte for the closing NUL. A
  // null text makes an empty key.
  rep_ = static_cast<Rep*>(::operator new(offsetof(Rep, text) + size_t(length) + 1));
  rep_->refs = 1;
  rep_->length = length;
  if (length) std::memcpy(rep_->text, text, size_t(length));
  rep_->text[length] = '\0';
}

bool operator==(const BedKey& a, const char* b) noexcept {
  return std::strcmp(a.c_str(), b ? b : "") == 0;
}

// Gives a string the next table index without its being in the data. The calls must follow the
// order in which the encoding side numbered these strings.
void BedReader::addString(const char* text) {
  copies.emplace_back(text ? text : "");
  table.push_back(TableEntry{copies.back().c_str(), copies.back().length(), BedKey()});
}

BedException::BedException(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
  setType("HostedBED");
}

BedBadType::BedBadType() : BedException("Unexpected BED type") {}

// The base accessors refuse, so asking a value for a type it does not implement throws. Callers
// use this as the type check and need not test a result.
BedInt& BedValue::asInt() {
  throw BedBadType();
}
BedBool& BedValue::asBool() {
  throw BedBadType();
}
BedTime& BedValue::asTime() {
  throw BedBadType();
}
BedString& BedValue::asString() {
  throw BedBadType();
}
BedOpaque& BedValue::asOpaque() {
  throw BedBadType();
}
BedMap& BedValue::asMap() {
  throw BedBadType();
}
BedSeq& BedValue::asSeq() {
  throw BedBadType();
}

// ---- Writer ----

void BedWriter::writeUnsigned(uint8_t type, uint64_t v) {
  // The narrowest width is used: index 300 is written as 0x20, 0x01, 0x2C.
  int w = unsignedWidth(v);
  out.writeU8(uint8_t((w << 5) | type));
  writeUnsignedBytes(out, v, widthBytes(w));
}

void BedWriter::writeInt(int64_t v) {
  int w = signedWidth(v);
  out.writeU8(uint8_t((w << 5) | kTypeInt));
  writeUnsignedBytes(out, uint64_t(v), widthBytes(w));
}

// If "a" is the first string, it is written as 0x80, 0x01, 0x61 and the next time as 0x00, 0x00, a
// reference to index 0. A null text needs length 0.
void BedWriter::writeString(const char* text, int length) {
  std::string_view view(text ? text : "", size_t(length));
  auto found = index.find(view);
  if (found != index.end()) {
    writeUnsigned(kTypeString, found->second);
    return;
  }
  table.push_back(plat::strDup(view.data(), length));
  // The view must refer to the table's copy, since the caller's text may be gone by the next
  // lookup. The table must therefore not move the characters as it grows.
  index.emplace(std::string_view(table.back().c_str(), size_t(length)), uint32_t(table.size() - 1));
  // Class 3 is never used for a length: it would make the header 0xE0, which means a map.
  int w = length <= 255 ? 0 : length <= 65535 ? 1 : 2;
  out.writeU8(uint8_t(0x80 | (w << 5) | kTypeString));
  writeUnsignedBytes(out, uint64_t(length), widthBytes(w));
  out.writeBytes(view.data(), length);
}

void BedWriter::text(const char* s) {
  out.writeBytes(s, plat::strLen(s));
}

void BedWriter::textf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  plat::DString s;
  s.vappendf(format, args);
  va_end(args);
  text(s.c_str());
}

void BedWriter::newline(int extraIndent) {
  out.writeU8('\n');
  for (int i = 0; i < indent + extraIndent; i++) out.writeU8(' ');
}

void BedInt::encode(BedWriter& w) const {
  w.writeInt(value);
}

void BedBool::encode(BedWriter& w) const {
  w.out.writeU8(kTypeBool);
  w.out.writeU8(value ? 1 : 0);
}

void BedTime::encode(BedWriter& w) const {
  struct tm tm;
  plat::timeToTm(tm, value);
  int64_t year = int64_t(tm.tm_year) + 1900;
  // Outside these years the packed fields would name another time.
  if (value < 0 || year > 0x3FFF) throw BedException("BED time out of range");
  // Anything finer than a millisecond is dropped. The low 11 bits stay 0, so a time that was read
  // with an offset is written back as UTC.
  uint64_t ms = uint64_t(value / plat::kTimeUnitsPerMs % 1000);
  uint64_t v = (uint64_t(year) << 47) | (uint64_t(tm.tm_mon + 1) << 43) |
               (uint64_t(tm.tm_mday) << 38) | (uint64_t(tm.tm_hour) << 33) |
               (uint64_t(tm.tm_min) << 27) | (uint64_t(tm.tm_sec) << 21) | (ms << 11);
  w.out.writeU8(0x60 | kTypeTime);
  writeUnsignedBytes(w.out, v, 8);
}

void BedString::encode(BedWriter& w) const {
  w.writeString(value.c_str(), value.length());
}

void BedOpaque::encode(BedWriter& w) const {
  int length = value.length();
  if (length < 0) throw BedException("BED value bad length");
  int width = length <= 255 ? 0 : length <= 65535 ? 1 : 2;
  w.out.writeU8(uint8_t(0x80 | (width << 5) | 1));
  writeUnsignedBytes(w.out, uint64_t(length), widthBytes(width));
  if (length) w.out.writeBytes(value.data(), length);
}

void BedMap::encode(BedWriter& w) const {
  w.out.writeU8(kCompositeMap);
  // Two per entry, as the decoder expects, and written as a signed integer: 64 entries give 128,
  // which takes the three bytes 0x21, 0x00, 0x80.
  w.writeInt(int64_t(value.size()) * 2);
  for (const BedMapEntry& e : value) {
    w.writeString(e.key.c_str(), e.key.length());
    e.value->encode(w);
  }
}

void BedSeq::encode(BedWriter& w) const {
  w.out.writeU8(kCompositeSeq);
  w.writeInt(int64_t(value.size()));
  for (const BedPtr& v : value) v->encode(w);
}

void BedUnknown::encode(BedWriter& w) const {
  // A negative type marks a single item kept as raw bytes with its header. An unknown composite is
  // encoded child by child instead, because its strings need indexes that fit the new output.
  if (type < 0) {
    if (raw.length()) w.out.writeBytes(raw.data(), raw.length());
    return;
  }
  w.out.writeU8(uint8_t(0xE0 + type));
  w.writeInt(int64_t(children.size()));
  for (const BedPtr& v : children) v->encode(w);
}

// ---- Dump ----

void BedInt::dump(BedWriter& w, const char*) const {
  w.textf("%lld", static_cast<long long>(value));
}

void BedBool::dump(BedWriter& w, const char*) const {
  w.text(value ? "@TRUE" : "@FALSE");
}

void BedTime::dump(BedWriter& w, const char*) const {
  struct tm tm;
  plat::timeToTm(tm, value);
  plat::DString s("@date-time(");
  plat::formatTm(s, "%Y-%m-%dT%H:%M:%S", tm);
  // The millisecond of the second the fields name, also before 1601.
  plat::Time sub = value % plat::kTimeUnitsPerSec;
  if (sub < 0) sub += plat::kTimeUnitsPerSec;
  int ms = int(sub / plat::kTimeUnitsPerMs);
  s.appendf(".%03d+00:00)", ms);
  w.text(s.c_str());
}

void BedString::dump(BedWriter& w, const char*) const {
  dumpText(w, value.c_str());
}

void BedOpaque::dump(BedWriter& w, const char* key) const {
  plat::String b64 = plat::base64Encode(value.length(), value.data());
  w.textf("@binary(%s)", b64.c_str());
  // Only BedMap passes a key, so these notes appear for direct members of a map and not for
  // elements of a sequence.
  if (key && std::strcmp(key, "any/ip-address") == 0) {
    // Sixteen bytes print as eight hex groups, 0x20 0x01 as "2001", with zero groups written out.
    // Four bytes print as dotted decimal, and other lengths get no note.
    if (value.length() == 16) {
      plat::DString s(" # ");
      for (int i = 0; i < 8; i++)
        s.appendf("%x%s", unsigned(value[2 * i] << 8 | value[2 * i + 1]), i < 7 ? ":" : "");
      w.text(s.c_str());
    } else if (value.length() == 4) {
      w.textf(" # %d.%d.%d.%d", value[0], value[1], value[2], value[3]);
    }
  } else if (key && std::strcmp(key, bedApplicationDataKey) == 0) {
    // One level below this value, which sits one below the map holding it.
    plat::String nested = dumpBedAt(value.length(), value.data(), bedContentType, w.depth + 1);
    // The prefix begins with a newline, so putting it in place of each newline sets every nested
    // line under this value, behind a "#".
    plat::DString prefix("\n%*s  # ", w.indent, "");
    plat::DString s("%s", prefix.c_str());
    s.appendReplacing(nested.c_str(), "\n", prefix.c_str());
    w.text(s.c_str());
  }
}

void BedMap::dump(BedWriter& w, const char*) const {
  w.text("{");
  w.depth++;
  for (const BedMapEntry& e : value) {
    w.newline(2);
    dumpText(w, e.key.c_str());
    w.text(" ");
    w.indent += 2;
    e.value->dump(w, e.key.c_str());
    w.indent -= 2;
  }
  w.depth--;
  w.newline(0);
  w.text("}");
}

void BedSeq::dump(BedWriter& w, const char*) const {
  w.text("[");
  dumpChildren(w, value);
  w.text("]");
}

void BedUnknown::dump(BedWriter& w, const char*) const {
  if (type < 0) {
    plat::String b64 = plat::base64Encode(raw.length(), raw.data());
    w.textf("@unknown(%s)", b64.c_str());
    return;
  }
  w.textf("@unknown[%d", type);
  dumpChildren(w, children);
  w.text("]");
}

// ---- Value operations ----

BedMap::Entries::iterator BedMap::find(const char* key) {
  for (auto it = value.begin(); it != value.end(); ++it)
    if (it->key == key) return it;
  return value.end();
}

BedMap::Entries::const_iterator BedMap::find(const char* key) const {
  for (auto it = value.begin(); it != value.end(); ++it)
    if (it->key == key) return it;
  return value.end();
}

BedValue& BedMap::get(const char* key) const {
  auto it = find(key);
  // An entry without a value counts as absent.
  if (it == value.end() || !it->value) throw BedException("BED key '%s' not found", key);
  return *it->value;
}

// A missing key gives one shared empty sequence, which callers must not change. A value of another
// type still throws.
BedSeq& BedMap::getSeqOrEmpty(const char* key) const {
  auto it = find(key);
  if (it == value.end() || !it->value) return const_cast<BedSeq&>(emptySeq());
  return it->value->asSeq();
}

// An existing key keeps its place and only its value is replaced, so the encoded order is that of
// first insertion.
void BedMap::set(const char* key, BedPtr v) {
  auto it = find(key);
  if (it != value.end()) {
    it->value = std::move(v);
    return;
  }
  value.push_back(BedMapEntry{BedKey(key), std::move(v)});
}

void BedMap::setInt(const char* key, int64_t v) {
  set(key, BedPtr(new BedInt(v)));
}
void BedMap::setBool(const char* key, bool v) {
  set(key, BedPtr(new BedBool(v)));
}
void BedMap::setString(const char* key, const char* v) {
  set(key, BedPtr(new BedString(v)));
}
void BedMap::setTime(const char* key, plat::Time v) {
  set(key, BedPtr(new BedTime(v)));
}

BedValue& BedSeq::at(int index) const {
  if (index < 0 || size_t(index) >= value.size()) throw BedException("BED index not found");
  return *value[size_t(index)];
}

void BedSeq::appendStrings(const plat::StringSet& set) {
  for (const plat::String& s : set) append(new BedString(s.c_str()));
}

// Duplicates collapse into one, and an element that is not a string throws.
plat::StringSet BedSeq::toStringSet() const {
  plat::StringSet set;
  for (const BedPtr& v : value) set.insert(v->asString().value);
  return set;
}

// ---- Codec operations ----

BedReader::BedReader(int length, const void* data)
    : own(new rdr::MemInStream(data, length)),
      in(own.get()),
      start(0),
      limit(maxBedSizeParam()),
      base(own->getPtr()) {}

// Borrows the caller's stream, which must outlive the reader. Its present position is kept as the
// start, since data may have been read from it before.
BedReader::BedReader(rdr::InStream& is) : in(&is), start(is.pos()), limit(maxBedSizeParam()) {}

// A null content type skips that check. Running out of input is turned into a BedException, so
// callers meet malformed and truncated data as the same type.
BedPtr decodeBed(BedReader& reader, const char* contentType, bool whole) {
  if (contentType && !isAcceptedContentType(contentType))
    throw BedException("Unknown Content-Type");
  BedPtr v;
  try {
    v = Decoder(reader).item();
  } catch (rdr::EndOfStream&) {
    throw BedException("Truncated BED");
  }
  if (whole) {
    // Called only for its exception: a whole document must be a map.
    v->asMap();
    // A borrowed stream may carry other data after the value, so only an owned buffer has to be
    // used up.
    if (reader.ownsBuffer() && !reader.in->atEnd()) throw BedException("Trailing bytes after BED");
  }
  return v;
}

// Finds the encoded bytes of one map value without copying them; the result points into `data`.
// Each key and value before it is decoded, both to learn where it ends and to fill the string
// table. The returned bytes may hold back-references to earlier strings, which they cannot resolve
// alone. Nothing after the first match is examined.
rdr::Bytes findRawBedValue(int length, const void* data, const char* key) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (length < 1 || bytes[0] != kCompositeMap) throw BedException("BED data not a map");
  BedReader reader(length - 1, bytes + 1);
  Decoder decoder(reader);
  int64_t count;
  {
    BedPtr c = decoder.item();
    count = c->asInt().value;
  }
  if (count < 0 || count % 2) decodeError();
  for (int64_t i = 0; i < count / 2; i++) {
    BedPtr k = decoder.item();
    int from = reader.in->pos();
    decoder.item();
    int to = reader.in->pos();
    // Positions count from after the map header, hence the 1. In E0 01 02 80 01 61 01 05, the
    // value of "a" runs from 5 to 7, giving two bytes at offset 6.
    if (k->asString().value == key) return rdr::Bytes{to - from, bytes + 1 + from};
  }
  throw BedException("BED key '%s' not found", key);
}

plat::String dumpBed(int length, const void* data, const char* contentType) {
  return dumpBedAt(length, data, contentType, 0);
}

// A new writer starts with an empty string table, so the result refers to no string outside
// itself.
plat::MBuf<unsigned char> encodeBed(const BedValue& value) {
  rdr::MemOutStream out;
  BedWriter w(out);
  value.encode(w);
  plat::MBuf<unsigned char> buf;
  out.takeBuffer(buf);
  return buf;
}

}  // namespace hosted
