/*
 * Pins down which texts the JSON parser accepts, how the writer lays out and escapes values, and
 * how typed access and edits behave. The parse tests run tables of inputs through parseText, while
 * the write tests compare whole texts and feed some of them back to the parser to show that output
 * survives a round trip. The value tests cover accessors, member order and handle counts. Error
 * messages are compared word for word, so rewording one in the library breaks tests here.
 */
#include "kqcore/base/plat/JsonValue.h"

#include <string>

#include <gtest/gtest.h>

#include "kqcore/base/plat/Utf8.h"

namespace plat {
namespace {

// Passes the size explicitly, so a NUL inside the text reaches the parser instead of ending the
// input.
SharedPtr<JsonValue> parseText(const std::string& text, const char* contentType = nullptr) {
  return JsonValue::parse(text.data(), int(text.size()), contentType);
}

std::string written(const JsonValue& v) {
  return JsonValue::toString(v).c_str();
}

// nested(2, "1") gives [[1]]. With an empty inner text the innermost array is itself the value, so
// nested(33, "") has only 32 containers around it.
std::string nested(int depth, const char* inner) {
  return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
}

// Input that ends while it could still become valid is "Truncated" ("tru"), but the first wrong
// character makes it "Bad" ("nul!"). A leading zero ends the number, so "007" fails as trailing
// bytes at the top level and as a missing comma inside an array. In the last row the object counts
// too: with 32 arrays it puts 33 containers around the number.
TEST(JsonParseTest, ErrorTable) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "Truncated JSON at line 0"},
      {"  \n ", "Truncated JSON at line 1"},
      {"[1,", "Truncated JSON at line 0"},
      {"-", "Truncated JSON at line 0"},
      {"tru", "Truncated JSON at line 0"},
      {"\"abc", "Truncated JSON at line 0"},
      {"[1,]", "Bad value at line 0"},
      {"[\n1,\n]", "Bad value at line 2"},
      {"[1 2]", "Bad array at line 0"},
      {"{\"a\" 1}", "Bad object at line 0"},
      {"{\"a\":1 \"b\":2}", "Bad object at line 0"},
      {"{a:1}", "Bad string at line 0"},
      {"{\"a\":1,}", "Bad string at line 0"},
      {"truex", "Trailing bytes after JSON at line 0"},
      {"nul!", "Bad value at line 0"},
      {"fals", "Truncated JSON at line 0"},
      {"falsy", "Bad value at line 0"},
      // Numbers.
      {"9223372036854775808", "Unsupported number at line 0"},
      {"-9223372036854775809", "Unsupported number at line 0"},
      {"92233720368547758070", "Unsupported number at line 0"},
      {"1.5", "Unsupported number at line 0"},
      {"1e3", "Unsupported number at line 0"},
      {"0.0", "Unsupported number at line 0"},
      {"0E1", "Unsupported number at line 0"},
      {"-0", "Bad value at line 0"},
      {"+1", "Bad value at line 0"},
      {".5", "Bad value at line 0"},
      {"007", "Trailing bytes after JSON at line 0"},
      {"[007]", "Bad array at line 0"},
      {"]", "Bad value at line 0"},
      // Strings.
      {"\"a\tb\"", "Bad string at line 0"},
      {std::string("\"a\0b\"", 5), "Unsupported string at line 0"},
      {"\"\\u0000\"", "Unsupported string at line 0"},
      {"\"\\x\"", "Bad string at line 0"},
      {"\"\\u12G4\"", "Bad string hex escape at line 0"},
      {"\"\\uDE00\"", "Illegal low surrogate at line 0"},
      {"\"\\uD83Dx\"", "Unterminated surrogate pair at line 0"},
      {"\"\\uD83D\\n\"", "Unterminated surrogate pair at line 0"},
      {"\"\\uD83D\\uD83D\"", "Unterminated surrogate pair at line 0"},
      {"\"\\uFFFE\"", "Bad string at line 0"},
      {"\"\\uFDD0\"", "Bad string at line 0"},
      {"\"\xC3\x28\"", "Bad string at line 0"},
      {"\"\xED\xA0\x80\"", "Bad string at line 0"},
      // Duplicate keys, refused before a malformed second value is read.
      {"{\"a\":1,\"a\":2}", "Unsupported object at line 0"},
      {"{\"a\":1,\n\"a\":}", "Unsupported object at line 1"},
      {"{\"a\":{\"b\":1,\"b\":1}}", "Unsupported object at line 0"},
      // Nesting.
      {nested(33, "1"), "Unsupported nesting at line 0"},
      {"{\"a\":" + nested(32, "1") + "}", "Unsupported nesting at line 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseText(c.text);
      // A non-fatal failure, so the remaining rows still run.
      ADD_FAILURE() << "parsed";
    } catch (const JsonException& e) {
      EXPECT_STREQ(e.str(), c.error);
      // The type separates these errors from the wrong-kind error, whose type is "Json".
      EXPECT_STREQ(e.type(), "JsonException");
    }
  }
}

