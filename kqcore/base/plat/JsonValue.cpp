/*
 * Turns a tree of JSON values into indented text and gives checked, typed access to its parts.
 * Writing starts in writeJson, which wraps the target in a sink and calls the value's virtual
 * write; containers pass their children to putValue with a deeper indent, and putQuoted escapes
 * string values and member names alike. Typed access goes through virtual as-methods that throw in
 * the base class, so asking for the wrong kind ends in a JsonException. Object lookups and edits
 * share one linear search, find, which is what keeps names unique and members in order.
 */
#include "kqcore/base/plat/JsonValue.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/Utf8.h"

namespace plat {

namespace {

void put(TextSink& out, const char* text) {
  out.append(text, int(std::strlen(text)));
}

// Writes n spaces in chunks of at most kChunk; zero or a negative n writes nothing.
void putIndent(TextSink& out, int n) {
  static const char kSpaces[] = "                                ";
  constexpr int kChunk = int(sizeof(kSpaces) - 1);
  for (; n > 0; n -= kChunk) out.append(kSpaces, n < kChunk ? n : kChunk);
}

// A double-quoted JSON string. Texts are stored as given, so the written
// string ends at the first sequence that does not decode: what follows is
// dropped and the closing quote comes next.
void putQuoted(TextSink& out, const char* text) {
  out.append("\"", 1);
  const char* run = text;
  const char* p = text;
  char esc[16];
  // Flushes the pending plain bytes from run up to start, writes the escape, then restarts the run
  // at p, which is already past the escaped character. Plain text thus goes out in long pieces,
  // not byte by byte.
  auto replace = [&](const char* start, const char* with) {
    if (start > run) out.append(run, int(start - run));
    put(out, with);
    run = p;
  };
  while (p && *p) {
    const char* start = p;
    auto c = static_cast<unsigned char>(*p++);
    if (c < 0x80) {
      if (c == '\t') {
        replace(start, "\\t");
      } else if (c == '\n') {
        replace(start, "\\n");
      } else if (c == '\r') {
        replace(start, "\\r");
      } else if (c == '"') {
        replace(start, "\\\"");
      } else if (c == '\\') {
        replace(start, "\\\\");
      } else if (c < 32 || c == 127) {
        std::snprintf(esc, sizeof esc, "\\u%04X", c);
        replace(start, esc);
      }
      continue;
    }
    // Reads the continuation bytes and moves p past them. Text up to U+FFFF needs no action here:
    // it stays in the run and is written raw.
    int cp = utf8DecodeNext(c, &p, 4);
    if (cp < 0) {
      // Steps back to the first byte of the bad sequence, so the final flush ends just before it.
      p = start;
      break;
    }
    // JSON escapes hold 16 bits, so a larger code point takes a surrogate pair. For U+1F600,
    // 0xF600 >> 10 is 0x3D, giving D83D, and the low ten bits 0x200 give DE00.
    if (cp > 0xFFFF) {
      std::snprintf(esc, sizeof esc, "\\u%04X\\u%04X", 0xD800 | ((cp - 0x10000) >> 10),
                    0xDC00 | (cp & 0x3FF));
      replace(start, esc);
    }
  }
  if (p > run) out.append(run, int(p - run));
  out.append("\"", 1);
}

// An empty handle is written as null, so after parsing it comes back as a JsonNull value.
void putValue(TextSink& out, const SharedPtr<JsonValue>& v, int indent) {
  if (v)
    v->write(out, indent);
  else
    put(out, "null");
}

}  // namespace

// ---- JsonException ----

JsonException::JsonException() : Exception("Unexpected JSON type") {
  setType("Json");
}

JsonException::JsonException(int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
  setType("JsonException");
}

// ---- JsonValue ----

JsonNumber& JsonValue::asNumber() {
  // Reached when the value is of another kind: each subclass overrides just its own as-method and
  // inherits the throwing ones.
  throw JsonException();
}
JsonBool& JsonValue::asBool() {
  throw JsonException();
}
JsonNull& JsonValue::asNull() {
  throw JsonException();
}
JsonString& JsonValue::asString() {
  throw JsonException();
}
JsonObject& JsonValue::asObject() {
  throw JsonException();
}
JsonArray& JsonValue::asArray() {
  throw JsonException();
}

Time JsonValue::asTime() {
  Time t = 0;
  // asString throws the same error for a value that is not a string, so callers see one failure
  // for both a wrong kind and a malformed date.
  if (!parseIso8601NoThrow(t, asString().c_str())) throw JsonException();
  return t;
}

MBuf<unsigned char> JsonValue::asBinary() {
  MBuf<unsigned char> out;
  if (!base64Decode(asString().c_str(), &out)) throw JsonException();
  return out;
}

String JsonValue::toString(const JsonValue& value) {
  DString text;
  writeJson(text, value, 0);
  return String::adopt(text.release());
}

// Going through text puts the parser's limits on the copy: a tree nested too deeply throws, and a
// string that is not valid UTF-8 comes back cut short.
SharedPtr<JsonValue> JsonValue::deepCopy(const JsonValue& value) {
  String text = toString(value);
  return parse(text.c_str(), text.length(), nullptr);
}

// ---- Scalars ----

void JsonNumber::write(TextSink& out, int) const {
  // The longest value, INT64_MIN, takes 20 characters and the terminator, so 24 bytes are enough.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value_));
  out.append(buf, n);
}

int JsonNumber::asInt() const noexcept {
  // The comparisons run in 64 bits before the cast; 5000000000 gives 2147483647 instead of its low
  // 32 bits.
  if (value_ < INT_MIN) return INT_MIN;
  if (value_ > INT_MAX) return INT_MAX;
  return int(value_);
}

int64_t JsonNumber::getInRange(int64_t min, int64_t max) const {
  // Both bounds are inclusive, and a min above max refuses every value.
  if (value_ < min || value_ > max)
    throw JsonException(0, "Unexpected value: %lld out of range [%lld,%lld]",
                        static_cast<long long>(value_), static_cast<long long>(min),
                        static_cast<long long>(max));
  return value_;
}

void JsonBool::write(TextSink& out, int) const {
  put(out, value_ ? "true" : "false");
}

void JsonNull::write(TextSink& out, int) const {
  put(out, "null");
}

JsonString::JsonString(const char* text) : JsonString(text, -1) {}

JsonString::JsonString(const char* text, int len) : String(strDup(text ? text : "", len)) {}

void JsonString::write(TextSink& out, int) const {
  putQuoted(out, c_str());
}

JsonString& JsonString::checkMaxLength(int maxLength) {
  // This is a plain Exception, so a handler for JsonException alone does not catch it.
  if (length() > maxLength) throw Exception("Unexpected value: string too long");
  return *this;
}

// ---- JsonObject ----

void JsonObject::write(TextSink& out, int indent) const {
  out.append("{", 1);
  bool first = true;
  for (const JsonMember& m : members_) {
    // The comma goes before each member but the first, since the parser refuses a trailing one.
    if (!first) out.append(",", 1);
    first = false;
    out.append("\n", 1);
    putIndent(out, indent + 2);
    putQuoted(out, m.name.get());
    out.append(":", 1);
    putValue(out, m.value, indent + 2);
  }
  // An empty object skips the line break and indent and stays "{}" at any depth.
  if (!members_.empty()) {
    out.append("\n", 1);
    putIndent(out, indent);
  }
  out.append("}", 1);
}

JsonObject::Members::const_iterator JsonObject::find(const char* name) const {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    const char* n = it->name.get();
    // The pointer comparison also lets a null name match a null name; strcmp runs only when both
    // are non-null.
    if (n == name || (n && name && std::strcmp(n, name) == 0)) return it;
  }
  return members_.end();
}

