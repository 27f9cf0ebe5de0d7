/*
 * Holds a tree of typed values and converts it to and from a compact binary form. Decoding walks
 * the bytes recursively with a Reader, encoding walks the tree with a Writer, and both build a
 * table of strings as they go so that a repeated string can be sent as an index. The two tables
 * must grow in the same order or the indices would point at the wrong strings. The accessors check
 * a value's type before handing out its content, and report a mismatch with the caller's
 * description of the place.
 */
#include "tools/refviewer/CloudBed.h"

#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

// Bounds the recursion on hostile or broken input; the outermost value has depth 0.
constexpr int kMaxDepth = 32;
// A header byte holds the type in its low five bits. Above them, 0xE0 marks a composite, 0x80 a
// value with a length, and bits 5 and 6 give the width of the number that follows as a power of
// two.
constexpr uint8_t kComposite = 0xE0;
constexpr uint8_t kVariable = 0x80;
// Int and Opaque can share 1 because the kVariable bit tells them apart.
constexpr int kTypeString = 0, kTypeInt = 1, kTypeOpaque = 1, kTypeBool = 3;
constexpr int kTypeMap = 0, kTypeSeq = 1;

const char* typeName(CloudBed::Type t) {
  switch (t) {
    case CloudBed::Type::Int:
      return "an integer";
    case CloudBed::Type::Bool:
      return "a boolean";
    case CloudBed::Type::String:
      return "a string";
    case CloudBed::Type::Opaque:
      return "a byte string";
    case CloudBed::Type::Map:
      return "a map";
    case CloudBed::Type::Seq:
      return "a sequence";
    case CloudBed::Type::Other:
      break;
  }
  return "a value of another kind";
}

bool validUtf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = uint8_t(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t more;
    uint32_t cp;
    // 0xC0 and 0xC1 are left out, as they could only begin overlong forms; two-byte sequences thus
    // need no range check later.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte counts too: a three-byte sequence has more = 2 and needs n - i of at least 3.
    if (n - i <= more) return false;
    for (size_t k = 1; k <= more; k++) {
      auto b = uint8_t(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    // Overlong forms, surrogates and code points past the last.
    if (more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += more + 1;
  }
  return true;
}

}  // namespace

class CloudBed::Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}

  // Reads one value with all its children and leaves p_ just behind it. Unknown kinds are consumed
  // in full and returned as Other, so that the values after them can still be read.
  CloudBed item(int depth) {
    if (depth >= kMaxDepth) protocolError("BED: nested too deeply");
    uint8_t h = byte();
    int t = h & 31;
    if (h >= kComposite) {
      // The count is encoded as an item of its own, so it also uses up a nesting level.
      CloudBed count = item(depth + 1);
      if (count.type_ != Type::Int) protocolError("BED: composite count is not an integer");
      // Every child takes at least two bytes.
      if (count.int_ < 0 || uint64_t(count.int_) > size_t(end_ - p_))
        protocolError("BED: composite count %lld out of range", (long long)count.int_);
      if (t == kTypeMap) {
        // The count covers keys and values separately: a map of two entries has count 4.
        if (count.int_ % 2) protocolError("BED: map with an odd count");
        CloudBed m(Type::Map);
        for (int64_t i = 0; i < count.int_ / 2; i++) {
          CloudBed key = item(depth + 1);
          if (key.type_ != Type::String) protocolError("BED: map key is not a string");
          // Refusing duplicates keeps find unambiguous.
          if (m.find(key.bytes_)) protocolError("BED: repeated key '%s'", key.bytes_.c_str());
          m.entries_.emplace_back(std::move(key.bytes_), item(depth + 1));
        }
        return m;
      }
      CloudBed s(t == kTypeSeq ? Type::Seq : Type::Other);
      for (int64_t i = 0; i < count.int_; i++) s.items_.push_back(item(depth + 1));
      return s;
    }
    int width = (h >> 5) & 3;
    if (h & kVariable) {
      // Width is at most 2 here, since 3 together with kVariable would be a composite header; the
      // length thus takes 1, 2 or 4 bytes.
      uint64_t length = number(1 << width);
      // Compared with what is left before anything is copied, so a huge length cannot cause a read
      // or an allocation beyond the input.
      if (length > uint64_t(end_ - p_)) protocolError("BED: truncated");
      std::string data(reinterpret_cast<const char*>(p_), size_t(length));
      p_ += length;
      if (t == kTypeString) {
        if (!validUtf8(data)) protocolError("BED: string is not UTF-8");
        // Map keys pass through here as well and take their index in order of appearance.
        table_.push_back(data);
        return string(std::move(data));
      }
      CloudBed v(t == kTypeOpaque ? Type::Opaque : Type::Other);
      v.bytes_ = std::move(data);
      return v;
    }
    int n = 1 << width;
    uint64_t raw = number(n);
    // A string type without kVariable is an index into the strings read so far.
    if (t == kTypeString) {
      if (raw >= table_.size()) protocolError("BED: string reference out of range");
      return string(table_[size_t(raw)]);
    }
    if (t == kTypeInt) {
      // Sign-extended from its width.
      int shift = 64 - 8 * n;
      // The left shift brings the sign bit to the top and the signed right shift spreads it. For
      // 0x21 0xFF 0x00, n is 2, raw 0xFF00 and shift 48, which gives -256.
      return integer(int64_t(raw << shift) >> shift);
    }
    if (t == kTypeBool && width == 0) {
      if (raw > 1) protocolError("BED: boolean %u", unsigned(raw));
      return boolean(raw == 1);
    }
    // Times and unknown kinds.
    return CloudBed(Type::Other);
  }

  bool atEnd() const { return p_ == end_; }

 private:
  uint8_t byte() {
    if (p_ == end_) protocolError("BED: truncated");
    return *p_++;
  }
  // Big-endian; n is at most 8, so v cannot overflow.
  uint64_t number(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | byte();
    return v;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  std::vector<std::string> table_;
};