TEST(JsonParseTest, ValidDocuments) {
  struct Case {
    std::string text;
    const char* written;
  } cases[] = {
      {"42", "42"},
      {"42 \n", "42"},
      {"\"s\"", "\"s\""},
      {"true", "true"},
      {"null", "null"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"0", "0"},
      {"[]", "[]"},
      {" { } ", "{}"},
      {"\"\\uD83D\\uDE00 \\u00e9\\u00E9 \\/\\b\\f\"",
       "\"\\uD83D\\uDE00 \xC3\xA9\xC3\xA9 /\\u0008\\u000C\""},
      {"{\"b\":[1,{\"c\":false}],\"a\":\"x\"}",
       "{\n  \"b\":[\n    1,\n    {\n      \"c\":false\n    }\n  ],\n  \"a\":\"x\"\n}"},
      {nested(32, "1"), nullptr},
      {nested(33, ""), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SharedPtr<JsonValue> v = parseText(c.text);
    // Fatal on purpose, since the handle is dereferenced next.
    ASSERT_TRUE(v);
    // The rows at the nesting limit leave this null: they only have to parse.
    if (c.written) {
      EXPECT_EQ(written(*v), c.written);
    }
  }
  // Looks at the stored text, because the written form would not show that the pair became one
  // four-byte sequence.
  EXPECT_EQ(parseText("\"\\uD83D\\uDE00\"")->asString(), "\xF0\x9F\x98\x80");
}

TEST(JsonParseTest, ContentTypes) {
  for (const char* ok :
       {"application/json", "application/json;charset=utf-8", " APPLICATION/JSON ; CHARSET=UTF-8 ",
        "Application/JSON ; Charset=UTF-8"}) {
    EXPECT_NO_THROW(parseText("1", ok)) << ok;
  }
  // Null skips the content type check, whereas the empty string in the list below is refused.
  EXPECT_NO_THROW(parseText("1", nullptr));
  for (const char* bad : {"text/json", "application/json;", "application/json; charset=latin1",
                          "application/json; charset=utf-8; q=1", ""}) {
    try {
      parseText("1", bad);
      ADD_FAILURE() << bad;
    } catch (const JsonException& e) {
      // The message quotes the content type exactly as passed in.
      EXPECT_EQ(std::string(e.str()), std::string("Unknown Content-Type '") + bad + "'");
    }
  }
}

TEST(JsonWriteTest, LayoutAndStringEscapes) {
  JsonObject obj;
  obj.setNumber("x", 1);
  // Filled through the raw pointer; the handle made in the set call below takes ownership.
  auto* arr = new JsonArray;
  arr->append(new JsonBool(true));
  arr->append(new JsonNull);
  obj.set("y", SharedPtr<JsonValue>(arr));
  obj.set("z", SharedPtr<JsonValue>(new JsonObject));
  EXPECT_EQ(written(obj), "{\n  \"x\":1,\n  \"y\":[\n    true,\n    null\n  ],\n  \"z\":{}\n}");

  // Below U+10000 only control characters, DEL, quote and backslash are escaped; the slash and the
  // two-byte character pass through unchanged.
  JsonString s("\t\x01\x7F/\xF0\x9F\x98\x80\"\\\r\n\xC3\xA9");
  EXPECT_EQ(written(s), "\"\\t\\u0001\\u007F/\\uD83D\\uDE00\\\"\\\\\\r\\n\xC3\xA9\"");

  // Empty containers look the same at any indent.
  DString out;
  // Both calls append to the same text, so the results stand side by side.
  writeJson(out, JsonArray(), 6);
  writeJson(out, JsonObject(), 6);
  EXPECT_STREQ(out.c_str(), "[]{}");
}

// Text is kept as it is set; the written string ends at the first sequence
// that does not decode, so the output always parses again.
TEST(JsonWriteTest, InvalidTextIsKeptAndCutWhenWritten) {
  // The first text is split into two literals because a hex escape would otherwise take in the c
  // and d that follow.
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"ab\xFF"
       "cd",
       "ab"},
      {"\xC3", ""},                              // cut short
      {"x\xE2\x82", "x"},                        // cut short at the end
      {"\xC3\xA9ok\xC0\xAFrest", "\xC3\xA9ok"},  // overlong slash
      {"ok\xED\xA0\x80tail", "ok"},              // surrogate
      {"a\xEF\xBF\xBE", "a"},                    // noncharacter U+FFFE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonObject obj;
    obj.setString("k", c.text);
    // The stored text still has all its bytes; only the written form below is cut.
    EXPECT_EQ(obj.get("k")->asString(), c.text);
    const std::string want = "{\n  \"k\":\"" + std::string(c.shown) + "\"\n}";
    EXPECT_EQ(written(obj), want);
    // Parsing the cut text and writing it again changes nothing, so the cut happens once and the
    // result is stable.
    EXPECT_EQ(written(*parseText(want)), want);
  }

  // Member names and array elements the same way.
  JsonObject obj;
  obj.setNumber("bad\xFFname", 1);
  // Lookup compares the stored bytes, so the full name is needed here although only "bad" is
  // written.
  EXPECT_EQ(obj.get("bad\xFFname")->asNumber().value(), 1);
  EXPECT_EQ(written(obj), "{\n  \"bad\":1\n}");
  JsonArray arr;
  // The second text fails at its very first sequence, yet the element stays in the array as an
  // empty string.
  arr.appendStrings(std::vector<String>{String("ok"), String("\xE2\x82")});
  EXPECT_EQ(written(arr), "[\n  \"ok\",\n  \"\"\n]");
}

