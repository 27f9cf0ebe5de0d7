/*
 * Checks how AnnotateOptions::parseOption reads colours, against a table of accepted and refused
 * spellings.
 */
#include "tools/refviewer/AnnotateClient.h"

#include <gtest/gtest.h>

namespace refviewer {
namespace {

TEST(AnnotateOptions, SixHexDigitsAreAnOpaqueColourAndEightCarryTheAlpha) {
  struct Case {
    const char* text;
    std::optional<uint32_t> colour;  // absent: refused
  };
  const Case cases[] = {
      {"0xff0000", 0xFFFF0000u},   {"0x00FF00", 0xFF00FF00u},     {"0X0000ff", 0xFF0000FFu},
      {"0x000000", 0xFF000000u},   {"0xFFFF0000", 0xFFFF0000u},   {"0x80ff0000", 0x80FF0000u},
      {"0x00ff0000", 0x00FF0000u}, {"0xffffffff", 0xFFFFFFFFu},   {"0xfff", std::nullopt},
      {"0xff00000", std::nullopt}, {"0x1ff0000ff", std::nullopt}, {"ff0000", std::nullopt},
      {"0x", std::nullopt},        {"0xgg0000", std::nullopt},    {"16711680", std::nullopt},
      {"-0xff0000", std::nullopt}, {"0x ff0000", std::nullopt},   {"0xff0000,1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh object per case keeps a colour accepted earlier from showing up in a later, refused
    // one.
    AnnotateOptions options;
    bool ok = false;
    // Recognising the option and accepting its value are separate results: even 0xfff must return
    // true here, with ok left to report the refusal.
    ASSERT_TRUE(options.parseOption("-annotatecolour", c.text, &ok)) << c.text;
    EXPECT_EQ(ok, c.colour.has_value()) << c.text;
    EXPECT_EQ(options.colour, ok ? c.colour : std::nullopt) << c.text;
  }
}

}  // namespace
}  // namespace refviewer