void JsonObject::set(const char* name, const SharedPtr<JsonValue>& value) {
  auto it = find(name);
  if (it != members_.end()) {
    // find returns a const iterator, so its position is turned into an index to reach the member
    // for writing.
    members_[size_t(it - members_.begin())].value = value;
    return;
  }
  // Appending only after a failed find keeps names unique.
  members_.push_back({String(name), value});
}

void JsonObject::setBool(const char* name, bool value) {
  set(name, SharedPtr<JsonValue>(new JsonBool(value)));
}

void JsonObject::setString(const char* name, const char* text) {
  set(name, SharedPtr<JsonValue>(new JsonString(text)));
}

void JsonObject::setNumber(const char* name, int64_t value) {
  set(name, SharedPtr<JsonValue>(new JsonNumber(value)));
}

// A member that holds an empty handle is returned as it is; only an absent name throws.
SharedPtr<JsonValue> JsonObject::get(const char* name) const {
  auto it = find(name);
  if (it == members_.end())
    throw JsonException(0, "JSON object property '%s' not found", name ? name : "");
  return it->value;
}

// An empty result can also mean a member that holds an empty handle; use find to tell the two
// apart.
SharedPtr<JsonValue> JsonObject::getOptional(const char* name) const {
  auto it = find(name);
  return it == members_.end() ? SharedPtr<JsonValue>() : it->value;
}