// Every kind, every escape class, order-sensitive members.
SharedPtr<JsonValue> sampleTree() {
  auto* root = new JsonObject;
  // The handle owns the object from the start, and root stays usable for filling it.
  SharedPtr<JsonValue> handle(root);
  root->setNumber("min", INT64_MIN);
  root->setNumber("max", INT64_MAX);
  root->setBool("t", true);
  root->set("n", SharedPtr<JsonValue>(new JsonNull));
  // The last character is U+10FFFD, which the writer must turn into the pair DBFF and DFFD.
  root->setString("s",
                  "tab\t quote\" slash/ bs\\ ctl\x1F del\x7F \xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBD");
  root->setString("", "");
  auto* arr = new JsonArray;
  // The set yields its texts in sorted order, so "a" comes first; the round-trip test relies on
  // that.
  arr->appendStrings(StringSet{String("b"), String("a")});
  SharedPtr<JsonValue> deep(new JsonNumber(7));
  // With the object and the outer array the number sits inside 32 containers.
  for (int i = 0; i < 30; i++) {
    // Each pass wraps the value in one more array: the new array takes a share of deep, then deep
    // becomes the handle of that array.
    auto* a = new JsonArray;
    a->append(deep);
    deep.reset();
    deep = SharedPtr<JsonValue>(a);
  }
  arr->append(deep);
  root->set("\xF0\x9F\x98\x80 name", SharedPtr<JsonValue>(arr));
  return handle;
}

