// JSON values held through shared handles, a strict parser and an indenting
// writer.
//
// The parser accepts a narrow JSON: numbers are signed 64-bit integers only,
// at most 32 containers around a value, no duplicate object keys, no NUL
// characters, and every string valid UTF-8. Syntax errors throw
// JsonException "<reason> at line <n>" (lines count from 0).
//
//   auto v = plat::JsonValue::parse(body, len, "application/json");
//   auto obj = plat::jsonAsObject(v);
//   int64_t n = obj->get("count")->asNumber().getInRange(0, 100);
//
// No locks: a tree and the handles sharing its values belong to one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/TextSink.h"
#include "kqcore/base/plat/Time.h"

namespace plat {

class JsonException : public Exception {
 public:
  // The type error: "Unexpected JSON type", type "Json".
  JsonException();
  // Formatted text, type "JsonException"; the int only selects the overload.
  JsonException(int, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

class JsonNumber;
class JsonBool;
class JsonNull;
class JsonString;
class JsonObject;
class JsonArray;

class JsonValue : public NonCopyable {
 public:
  virtual ~JsonValue() = default;

  // Each returns the value as its own class, or throws the type error.
  virtual JsonNumber& asNumber();
  virtual JsonBool& asBool();
  virtual JsonNull& asNull();
  virtual JsonString& asString();
  virtual JsonObject& asObject();
  virtual JsonArray& asArray();

  // Appends the value at `indent` (members and elements go on their own
  // lines, indent + 2 spaces deeper; no newline after the value).
  virtual void write(TextSink& out, int indent) const = 0;

  // An ISO-8601 string; else the type error.
  Time asTime();
  // A base64 string; else the type error.
  MBuf<unsigned char> asBinary();

  // `contentType` null, "application/json", or that with the parameter
  // "charset=utf-8" (case and blanks aside); else "Unknown Content-Type '%s'".
  static SharedPtr<JsonValue> parse(const void* data, int length,
                                    const char* contentType = nullptr);
  // The value written at indent 0.
  static String toString(const JsonValue& value);
  // An independent tree: the value written and parsed back.
  static SharedPtr<JsonValue> deepCopy(const JsonValue& value);

 protected:
  JsonValue() = default;
};

class JsonNumber : public JsonValue {
 public:
  explicit JsonNumber(int64_t value) noexcept : value_(value) {}

  JsonNumber& asNumber() override { return *this; }
  void write(TextSink& out, int indent) const override;

  int64_t value() const noexcept { return value_; }
  // Clamped to the 32-bit signed range.
  int asInt() const noexcept;
  // The value when min <= value <= max; else JsonException
  // "Unexpected value: %lld out of range [%lld,%lld]".
  int64_t getInRange(int64_t min, int64_t max) const;

 private:
  int64_t value_;
};

class JsonBool : public JsonValue {
 public:
  explicit JsonBool(bool value) noexcept : value_(value) {}

  JsonBool& asBool() override { return *this; }
  void write(TextSink& out, int indent) const override;

  bool value() const noexcept { return value_; }

 private:
  bool value_;
};

class JsonNull : public JsonValue {
 public:
  JsonNull() noexcept = default;

  JsonNull& asNull() override { return *this; }
  void write(TextSink& out, int indent) const override;
};

// The text is never null and is kept as given; the writer ends the written
// string at the first sequence that is not valid UTF-8.
class JsonString : public JsonValue, public String {
 public:
  // A null text is the empty text.
  explicit JsonString(const char* text);
  JsonString(const char* text, int len);

  JsonString& asString() override { return *this; }
  void write(TextSink& out, int indent) const override;

  // The string itself when it holds at most `maxLength` bytes; else a plain
  // Exception "Unexpected value: string too long".
  JsonString& checkMaxLength(int maxLength);
};

struct JsonMember {
  String name;
  SharedPtr<JsonValue> value;
};

// Members in insertion order; names are unique and compared byte for byte.
class JsonObject : public JsonValue {
 public:
  using Members = std::vector<JsonMember>;

  JsonObject() = default;

  JsonObject& asObject() override { return *this; }
  void write(TextSink& out, int indent) const override;

  // Replaces the value of the member of that name in place, or appends a
  // member. Names, like string values, are kept as given.
  void set(const char* name, const SharedPtr<JsonValue>& value);
  void setBool(const char* name, bool value);
  void setString(const char* name, const char* text);
  void setNumber(const char* name, int64_t value);

  // JsonException "JSON object property '%s' not found" when absent.
  SharedPtr<JsonValue> get(const char* name) const;
  // The member, or members().end().
  Members::const_iterator find(const char* name) const;
  // An empty handle when absent.
  SharedPtr<JsonValue> getOptional(const char* name) const;
  // Null when absent or not an array; the member keeps ownership.
  JsonArray* getOptionalArray(const char* name) const;
  // Absent: "JSON object property '%s' not found"; not an array: the type
  // error.
  SharedPtr<JsonArray> getArray(const char* name) const;
  // The same for an object member.
  SharedPtr<JsonObject> getObject(const char* name) const;
  // Erases the member of that name, keeping the order of the others.
  void remove(const char* name);

  const Members& members() const noexcept { return members_; }
  int size() const noexcept { return int(members_.size()); }

 private:
  friend class JsonParser;
  Members members_;
};

class JsonArray : public JsonValue {
 public:
  using Elements = std::vector<SharedPtr<JsonValue>>;

  JsonArray() = default;

  JsonArray& asArray() override { return *this; }
  void write(TextSink& out, int indent) const override;

  // Takes ownership of a new value.
  void append(JsonValue* value);
  void append(const SharedPtr<JsonValue>& value);
  // JsonException "JSON array index %d not found" outside 0 to size - 1.
  SharedPtr<JsonValue> get(int index) const;
  // Copies of the elements in order; an element that is not a string throws
  // the type error.
  std::vector<String> toStrings() const;
  StringSet toStringSet() const;
  void appendStrings(const std::vector<String>& texts);
  void appendStrings(const StringSet& texts);

  const Elements& elements() const noexcept { return elements_; }
  int size() const noexcept { return int(elements_.size()); }

 private:
  Elements elements_;
};

// Handles of the object or array class, sharing the value's owner ring; the
// type error for another kind.
SharedPtr<JsonObject> jsonAsObject(const SharedPtr<JsonValue>& value);
SharedPtr<JsonArray> jsonAsArray(const SharedPtr<JsonValue>& value);

// The body parsed and written again at indent 0, or
// "<not JSON-encoded data: %s>" with the error; never throws.
String formatJsonBody(const void* data, int length, const char* contentType);

// Appends the value written at `indent` to `out`.
void writeJson(DString& out, const JsonValue& value, int indent = 0);

}  // namespace plat
