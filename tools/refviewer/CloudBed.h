// The viewer's own reader and writer of the cloud's typed binary values,
// for what its cloud end exchanges with a server through the rendezvous:
// integers, booleans, strings, byte strings, maps and sequences. Times and
// items of other kinds are read (so a value that holds them still parses)
// but kept only as "other"; they are never written.
//
// Written from the wire format alone, apart from the server's codec, so
// that each checks the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace refviewer {

class CloudBed {
 public:
  enum class Type { Int, Bool, String, Opaque, Map, Seq, Other };

  // An empty map.
  CloudBed() = default;
  static CloudBed integer(int64_t v);
  static CloudBed boolean(bool v);
  static CloudBed string(std::string text);
  static CloudBed opaque(const void* data, size_t length);
  static CloudBed opaque(const std::vector<uint8_t>& bytes) {
    return opaque(bytes.data(), bytes.size());
  }
  static CloudBed sequence();

  Type type() const noexcept { return type_; }
  // The value as a kind; a value of another kind is a protocol error
  // ("where" names it in the message).
  int64_t asInt(const char* where = "value") const;
  bool asBool(const char* where = "value") const;
  const std::string& asString(const char* where = "value") const;
  std::vector<uint8_t> asBytes(const char* where = "value") const;

  // Maps: the value under a key, null when absent; get() throws a protocol
  // error for a missing key. set() replaces a value in place or appends.
  const CloudBed* find(const std::string& key) const;
  const CloudBed& get(const std::string& key) const;
  CloudBed& set(const std::string& key, CloudBed value);
  const std::vector<std::pair<std::string, CloudBed>>& entries() const { return entries_; }

  // Sequences.
  const std::vector<CloudBed>& items(const char* where = "value") const;
  CloudBed& append(CloudBed value);

  std::vector<uint8_t> encode() const;
  // One value that fills the buffer exactly; a protocol error ("BED: ...")
  // for anything malformed, truncated or followed by more bytes.
  static CloudBed decode(const uint8_t* data, size_t length);
  static CloudBed decode(const std::vector<uint8_t>& bytes) {
    return decode(bytes.data(), bytes.size());
  }

 private:
  class Reader;
  class Writer;
  explicit CloudBed(Type t) : type_(t) {}
  void requireType(Type t, const char* where) const;

  Type type_ = Type::Map;
  int64_t int_ = 0;
  // The text of a string or the bytes of an opaque value.
  std::string bytes_;
  std::vector<std::pair<std::string, CloudBed>> entries_;
  std::vector<CloudBed> items_;
};

}  // namespace refviewer