TEST(JsonWriteTest, WriteParseRoundTrip) {
  SharedPtr<JsonValue> tree = sampleTree();
  std::string text = written(*tree);
  SharedPtr<JsonValue> back = parseText(text);
  // Equal texts show that the parser lost nothing the writer can express; the checks below look at
  // the stored values themselves.
  EXPECT_EQ(written(*back), text);

  JsonObject& obj = back->asObject();
  ASSERT_EQ(obj.size(), 7);
  const char* names[] = {"min", "max", "t", "n", "s", "", "\xF0\x9F\x98\x80 name"};
  for (int i = 0; i < 7; i++) EXPECT_STREQ(obj.members()[size_t(i)].name.get(), names[i]);
  EXPECT_EQ(obj.get("min")->asNumber().value(), INT64_MIN);
  EXPECT_EQ(obj.get("s")->asString(), tree->asObject().get("s")->asString());
  EXPECT_EQ(obj.getArray("\xF0\x9F\x98\x80 name")->get(0)->asString(), "a");

  // A deep copy shares nothing.
  SharedPtr<JsonValue> copy = JsonValue::deepCopy(*tree);
  // Changes the original after the copy was made; a shared number or object would show up in the
  // next line.
  tree->asObject().setNumber("min", 0);
  EXPECT_EQ(copy->asObject().get("min")->asNumber().value(), INT64_MIN);
}

TEST(JsonValueTest, TypedAccess) {
  // The two large numbers lie outside the 32-bit range, so asInt has to clamp them.
  SharedPtr<JsonValue> v = parseText(
      "{\"n\":5000000000,\"m\":-5000000000,\"s\":\"abc\",\"a\":[\"x\",\"y\",\"x\"],"
      "\"t\":\"2021-03-04T05:06:07Z\",\"b\":\"AQID\",\"o\":{\"k\":1}}");
  JsonObject& o = v->asObject();
  EXPECT_EQ(o.get("n")->asNumber().asInt(), 2147483647);
  // Spelled as a subtraction because 2147483648 does not fit an int, so the minimum has no direct
  // literal.
  EXPECT_EQ(o.get("m")->asNumber().asInt(), -2147483647 - 1);
  // The value equals the upper bound, which is still accepted.
  EXPECT_EQ(o.get("n")->asNumber().getInRange(0, 5000000000LL), 5000000000LL);
  try {
    o.get("n")->asNumber().getInRange(1, 10);
    ADD_FAILURE();
  } catch (const JsonException& e) {
    EXPECT_STREQ(e.str(), "Unexpected value: 5000000000 out of range [1,10]");
  }
  EXPECT_EQ(o.get("s")->asString().checkMaxLength(3), "abc");
  try {
    o.get("s")->asString().checkMaxLength(2);
    ADD_FAILURE();
  } catch (const JsonException&) {
    // This handler must come first: JsonException derives from Exception, so the one below would
    // catch it too and hide the difference.
    ADD_FAILURE() << "plain exception expected";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.str(), "Unexpected value: string too long");
    EXPECT_STREQ(e.type(), "");
  }
  try {
    o.get("s")->asNumber();
    ADD_FAILURE();
  } catch (const JsonException& e) {
    EXPECT_STREQ(e.str(), "Unexpected JSON type");
    EXPECT_STREQ(e.type(), "Json");
  }
  EXPECT_EQ(o.get("t")->asTime(), 132593079670000000LL);
  // The value is a string, so the failure comes from the date parser; asBinary on a number below
  // fails earlier, in asString.
  EXPECT_THROW(o.get("s")->asTime(), JsonException);
  MBuf<unsigned char> bin = o.get("b")->asBinary();
  // "AQID" decodes to the bytes 1, 2, 3; the length check is fatal because the next line indexes
  // the buffer.
  ASSERT_EQ(bin.length(), 3);
  EXPECT_EQ(bin[2], 3);
  EXPECT_THROW(o.get("n")->asBinary(), JsonException);

  SharedPtr<JsonArray> a = o.getArray("a");
  // The array x, y, x has three elements but two distinct texts.
  EXPECT_EQ(a->toStringSet().size(), 2u);
  EXPECT_EQ(a->toStrings().size(), 3u);
  EXPECT_STREQ(a->get(2)->asString().get(), "x");
  try {
    a->get(3);
    ADD_FAILURE();
  } catch (const JsonException& e) {
    EXPECT_STREQ(e.str(), "JSON array index 3 not found");
  }
  EXPECT_THROW(a->get(-1), JsonException);
  try {
    o.get("zz");
    ADD_FAILURE();
  } catch (const JsonException& e) {
    EXPECT_STREQ(e.str(), "JSON object property 'zz' not found");
  }
  EXPECT_THROW(o.getArray("s"), JsonException);
  EXPECT_EQ(o.getObject("o")->get("k")->asNumber().value(), 1);
  EXPECT_THROW(o.getObject("a"), JsonException);
  EXPECT_THROW(o.getObject("zz"), JsonException);
  // A wrong kind gives null here, where getArray throws for the same member.
  EXPECT_EQ(o.getOptionalArray("s"), nullptr);
  // The same array object is returned, not a copy.
  EXPECT_EQ(o.getOptionalArray("a"), a.get());
  EXPECT_FALSE(o.getOptional("zz"));
  JsonArray mixed;
  mixed.append(new JsonNumber(1));
  // A number is not converted to text; one such element makes the whole call throw.
  EXPECT_THROW(mixed.toStrings(), JsonException);
}

