// The viewer's BED codec against the format's own worked examples, and its
// refusals of malformed input (a protocol error, never a crash).
#include "tools/refviewer/CloudBed.h"

#include <gtest/gtest.h>

#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(CloudBed, WorkedExamplesEncodeAndDecodeExactly) {
  // {"a": 1, "b": "a"}: the second "a" is a reference to the first.
  Bytes map = {0xE0, 0x01, 0x04, 0x80, 0x01, 0x61, 0x01, 0x01, 0x80, 0x01, 0x62, 0x00, 0x00};
  CloudBed m = CloudBed().set("a", CloudBed::integer(1)).set("b", CloudBed::string("a"));
  EXPECT_EQ(m.encode(), map);
  CloudBed back = CloudBed::decode(map);
  EXPECT_EQ(back.get("a").asInt(), 1);
  EXPECT_EQ(back.get("b").asString(), "a");

  const struct {
    CloudBed value;
    Bytes bytes;
  } cases[] = {
      {CloudBed::integer(128), {0x21, 0x00, 0x80}},
      {CloudBed::integer(-129), {0x21, 0xFF, 0x7F}},
      {CloudBed::integer(2147483648LL), {0x61, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
      {CloudBed::boolean(true), {0x03, 0x01}},
      {CloudBed::string(""), {0x80, 0x00}},
      {CloudBed::sequence(), {0xE1, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.encode(), c.bytes);
    EXPECT_EQ(CloudBed::decode(c.bytes).encode(), c.bytes);
  }
  EXPECT_EQ(CloudBed::decode(Bytes{0x21, 0xFF, 0x7F}).asInt(), -129);

  // A 300-byte opaque value takes a two-byte length; a time and an unknown
  // item are read as other kinds inside a map that still parses.
  CloudBed big = CloudBed::opaque(Bytes(300, 7));
  Bytes enc = big.encode();
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 3), (Bytes{0xA1, 0x01, 0x2C}));
  EXPECT_EQ(CloudBed::decode(enc).asBytes(), Bytes(300, 7));
  Bytes withOthers = {0xE0, 0x01, 0x04, 0x80, 0x01, 0x74, 0x62, 0x03, 0xF4, 0x08,
                      0x86, 0x20, 0xB5, 0x30, 0x00, 0x80, 0x01, 0x75, 0x04, 0x01};
  CloudBed others = CloudBed::decode(withOthers);
  EXPECT_EQ(others.get("t").type(), CloudBed::Type::Other);
  EXPECT_EQ(others.get("u").type(), CloudBed::Type::Other);
}

TEST(CloudBed, MalformedInputIsAProtocolError) {
  const struct {
    const char* name;
    Bytes bytes;
    const char* text;
  } cases[] = {
      {"empty", {}, "truncated"},
      {"cut inside a string", {0x80, 0x05, 0x61}, "truncated"},
      {"map with an odd count", {0xE0, 0x01, 0x03, 0x80, 0x00, 0x01, 0x01, 0x01, 0x02}, "odd"},
      {"repeated key",
       {0xE0, 0x01, 0x04, 0x80, 0x01, 0x61, 0x01, 0x01, 0x00, 0x00, 0x01, 0x02},
       "repeated key"},
      {"integer key", {0xE0, 0x01, 0x02, 0x01, 0x01, 0x01, 0x01}, "not a string"},
      {"reference out of range", {0x00, 0x00}, "out of range"},
      {"boolean 2", {0x03, 0x02}, "boolean"},
      {"count beyond the data", {0xE1, 0x21, 0x7F, 0xFF, 0x01, 0x01}, "out of range"},
      {"negative count", {0xE1, 0x01, 0xFF}, "out of range"},
      {"bytes after the value", {0x01, 0x01, 0x00}, "after the value"},
      {"invalid UTF-8", {0x80, 0x02, 0xC0, 0x80}, "UTF-8"},
      {"surrogate", {0x80, 0x03, 0xED, 0xA0, 0x80}, "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      CloudBed::decode(c.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const ViewerError& e) {
      EXPECT_EQ(e.kind(), ViewerError::Kind::Protocol);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  // 32 nested sequences are too deep; 31 are not.
  Bytes deep;
  for (int i = 0; i < 31; i++) deep.insert(deep.end(), {0xE1, 0x01, 0x01});
  deep.insert(deep.end(), {0xE1, 0x01, 0x00});
  EXPECT_THROW(CloudBed::decode(deep), ViewerError);
  Bytes fits(deep.begin() + 3, deep.end());
  EXPECT_NO_THROW(CloudBed::decode(fits));
  // Asking a value for the wrong kind names where it was.
  try {
    CloudBed::decode(Bytes{0x01, 0x05}).asString("rns/shared-secret");
    ADD_FAILURE() << "read as a string";
  } catch (const ViewerError& e) {
    EXPECT_NE(std::string(e.what()).find("rns/shared-secret is an integer, not a string"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace refviewer
