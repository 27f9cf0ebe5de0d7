// JsonValue::parse: a recursive reader over the caller's bytes with one byte
// of look-ahead.
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/Utf8.h"

namespace plat {

// The parser; a friend of JsonObject so that it can append members whose
// names it has already checked.
class JsonParser {
 public:
  // A value may sit inside at most this many containers.
  static constexpr int kMaxDepth = 32;

  // The bytes are read in place and must outlive the parser. A negative length counts as 0, and an
  // empty input then fails with "Truncated JSON".
  JsonParser(const void* data, int length)
      : p_(static_cast<const unsigned char*>(data)), end_(p_ + (length > 0 ? length : 0)) {}

  SharedPtr<JsonValue> parseDocument() {
    SharedPtr<JsonValue> v = parseValue(0);
    skipSpace();
    if (p_ != end_) fail("Trailing bytes after JSON");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* reason) {
    throw JsonException(0, "%s at line %d", reason, line_);
  }

  // The next byte, not consumed; running out is "Truncated JSON".
  unsigned char peek() {
    if (p_ == end_) fail("Truncated JSON");
    return *p_;
  }
  unsigned char take() {
    unsigned char c = peek();
    p_++;
    return c;
  }
  bool atEnd() const noexcept { return p_ == end_; }

  // The only place where line_ grows. That suffices, because parseString refuses raw line feeds,
  // so none goes by uncounted.
  void skipSpace() {
    for (; p_ != end_; p_++) {
      unsigned char c = *p_;
      if (c == '\n')
        line_++;
      else if (c != ' ' && c != '\t' && c != '\r')
        break;
    }
  }

  SharedPtr<JsonValue> parseValue(int depth);
  SharedPtr<JsonValue> parseLiteral();
  SharedPtr<JsonValue> parseNumber();
  SharedPtr<JsonValue> parseArray(int depth);
  SharedPtr<JsonValue> parseObject(int depth);
  // Reads a string (the opening quote included) into text_.
  void parseString();
  unsigned readHex4();
  void appendCodePoint(int cp);