// Serves one encode call: the string table starts empty and gains an entry exactly when a string
// is written in full, which is when the Reader adds one.
class CloudBed::Writer {
 public:
  void value(const CloudBed& v) {
    switch (v.type_) {
      case Type::Int:
        integer(v.int_);
        break;
      case Type::Bool:
        out.push_back(kTypeBool);
        out.push_back(v.int_ ? 1 : 0);
        break;
      case Type::String:
        string(v.bytes_);
        break;
      case Type::Opaque:
        variable(kTypeOpaque, v.bytes_);
        break;
      case Type::Map:
        out.push_back(kComposite | kTypeMap);
        // Doubled because the Reader counts keys and values.
        integer(int64_t(v.entries_.size()) * 2);
        for (const auto& [key, child] : v.entries_) {
          string(key);
          value(child);
        }
        break;
      case Type::Seq:
        out.push_back(kComposite | kTypeSeq);
        integer(int64_t(v.items_.size()));
        for (const CloudBed& child : v.items_) value(child);
        break;
      case Type::Other:
        protocolError("BED: a value of another kind cannot be written");
    }
  }

  std::vector<uint8_t> out;

 private:
  // Here width is the exponent, not the byte count: type 1, width 1 and value 300 give 0x21 0x01
  // 0x2C.
  void fixed(int type, int width, uint64_t v) {
    out.push_back(uint8_t(width << 5 | type));
    for (int i = (1 << width) - 1; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
  }
  void integer(int64_t v) {
    // Picks the narrowest signed width. 200 needs two bytes, because a single 0xC8 would be read
    // back as -56.
    int width = v >= -128 && v <= 127              ? 0
                : v >= -32768 && v <= 32767        ? 1
                : v >= INT32_MIN && v <= INT32_MAX ? 2
                                                   : 3;
    fixed(kTypeInt, width, uint64_t(v));
  }
  void variable(int type, const std::string& data) {
    // A byte string of 300 bytes starts with 0xA1 0x01 0x2C: kVariable, width 1 and type 1, then
    // the length.
    int width = data.size() <= 255 ? 0 : data.size() <= 65535 ? 1 : 2;
    out.push_back(uint8_t(kVariable | width << 5 | type));
    for (int i = (1 << width) - 1; i >= 0; i--) out.push_back(uint8_t(data.size() >> (8 * i)));
    out.insert(out.end(), data.begin(), data.end());
  }
  // A string already written is referred to by its index.
  void string(const std::string& s) {
    // Nothing is ever added twice, so the first match is the only one.
    for (size_t i = 0; i < table_.size(); i++) {
      if (table_[i] != s) continue;
      fixed(kTypeString, i < 0x100 ? 0 : i < 0x10000 ? 1 : 2, i);
      return;
    }
    table_.push_back(s);
    variable(kTypeString, s);
  }

  std::vector<std::string> table_;
};

CloudBed CloudBed::integer(int64_t v) {
  CloudBed b(Type::Int);
  b.int_ = v;
  return b;
}

CloudBed CloudBed::boolean(bool v) {
  CloudBed b(Type::Bool);
  // Booleans share int_ with integers; type_ alone tells them apart.
  b.int_ = v ? 1 : 0;
  return b;
}

CloudBed CloudBed::string(std::string text) {
  CloudBed b(Type::String);
  b.bytes_ = std::move(text);
  return b;
}

CloudBed CloudBed::opaque(const void* data, size_t length) {
  CloudBed b(Type::Opaque);
  b.bytes_.assign(static_cast<const char*>(data), length);
  return b;
}

CloudBed CloudBed::sequence() {
  return CloudBed(Type::Seq);
}

void CloudBed::requireType(Type t, const char* where) const {
  if (type_ != t) protocolError("BED: %s is %s, not %s", where, typeName(type_), typeName(t));
}

int64_t CloudBed::asInt(const char* where) const {
  requireType(Type::Int, where);
  return int_;
}

bool CloudBed::asBool(const char* where) const {
  requireType(Type::Bool, where);
  return int_ != 0;
}

const std::string& CloudBed::asString(const char* where) const {
  requireType(Type::String, where);
  return bytes_;
}

std::vector<uint8_t> CloudBed::asBytes(const char* where) const {
  requireType(Type::Opaque, where);
  return std::vector<uint8_t>(bytes_.begin(), bytes_.end());
}

// A missing key gives null, but calling this on anything other than a map is an error. The pointer
// refers into entries_, so adding an entry may invalidate it.
const CloudBed* CloudBed::find(const std::string& key) const {
  requireType(Type::Map, "the container");
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

const CloudBed& CloudBed::get(const std::string& key) const {
  const CloudBed* v = find(key);
  // Relies on protocolError not returning, as v is dereferenced next.
  if (!v) protocolError("BED: no '%s'", key.c_str());
  return *v;
}

// Replacing a value keeps the entry's position, and new keys go to the end; encode writes entries
// in that order. Returns the map itself so that calls can be chained.
CloudBed& CloudBed::set(const std::string& key, CloudBed value) {
  requireType(Type::Map, "the container");
  for (auto& e : entries_) {
    if (e.first != key) continue;
    e.second = std::move(value);
    return *this;
  }
  entries_.emplace_back(key, std::move(value));
  return *this;
}

const std::vector<CloudBed>& CloudBed::items(const char* where) const {
  requireType(Type::Seq, where);
  return items_;
}

CloudBed& CloudBed::append(CloudBed value) {
  requireType(Type::Seq, "the container");
  items_.push_back(std::move(value));
  return *this;
}

std::vector<uint8_t> CloudBed::encode() const {
  Writer w;
  w.value(*this);
  return std::move(w.out);
}

CloudBed CloudBed::decode(const uint8_t* data, size_t length) {
  Reader r(data, length);
  CloudBed v = r.item(0);
  // The input must be exactly one value; leftover bytes are refused, not ignored.
  if (!r.atEnd()) protocolError("BED: bytes after the value");
  return v;
}

}  // namespace refviewer
