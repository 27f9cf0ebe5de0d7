// Small HTML fragments for texts shown to the user (product information,
// status texts with links). Every function appends to `out` and returns it,
// so calls chain. Plain text is always escaped on the way in (after repairing
// invalid UTF-8); fragments made here and colours / CSS texts go in as they
// are, since the program's own code supplies them.
#pragma once

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/String.h"

namespace xml {

// Inline CSS of a span. The default style produces no markup.
struct HtmlStyle {
  static constexpr int kItalic = 1;
  static constexpr int kUnderline = 2;
  // Size unit: 1/120 of the normal size.
  static constexpr int kNormalSize = 120;

  int flags = 0;
  int size = kNormalSize;
  int weight = 400;  // CSS font weight
  plat::String colour;
  plat::String background;

  bool isDefault() const noexcept;
  // "font-size:%d%%;font-weight:%d;" then the flags and colours, each ending
  // in ";".
  plat::String toCss() const;
};

// Block alignments of appendHtmlDivStart; any other value justifies.
enum HtmlAlign { kAlignLeft = 0, kAlignCenter = 1, kAlignRight = 2, kAlignJustify = 3 };

// The text escaped; nothing for null.
plat::DString& appendHtmlText(plat::DString& out, const char* text);
// `html` as is when colour is null and size is 120, else in a span of that
// colour and size.
plat::DString& appendStyledHtml(plat::DString& out, const char* html, const char* colour, int size);
plat::DString& appendHtmlStyled(plat::DString& out, const char* text, const char* colour, int size);
// `html` as is for the default style, else "<span style="CSS">html</span>".
plat::DString& appendStyledSpan(plat::DString& out, const char* html, const HtmlStyle& style);
plat::DString& appendHtmlSpan(plat::DString& out, const char* text, const HtmlStyle& style);
// "<b>text</b>", styled as by appendStyledHtml.
plat::DString& appendHtmlBold(plat::DString& out, const char* text, const char* colour, int size);
// "<div style="text-align:..[;CSS]">"; the caller appends the content and
// "</div>".
plat::DString& appendHtmlDivStart(plat::DString& out, int align, const HtmlStyle* style);
// "<a href="URL"[ style="color:C"]>text</a>"; the URL stands in for a null
// link text.
plat::DString& htmlLink(plat::DString& out, const char* linkText, const char* url,
                        const char* colour);
plat::DString& htmlLinkStyled(plat::DString& out, const char* linkText, const char* url,
                              const HtmlStyle& style);

}  // namespace xml
