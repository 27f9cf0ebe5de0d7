/*
 * Checks the HTML-building functions of namespace xml by comparing their exact output with literal
 * strings. The style() helper fills an HtmlStyle, the toCss cases pin how such a style is written
 * as CSS, and later tests expect the same CSS inside spans, divs and links. The output goes to a
 * plat::DString that is cleared between groups of checks, so calls without a clear in between also
 * cover appending.
 */
#include "kqcore/base/xml/HtmlText.h"

#include <string>

#include <gtest/gtest.h>

namespace xml {
namespace {

HtmlStyle style(int flags, int size, int weight, const char* colour, const char* background) {
  HtmlStyle s;
  // In flags, 1 gives italic and 2 underline, so the expected CSS for 3 has both.
  s.flags = flags;
  s.size = size;
  s.weight = weight;
  s.colour = plat::String(colour);
  s.background = plat::String(background);
  return s;
}

TEST(HtmlTextTest, EscapesPlainText) {
  plat::DString out;
  appendHtmlText(out, "x<y & \"z\"");
  appendHtmlText(out, nullptr);
  EXPECT_STREQ(out.c_str(), "x&lt;y &amp; &quot;z&quot;");
  out.clear();
  // The byte C3 opens a two-byte UTF-8 sequence that the end of the text cuts off, so U+FFFD (EF
  // BF BD) is expected in its place.
  appendHtmlText(out, "a\xC3");
  EXPECT_STREQ(out.c_str(), "a\xEF\xBF\xBD");
}

TEST(HtmlTextTest, CssOfStyles) {
  // The percentage is size * 100 / 120 to the nearest whole number: 59 gives 49.17 and so 49,
  // 2147483647 gives 1789569705.83 and so 1789569706. In the last case size * 100 does not fit in
  // 32 bits.
  struct Case {
    HtmlStyle style;
    const char* css;
  } cases[] = {
      {style(0, 120, 400, nullptr, nullptr), "font-size:100%;font-weight:400;"},
      {style(3, 120, 700, "red", "white"),
       "font-size:100%;font-weight:700;font-style:italic;text-decoration:underline;color:red;"
       "background-color:white;"},
      {style(2, 90, 400, nullptr, "#fff"),
       "font-size:75%;font-weight:400;text-decoration:underline;background-color:#fff;"},
      {style(0, 180, 400, nullptr, nullptr), "font-size:150%;font-weight:400;"},
      {style(0, 59, 400, nullptr, nullptr), "font-size:49%;font-weight:400;"},
      {style(0, 60, 400, nullptr, nullptr), "font-size:50%;font-weight:400;"},
      {style(0, -60, 400, nullptr, nullptr), "font-size:-50%;font-weight:400;"},
      {style(0, -59, 400, nullptr, nullptr), "font-size:-49%;font-weight:400;"},
      {style(0, 2147483647, 400, nullptr, nullptr), "font-size:1789569706%;font-weight:400;"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.style.toCss().c_str(), c.css);
}

TEST(HtmlTextTest, SpansAndBold) {
  plat::DString out;
  // Markup passes through unescaped here, and size 120 without a colour needs no span.
  appendStyledHtml(out, "<i>x</i>", nullptr, 120);
  EXPECT_STREQ(out.c_str(), "<i>x</i>");
  out.clear();
  appendStyledHtml(out, "f", nullptr, 240);
  EXPECT_STREQ(out.c_str(), "<span style=\"font-size:200%;font-weight:400;\">f</span>");
  out.clear();
  appendHtmlStyled(out, "a&b", "red", 120);
  EXPECT_STREQ(out.c_str(),
               "<span style=\"font-size:100%;font-weight:400;color:red;\">a&amp;b</span>");
  out.clear();
  // A default HtmlStyle adds no span, so the first "<" appears as bare escaped text.
  appendHtmlSpan(out, "<", HtmlStyle());
  appendHtmlSpan(out, "<", style(1, 120, 400, nullptr, nullptr));
  EXPECT_STREQ(out.c_str(),
               "&lt;<span style=\"font-size:100%;font-weight:400;font-style:italic;\">&lt;</span>");
  out.clear();
  appendHtmlBold(out, "1>0", nullptr, 120);
  appendHtmlBold(out, "b", "blue", 120);
  EXPECT_STREQ(out.c_str(),
               "<b>1&gt;0</b><span style=\"font-size:100%;font-weight:400;color:blue;\"><b>b</b>"
               "</span>");
}

TEST(HtmlTextTest, DivStart) {
  plat::DString out;
  HtmlStyle bold = style(0, 120, 700, nullptr, nullptr);
  appendHtmlDivStart(out, kAlignLeft, nullptr).append("|");
  appendHtmlDivStart(out, kAlignCenter, nullptr).append("|");
  appendHtmlDivStart(out, kAlignRight, &bold).append("|");
  appendHtmlDivStart(out, 7, nullptr);
  EXPECT_STREQ(out.c_str(),
               "<div style=\"text-align:left\">|<div style=\"text-align:center\">|"
               "<div style=\"text-align:right;font-size:100%;font-weight:700;\">|"
               "<div style=\"text-align:justify\">");
}

TEST(HtmlTextTest, Links) {
  plat::DString out;
  // A null link text shows the address instead, with & escaped in both places.
  htmlLink(out, nullptr, "http://h/?a=1&b=2", nullptr);
  EXPECT_STREQ(out.c_str(), "<a href=\"http://h/?a=1&amp;b=2\">http://h/?a=1&amp;b=2</a>");
  out.clear();
  htmlLink(out, "Go <now>", "u\"x", "green");
  EXPECT_STREQ(out.c_str(), "<a href=\"u&quot;x\" style=\"color:green\">Go &lt;now&gt;</a>");
  out.clear();
  // Unlike in appendHtmlSpan, a default style is still written out.
  htmlLinkStyled(out, "t", "u", HtmlStyle());
  EXPECT_STREQ(out.c_str(), "<a href=\"u\" style=\"font-size:100%;font-weight:400;\">t</a>");
}

}  // namespace
}  // namespace xml
