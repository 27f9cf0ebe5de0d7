// BED, the typed binary value encoding of every cloud message and cloud file:
// a tree of integers, booleans, times, UTF-8 strings, byte strings, maps and
// sequences. Items of unknown kinds are kept and written back unchanged, so a
// value read and written again loses nothing.
//
//   hosted::BedReader reader(int(body.length()), body.data());
//   auto top = hosted::decodeBed(reader, contentType, true);
//   int64_t n = top->asMap().get("any/count")->asInt().value;
//
// Strings repeat cheaply: each writer and reader keeps a table of the string
// literals seen so far, and a later equal string is a two- or three-byte
// back-reference. A buffer is therefore decoded from its first byte on.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace hosted {

// The media type of BED bodies.
extern const char* const bedContentType;
// The map key whose opaque value is itself one encoded BED map; dumps show
// that map nested.
extern const char* const bedApplicationDataKey;

// `_MaxBedSize`: the extent of one decoded value, counted from the reader's
// start.
plat::IntParameter& maxBedSizeParam();

// Type "HostedBED".
class BedException : public plat::Exception {
 public:
  explicit BedException(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// "Unexpected BED type": a value asked for as a kind it is not.
class BedBadType : public BedException {
 public:
  BedBadType();
};

class BedInt;
class BedBool;
class BedTime;
class BedString;
class BedOpaque;
class BedMap;
class BedSeq;
struct BedWriter;

class BedValue {
 public:
  BedValue() = default;
  BedValue(const BedValue&) = delete;
  BedValue& operator=(const BedValue&) = delete;

  // Each returns the value as its own class, or throws BedBadType.
  virtual BedInt& asInt();
  virtual BedBool& asBool();
  virtual BedTime& asTime();
  virtual BedString& asString();
  virtual BedOpaque& asOpaque();
  virtual BedMap& asMap();
  virtual BedSeq& asSeq();
  // Appends the encoding.
  virtual void encode(BedWriter& writer) const = 0;
  // Appends the text form; `key` is the map key the value stands under, or
  // null.
  virtual void dump(BedWriter& writer, const char* key) const = 0;
  virtual ~BedValue() = default;
};

using BedPtr = plat::SharedPtr<BedValue>;

class BedInt : public BedValue {
 public:
  explicit BedInt(int64_t v) noexcept : value(v) {}
  BedInt& asInt() override { return *this; }
  void encode(BedWriter& writer) const override;
  void dump(BedWriter& writer, const char* key) const override;
  int64_t value;
};

class BedBool : public BedValue {
 public:
  explicit BedBool(bool v) noexcept : value(v) {}
  BedBool& asBool() override { return *this; }
  void encode(BedWriter& writer) const override;
  void dump(BedWriter& writer, const char* key) const override;
  bool value;
};

// A wall-clock time; encoding keeps whole milliseconds and needs a year from
// 1601 to 16383 (else BedException "BED time out of range").
class BedTime : public BedValue {
 public:
  explicit BedTime(plat::Time v) noexcept : value(v) {}
  BedTime& asTime() override { return *this; }
  void encode(BedWriter& writer) const override;
  void dump(BedWriter& writer, const char* key) const override;
  plat::Time value;
};

class BedString : public BedValue {
 public:
  explicit BedString(const char* text) : value(text ? text : "") {}
  explicit BedString(plat::String&& text) noexcept : value(std::move(text)) {}
  BedString& asString() override { return *this; }
  void encode(BedWriter& writer) const override;
  void dump(BedWriter& writer, const char* key) const override;
  plat::String value;
};

class BedOpaque : public BedValue {
 public:
  BedOpaque() = default;
  BedOpaque(const void* data, int length, bool wipe = false)
      : value(static_cast<const unsigned char*>(data), length, wipe) {}
  explicit BedOpaque(plat::MBuf<unsigned char>&& v) noexcept : value(std::move(v)) {}
  BedOpaque& asOpaque() override { return *this; }
  void encode(BedWriter& writer) const override;
  void dump(BedWriter& writer, const char* key) const override;
  plat::MBuf<unsigned char> value;
};

// A map key: immutable text shared by every entry of a tree that carries the
// same key, so that keys repeated over many maps cost one copy. Handles to
// one text belong to one thread, like the values.
class BedKey {
 public:
  BedKey() noexcept = default;
  // Copies the text (null is the empty text).
  explicit BedKey(const char* text) : BedKey(text, plat::strLen(text)) {}
  BedKey(const char* text, int length);
  BedKey(const BedKey& other) noexcept : rep_(other.rep_) {
    if (rep_) rep_->refs++;
  }
  BedKey(BedKey&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  BedKey& operator=(BedKey other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  ~BedKey() {
    if (rep_ && --rep_->refs == 0) ::operator delete(rep_);
  }

  operator const char*() const noexcept { return c_str(); }
  const char* c_str() const noexcept { return rep_ ? rep_->text : ""; }
  int length() const noexcept { return rep_ ? rep_->length : 0; }
  // Handles sharing the text (0 for an empty key).
  long useCount() const noexcept { return rep_ ? rep_->refs : 0; }

 private:
  struct Rep {
    long refs;
    int length;
    char text[1];
  };
  Rep* rep_ = nullptr;
};

bool operator==(const BedKey& a, const char* b) noexcept;

struct BedMapEntry {
  BedKey key;
  BedPtr value;
};

// Entries in insertion (or encoded) order with unique keys; maps are small,
// so look-ups are linear.
class BedMap : public BedValue {
 public:
  using Entries = std::vector<BedMapEntry>;
  BedMap() = default;
  BedMap& asMap() override { return *this; }
  void encode(BedWriter& writer) const override;
  void dump(BedWriter& writer, const char* key) const override;

  Entries::iterator find(const char* key);
  Entries::const_iterator find(const char* key) const;
  Entries::const_iterator end() const { return value.end(); }
  // The value under `key`; BedException "BED key '%s' not found" when it is
  // absent or null.
  BedValue& get(const char* key) const;
  // The value under `key` as a sequence, or a process-wide empty one.
  BedSeq& getSeqOrEmpty(const char* key) const;
  // Replaces an entry's value in place, else appends an entry.
  void set(const char* key, BedPtr v);
  void setInt(const char* key, int64_t v);
  void setBool(const char* key, bool v);
  void setString(const char* key, const char* v);
  void setTime(const char* key, plat::Time v);

  Entries value;
};

class BedSeq : public BedValue {
 public:
  BedSeq() = default;
  BedSeq& asSeq() override { return *this; }
  void encode(BedWriter& writer) const override;
  void dump(BedWriter& writer, const char* key) const override;

  // BedException "BED index not found" out of range.
  BedValue& at(int index) const;
  // Takes ownership of a new value.
  void append(BedValue* v) { value.emplace_back(v); }
  void append(BedPtr v) { value.push_back(std::move(v)); }
  void appendStrings(const plat::StringSet& set);
  // Every element's text; an element that is not a string throws BedBadType.
  plat::StringSet toStringSet() const;

  std::vector<BedPtr> value;
};

// An item of a kind this system does not know: either its raw bytes (type
// -1) or a composite of another type (2 to 31) with its decoded children.
class BedUnknown : public BedValue {
 public:
  explicit BedUnknown(plat::MBuf<unsigned char>&& bytes) noexcept : raw(std::move(bytes)) {}
  BedUnknown(int compositeType, std::vector<BedPtr>&& kids) noexcept
      : type(compositeType), children(std::move(kids)) {}
  void encode(BedWriter& writer) const override;
  void dump(BedWriter& writer, const char* key) const override;

  int type = -1;
  plat::MBuf<unsigned char> raw;
  std::vector<BedPtr> children;
};

// Encoder and dump state. A fresh writer per message starts with an empty
// string table.
struct BedWriter {
  explicit BedWriter(rdr::OutStream& os) : out(os) {}
  BedWriter(const BedWriter&) = delete;
  BedWriter& operator=(const BedWriter&) = delete;

  // A string through the table: a back-reference when an equal one was
  // written before, else a literal that joins the table.
  void writeString(const char* text, int length);
  void writeInt(int64_t v);
  void writeUnsigned(uint8_t type, uint64_t v);
  // Text for dumps.
  void text(const char* s);
  void textf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void newline(int extraIndent);

  rdr::OutStream& out;
  // Owned copies of the literals written so far; the index maps their bytes
  // (views of those copies) to their position.
  std::vector<plat::String> table;
  std::unordered_map<std::string_view, uint32_t> index;
  int indent = 0;
  // The nesting of the innermost composite being dumped (0 outside all),
  // as its reader counted it; a nested dump counts on from there, so the
  // decoder's limit holds across nested dumps.
  int depth = 0;
};

// Decoder state: over a byte buffer (start 0) or over a borrowed stream
// (start at its current position). The size limit is `_MaxBedSize` when the
// reader is made.
struct BedReader {
  BedReader(int length, const void* data);
  explicit BedReader(rdr::InStream& is);
  BedReader(const BedReader&) = delete;
  BedReader& operator=(const BedReader&) = delete;

  bool ownsBuffer() const noexcept { return own.get() != nullptr; }
  // Offset of the next byte from the start.
  int64_t offset() const { return base ? in->getPtr() - base : int64_t(in->pos()) - start; }

  std::unique_ptr<rdr::MemInStream> own;
  rdr::InStream* in;
  int start;
  int64_t limit;
  // The nesting reached; a reader for data nested in another value may
  // start at that value's.
  int depth = 0;
  // The first byte of the own buffer (null over a stream).
  const uint8_t* base = nullptr;

  // The string table: every literal decoded so far, in order. A reader over
  // a buffer points into it; one over a stream keeps copies.
  struct TableEntry {
    const char* text;
    int length;
    BedKey key;  // made when the string is first used as a map key
  };
  std::vector<TableEntry> table;
  std::vector<plat::String> copies;
  // Appends a string as if it had been decoded before (a copy is kept).
  void addString(const char* text);
  // Not NUL-terminated: a view of the input.
  std::string_view tableString(size_t index) const {
    return std::string_view(table[index].text, size_t(table[index].length));
  }
  size_t tableSize() const noexcept { return table.size(); }
};

// One value. `contentType` (may be null) must name BED or
// "application/octet-stream". With `whole` the value must be a map and a
// reader over its own buffer must end where the value ends.
BedPtr decodeBed(BedReader& reader, const char* contentType, bool whole);

// The encoded bytes of the value under `key` in the top-level map of the
// buffer, pointing into it, without building the tree.
rdr::Bytes findRawBedValue(int length, const void* data, const char* key);

// The indented text of a whole-map buffer, or "<not BED-encoded data: %s>".
plat::String dumpBed(int length, const void* data, const char* contentType);

// The encoding of one value with a fresh writer.
plat::MBuf<unsigned char> encodeBed(const BedValue& value);

}  // namespace hosted