TEST(JsonValueTest, ObjectEditsAndSharedHandles) {
  SharedPtr<JsonValue> v = parseText("{\"a\":1,\"b\":[true],\"c\":3}");
  SharedPtr<JsonObject> obj = jsonAsObject(v);
  EXPECT_EQ(obj.get(), &v->asObject());
  // The cast handle shares ownership with v, so both are counted.
  EXPECT_EQ(v.useCount(), 2);
  EXPECT_THROW(jsonAsArray(v), JsonException);
  EXPECT_THROW(jsonAsObject(obj->get("a")), JsonException);

  // Replacing keeps the position; the own handle changes nothing.
  obj->setString("a", "x");
  // The handle passed in refers to the very value being replaced, which must survive the
  // assignment.
  obj->set("c", obj->get("c"));
  obj->setBool("d", false);
  EXPECT_EQ(written(*v),
            "{\n  \"a\":\"x\",\n  \"b\":[\n    true\n  ],\n  \"c\":3,\n  \"d\":false\n}");

  SharedPtr<JsonArray> b = obj->getArray("b");
  obj->remove("b");
  obj->remove("nope");
  // Removing the member released its share, leaving b as the only owner and the array still alive.
  EXPECT_EQ(b.useCount(), 1);
  EXPECT_TRUE(b->get(0)->asBool().value());
  // The object outlives the original handle through the cast one.
  v.reset();
  EXPECT_EQ(obj->size(), 3);
  // Removing "b" moved "c" from index 2 to 1; "a" and "d" stand before and after it.
  EXPECT_EQ(obj->find("c") - obj->members().begin(), 1);
  EXPECT_TRUE(obj->find("b") == obj->members().end());
}

TEST(JsonValueTest, FormatJsonBody) {
  std::string body = "{\"k\": [1]}";
  EXPECT_STREQ(formatJsonBody(body.data(), int(body.size()), "application/json").get(),
               "{\n  \"k\":[\n    1\n  ]\n}");
  EXPECT_STREQ(formatJsonBody("[1,]", 4, nullptr).get(),
               "<not JSON-encoded data: Bad value at line 0>");
  // The body alone is valid JSON, so this failure comes from the content type.
  EXPECT_STREQ(formatJsonBody("1", 1, "text/plain").get(),
               "<not JSON-encoded data: Unknown Content-Type 'text/plain'>");
}

}  // namespace
}  // namespace plat