JsonArray* JsonObject::getOptionalArray(const char* name) const {
  auto it = find(name);
  if (it == members_.end() || !it->value) return nullptr;
  // The pointer is borrowed: replacing or removing the member can destroy the array unless another
  // handle keeps it.
  return dynamic_cast<JsonArray*>(it->value.get());
}

SharedPtr<JsonArray> JsonObject::getArray(const char* name) const {
  return jsonAsArray(get(name));
}

SharedPtr<JsonObject> JsonObject::getObject(const char* name) const {
  return jsonAsObject(get(name));
}

void JsonObject::remove(const char* name) {
  auto it = find(name);
  if (it != members_.end()) members_.erase(it);
}

// ---- JsonArray ----

void JsonArray::write(TextSink& out, int indent) const {
  out.append("[", 1);
  bool first = true;
  for (const SharedPtr<JsonValue>& v : elements_) {
    if (!first) out.append(",", 1);
    first = false;
    out.append("\n", 1);
    putIndent(out, indent + 2);
    putValue(out, v, indent + 2);
  }
  if (!elements_.empty()) {
    out.append("\n", 1);
    putIndent(out, indent);
  }
  out.append("]", 1);
}

void JsonArray::append(JsonValue* value) {
  // A new handle is built from the raw pointer, so the value must not belong to another handle
  // yet.
  elements_.emplace_back(value);
}

void JsonArray::append(const SharedPtr<JsonValue>& value) {
  elements_.push_back(value);
}

SharedPtr<JsonValue> JsonArray::get(int index) const {
  // The index is checked while still signed, because a negative one would turn into a huge size_t
  // below.
  if (index < 0 || index >= size()) throw JsonException(0, "JSON array index %d not found", index);
  return elements_[size_t(index)];
}

std::vector<String> JsonArray::toStrings() const {
  std::vector<String> out;
  out.reserve(elements_.size());
  for (const SharedPtr<JsonValue>& v : elements_) {
    // An empty handle gives the type error here, before it would be dereferenced.
    if (!v) throw JsonException();
    out.emplace_back(v->asString().get());
  }
  return out;
}

// Repeated texts collapse into one entry: x, y, x gives two.
StringSet JsonArray::toStringSet() const {
  StringSet out;
  for (const SharedPtr<JsonValue>& v : elements_) {
    if (!v) throw JsonException();
    out.emplace(v->asString().get());
  }
  return out;
}

void JsonArray::appendStrings(const std::vector<String>& texts) {
  for (const String& s : texts) append(new JsonString(s.get()));
}

void JsonArray::appendStrings(const StringSet& texts) {
  for (const String& s : texts) append(new JsonString(s.get()));
}

// ---- Free functions ----

SharedPtr<JsonObject> jsonAsObject(const SharedPtr<JsonValue>& value) {
  if (!value) throw JsonException();
  // This check is what makes the static cast below valid, as that cast does not test the kind
  // itself.
  value->asObject();  // throws JsonException for another kind
  return staticPointerCast<JsonObject>(value);
}

SharedPtr<JsonArray> jsonAsArray(const SharedPtr<JsonValue>& value) {
  if (!value) throw JsonException();
  value->asArray();  // throws JsonException for another kind
  return staticPointerCast<JsonArray>(value);
}

String formatJsonBody(const void* data, int length, const char* contentType) {
  try {
    SharedPtr<JsonValue> v = JsonValue::parse(data, length, contentType);
    return JsonValue::toString(*v);
  } catch (const Exception& e) {
    // Parse errors and a refused content type both end up here, as JsonException derives from
    // Exception.
    return String::format("<not JSON-encoded data: %s>", e.str());
  }
}

void writeJson(DString& out, const JsonValue& value, int indent) {
  DStringSink sink(out);
  value.write(sink, indent);
}

}  // namespace plat