  const unsigned char* p_;
  const unsigned char* end_;
  int line_ = 0;
  // Scratch space shared by all strings of the document. Each parseString overwrites it, so a
  // caller must copy the text before it parses anything else.
  std::string text_;
};

SharedPtr<JsonValue> JsonParser::parseValue(int depth) {
  // depth is the number of containers around the value: the document itself has 0, 32 still passes
  // and 33 fails. This bounds the recursion and so the stack use.
  if (depth > kMaxDepth) fail("Unsupported nesting");
  skipSpace();
  switch (peek()) {
    case '[':
      return parseArray(depth);
    case '{':
      return parseObject(depth);
    case '"':
      parseString();
      return SharedPtr<JsonValue>(new JsonString(text_.c_str(), int(text_.size())));
    case 't':
    case 'f':
    case 'n':
      return parseLiteral();
    // Any other byte ends up here too, and parseNumber refuses it with "Bad value".
    default:
      return parseNumber();
  }
}

SharedPtr<JsonValue> JsonParser::parseLiteral() {
  char word[5];
  // The first letter fixes how many bytes are taken. The byte after the word is left to the
  // caller, so "truex" fails as trailing bytes at the top level and as "Bad array" inside an
  // array.
  int n = peek() == 'f' ? 5 : 4;
  for (int i = 0; i < n; i++) word[i] = char(take());
  if (n == 4 && std::memcmp(word, "true", 4) == 0) return SharedPtr<JsonValue>(new JsonBool(true));
  if (n == 4 && std::memcmp(word, "null", 4) == 0) return SharedPtr<JsonValue>(new JsonNull);
  if (n == 5 && std::memcmp(word, "false", 5) == 0)
    return SharedPtr<JsonValue>(new JsonBool(false));
  fail("Bad value");
}

SharedPtr<JsonValue> JsonParser::parseNumber() {
  unsigned char c = take();
  bool negative = c == '-';
  if (negative) c = take();
  auto isDigit = [](unsigned char b) { return b >= '0' && b <= '9'; };
  auto fractionFollows = [this] { return !atEnd() && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'); };
  uint64_t magnitude = 0;
  // Zero is accepted only without a sign, so "-0" ends in "Bad value". For "01" the value is 0 and
  // the caller then stumbles over the "1".
  if (c == '0' && !negative) {
    // A leading 0 is the whole integer part.
  } else if (c >= '1' && c <= '9') {
    // The negative range reaches one further, to -9223372036854775808.
    const uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    magnitude = c - '0';
    while (!atEnd() && isDigit(*p_)) {
      unsigned digit = unsigned(*p_++ - '0');
      // Tested before multiplying, so the product is at most 9223372036854775800 and cannot wrap.
      // The second test then decides on the last digit: 7 still fits a positive number, 8 only a
      // negative one.
      if (magnitude > 922337203685477580ULL) fail("Unsupported number");
      magnitude *= 10;
      if (magnitude > limit - digit) fail("Unsupported number");
      magnitude += digit;
    }
  } else {
    fail("Bad value");
  }
  // Fractions and exponents are refused, not rounded, since the value is kept as a 64-bit integer.
  if (fractionFollows()) fail("Unsupported number");
  // Negated while still unsigned, because the magnitude 9223372036854775808 has no positive
  // int64_t.
  int64_t value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  return SharedPtr<JsonValue>(new JsonNumber(value));
}

unsigned JsonParser::readHex4() {
  unsigned v = 0;
  for (int i = 0; i < 4; i++) {
    unsigned char c = take();
    unsigned d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      fail("Bad string hex escape");
    v = v * 16 + d;
  }
  return v;
}

void JsonParser::appendCodePoint(int cp) {
  // Four bytes are enough for UTF-8 up to 0x10FFFF, the highest value a surrogate pair can give.
  char buf[4];
  char* o = buf;
  if (cp < 0x80)
    *o++ = char(cp);
  else
    utf8Encode(cp, &o);
  text_.append(buf, size_t(o - buf));
}

void JsonParser::parseString() {
  if (take() != '"') fail("Bad string");
  text_.clear();
  for (;;) {
    unsigned char c = take();
    if (c == '"') break;
    if (c == 0) fail("Unsupported string");
    if (c < 32) fail("Bad string");
    if (c != '\\') {
      // Bytes from 0x80 up are copied unexamined; the check after the loop judges them once the
      // sequences are complete.
      text_ += char(c);
      continue;
    }
    c = take();
    switch (c) {
      case '"':
      case '/':
      case '\\':
        text_ += char(c);
        break;
      case 'b':
        text_ += '\b';
        break;
      case 'f':
        text_ += '\f';
        break;
      case 'n':
        text_ += '\n';
        break;
      case 'r':
        text_ += '\r';
        break;
      case 't':
        text_ += '\t';
        break;
      case 'u': {
        unsigned cp = readHex4();
        // A low surrogate is valid only straight after a high one, where the code below reads it.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("Illegal low surrogate");
        if (cp == 0) fail("Unsupported string");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (take() != '\\' || take() != 'u') fail("Unterminated surrogate pair");
          unsigned low = readHex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("Unterminated surrogate pair");
          cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
        }
        appendCodePoint(int(cp));
        break;
      }
      default:
        fail("Bad string");
    }
  }
  if (!isValidUtf8(text_.data(), text_.data() + text_.size())) fail("Bad string");
}

SharedPtr<JsonValue> JsonParser::parseArray(int depth) {
  if (take() != '[') fail("Bad array");
  auto* array = new JsonArray;
  // The shared pointer takes the array before any element is parsed, so an exception from a nested
  // value does not leak it. The raw pointer serves only for append.
  SharedPtr<JsonValue> result(array);
  skipSpace();
  // The only way to an empty array. After a comma a value must follow, so "[1,]" fails with "Bad
  // value" at the bracket.
  if (peek() == ']') {
    p_++;
    return result;
  }
  for (;;) {
    array->append(parseValue(depth + 1));
    skipSpace();
    unsigned char c = take();
    if (c == ']') return result;
    if (c != ',') fail("Bad array");
    skipSpace();
  }
}

SharedPtr<JsonValue> JsonParser::parseObject(int depth) {
  if (take() != '{') fail("Bad object");
  auto* object = new JsonObject;
  SharedPtr<JsonValue> result(object);
  skipSpace();
  if (peek() == '}') {
    p_++;
    return result;
  }
  // Views of the member names; a String keeps its buffer when the member
  // vector moves it.
  std::unordered_set<std::string_view> names;
  for (;;) {
    // A member must start with a quote, so a '}' after a comma fails with "Bad string".
    parseString();
    skipSpace();
    if (take() != ':') fail("Bad object");
    if (names.count(std::string_view(text_))) fail("Unsupported object");
    // The name is copied now because parsing the member's value reuses text_. The view below must
    // refer to this copy for the same reason.
    String name = strDup(text_.data(), int(text_.size()));
    names.insert(std::string_view(name.get(), text_.size()));
    // The member goes in with a null value that is filled in next. If parsing the value throws,
    // the unfinished object is released with result and never reaches the caller.
    object->members_.push_back({std::move(name), nullptr});
    skipSpace();
    object->members_.back().value = parseValue(depth + 1);
    skipSpace();
    unsigned char c = take();
    if (c == '}') return result;
    if (c != ',') fail("Bad object");
    skipSpace();
  }
}

namespace {

// Lower-cased and trimmed of blanks (space, tab, CR, LF) at both ends.
std::string normalised(const char* begin, const char* end) {
  std::string s(begin, end);
  // Only ASCII letters are changed, so the result does not depend on the locale.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t a = 0;
  size_t b = s.size();
  while (b > a && blank(s[b - 1])) b--;
  while (a < b && blank(s[a])) a++;
  return s.substr(a, b - a);
}

bool acceptedContentType(const char* type) {
  // A null type is accepted without a check, and the exact common form skips the copying below.
  if (!type || std::strcmp(type, "application/json") == 0) return true;
  const char* semi = std::strchr(type, ';');
  const char* mediaEnd = semi ? semi : type + std::strlen(type);
  if (normalised(type, mediaEnd) != "application/json") return false;
  // One parameter is allowed, and it must be the UTF-8 charset: "Application/JSON ; Charset=UTF-8"
  // passes, while "application/json;" fails because its parameter is empty.
  return !semi || normalised(semi + 1, semi + std::strlen(semi)) == "charset=utf-8";
}

}  // namespace

SharedPtr<JsonValue> JsonValue::parse(const void* data, int length, const char* contentType) {
  // The type is judged before any byte is read. A null type has been accepted at this point, so
  // the message always has a string to print.
  if (!acceptedContentType(contentType))
    throw JsonException(0, "Unknown Content-Type '%s'", contentType);
  JsonParser parser(data, length);
  return parser.parseDocument();
}

}  // namespace plat
