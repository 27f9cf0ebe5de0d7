/*
 * Builds small HTML fragments by appending to a growing string. Styled plain text is first escaped
 * into a temporary string and then passed on to appendStyledHtml or appendStyledSpan, which expect
 * finished HTML and put a span around it unless the style is the default one. Links and div starts
 * write their tags directly and can take their CSS from the same style type.
 */
#include "kqcore/base/xml/HtmlText.h"

#include <cstdint>

#include "kqcore/base/xml/Parser.h"

namespace xml {

namespace {

HtmlStyle colourAndSize(const char* colour, int size) {
  HtmlStyle style;
  style.size = size;
  style.colour = plat::String(colour);
  return style;
}

}  // namespace

bool HtmlStyle::isDefault() const noexcept {
  return flags == 0 && size == kNormalSize && weight == 400 && colour.isNull() &&
         background.isNull();
}

plat::String HtmlStyle::toCss() const {
  // Nearest whole percent, halves away from zero; 64-bit against overflow.
  int64_t s = int64_t(size) * 100;
  // Adding 60, half of 120, rounds the division: size 123 is 102.5 percent and gives (12300 + 60)
  // / 120 = 103. Division cuts toward zero, so a negative size subtracts 60 instead.
  int64_t percent = size >= 0 ? (s + 60) / 120 : (s - 60) / 120;
  plat::DString css("font-size:%lld%%;font-weight:%d;", static_cast<long long>(percent), weight);
  if (flags & kItalic) css.append("font-style:italic;");
  if (flags & kUnderline) css.append("text-decoration:underline;");
  if (!colour.isNull()) css.appendf("color:%s;", colour.get());
  if (!background.isNull()) css.appendf("background-color:%s;", background.get());
  return plat::String(css.get());
}

plat::DString& appendHtmlText(plat::DString& out, const char* text) {
  if (!text) return out;
  Escaper esc;
  return out.append(esc.escape(text));
}

plat::DString& appendStyledSpan(plat::DString& out, const char* html, const HtmlStyle& style) {
  if (style.isDefault()) return out.append(html);
  // The temporary string from toCss lives until the end of the full expression, so its pointer
  // holds through appendf.
  return out.appendf("<span style=\"%s\">%s</span>", style.toCss().c_str(), html ? html : "");
}

plat::DString& appendStyledHtml(plat::DString& out, const char* html, const char* colour,
                                int size) {
  return appendStyledSpan(out, html, colourAndSize(colour, size));
}

plat::DString& appendHtmlStyled(plat::DString& out, const char* text, const char* colour,
                                int size) {
  // The text is escaped here, once; the span functions insert their HTML unchanged.
  plat::DString html;
  appendHtmlText(html, text);
  return appendStyledHtml(out, html.c_str(), colour, size);
}

plat::DString& appendHtmlSpan(plat::DString& out, const char* text, const HtmlStyle& style) {
  plat::DString html;
  appendHtmlText(html, text);
  return appendStyledSpan(out, html.c_str(), style);
}

plat::DString& appendHtmlBold(plat::DString& out, const char* text, const char* colour, int size) {
  plat::DString html("<b>");
  appendHtmlText(html, text).append("</b>");
  return appendStyledHtml(out, html.c_str(), colour, size);
}

plat::DString& appendHtmlDivStart(plat::DString& out, int align, const HtmlStyle* style) {
  const char* names[] = {"left", "center", "right"};
  // The range check also guards the array index. A style passed in is written even if it is the
  // default one, as size 100% and weight 400.
  out.appendf("<div style=\"text-align:%s", align >= 0 && align <= 2 ? names[align] : "justify");
  if (style) out.appendf(";%s", style->toCss().c_str());
  return out.append("\">");
}

namespace {

plat::DString& link(plat::DString& out, const char* linkText, const char* url, const char* css) {
  Escaper esc;
  out.appendf("<a href=\"%s\"", esc.escape(url));
  if (css) out.appendf(" style=\"%s\"", css);
  return out.appendf(">%s</a>", esc.escape(linkText ? linkText : url));
}

}  // namespace

plat::DString& htmlLink(plat::DString& out, const char* linkText, const char* url,
                        const char* colour) {
  // A null colour must not reach the %s below; the link then has no style attribute at all.
  if (!colour) return link(out, linkText, url, nullptr);
  plat::DString css("color:%s", colour);
  return link(out, linkText, url, css.c_str());
}

plat::DString& htmlLinkStyled(plat::DString& out, const char* linkText, const char* url,
                              const HtmlStyle& style) {
  return link(out, linkText, url, style.toCss().c_str());
}

}  // namespace xml
