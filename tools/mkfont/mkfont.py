#!/usr/bin/env python3
"""Makes the server's built-in bitmap fonts.

  mkfont.py convert FONT.bdf OUT.gz
      Reads a BDF bitmap font and writes it, gzip-compressed, in the font
      format that kqutil::FontTvqBm reads.
  mkfont.py embed OUT.cpp NAME=FILE.gz...
      Writes a C++ source that embeds each file as the built-in resource NAME
      and registers it (kqutil::registerBuiltinFonts).

The output depends only on the input bytes (the gzip header carries no time
or file name), so running it again on the same font gives the same files.
"""

import gzip
import os
import struct
import sys

MAGIC = 0x7CCF0C72
MAX_PAGES = 1023
MAX_BITMAP = 0x400000
PAGE = 128


class Glyph:
    def __init__(self, advance, xoff, yoff, width, height, rows):
        self.advance = advance
        self.xoff = xoff
        self.yoff = yoff
        self.width = width
        self.height = height
        self.rows = rows  # bytes, height * ((width + 7) // 8)


def fail(msg):
    sys.exit("mkfont: " + msg)


def read_bdf(path):
    """Returns (ascent, descent, default code point, {code point: Glyph})."""
    ascent = descent = None
    default_char = None
    glyphs = {}
    with open(path, encoding="latin-1") as f:
        lines = iter(f.read().splitlines())
    for line in lines:
        words = line.split()
        if not words:
            continue
        key = words[0]
        if key == "FONT_ASCENT":
            ascent = int(words[1])
        elif key == "FONT_DESCENT":
            descent = int(words[1])
        elif key == "DEFAULT_CHAR":
            default_char = int(words[1])
        elif key == "STARTCHAR":
            encoding = advance = bbx = None
            rows = bytearray()
            for line in lines:
                words = line.split()
                if not words:
                    continue
                if words[0] == "ENCODING":
                    encoding = int(words[-1])
                elif words[0] == "DWIDTH":
                    advance = int(words[1])
                elif words[0] == "BBX":
                    bbx = [int(w) for w in words[1:5]]
                elif words[0] == "BITMAP":
                    if bbx is None:
                        fail("BITMAP before BBX")
                    row_bytes = (bbx[0] + 7) // 8
                    for _ in range(bbx[1]):
                        hexrow = next(lines).strip()
                        rows += bytes.fromhex(hexrow.ljust(row_bytes * 2, "0")[: row_bytes * 2])
                elif words[0] == "ENDCHAR":
                    break
            if encoding is None or encoding < 0 or advance is None or bbx is None:
                continue  # glyphs without a code point are not reachable
            glyphs[encoding] = (advance, bbx, bytes(rows))
    if ascent is None or descent is None:
        fail("FONT_ASCENT or FONT_DESCENT missing")
    out = {}
    for cp, (advance, (w, h, xoff, yoff), rows) in glyphs.items():
        # BDF measures from the baseline upwards; the format from the top of
        # the line downwards.
        out[cp] = Glyph(advance, xoff, ascent - (yoff + h), w, h, rows)
    return ascent, descent, default_char, out


def build_font(ascent, descent, default_char, glyphs):
    missing_cp = 0 if 0 in glyphs else default_char
    if missing_cp not in glyphs:
        fail("the font has neither a glyph 0 nor a DEFAULT_CHAR glyph")
    pages = sorted({cp & ~(PAGE - 1) for cp in glyphs if cp >= PAGE})
    if len(pages) > MAX_PAGES:
        fail("too many pages: %d" % len(pages))

    bitmap = bytearray()
    offsets = {}
    for cp in sorted(glyphs):
        offsets[cp] = len(bitmap)
        bitmap += glyphs[cp].rows
    if len(bitmap) > MAX_BITMAP:
        fail("bitmap too large: %d bytes" % len(bitmap))

    def record(cp):
        if cp not in glyphs:
            cp = missing_cp  # slots of a page that the font lacks: the box
        g = glyphs[cp]
        for name, value, lo, hi in (("x offset", g.xoff, -128, 127), ("y offset", g.yoff, -128, 127),
                                    ("width", g.width, 0, 255), ("height", g.height, 0, 255),
                                    ("advance", g.advance, 0, 65535)):
            if not lo <= value <= hi:
                fail("glyph U+%04X: %s %d out of range" % (cp, name, value))
        return struct.pack(">IHbbBB", offsets[cp], g.advance, g.xoff, g.yoff, g.width, g.height)

    out = bytearray(struct.pack(">IHHH", MAGIC, ascent, descent, len(pages)))
    for base in pages:
        out += struct.pack(">I", base)
    for base in [0] + pages:
        for cp in range(base, base + PAGE):
            out += record(cp)
    out += bitmap
    return bytes(out), len(pages), len(bitmap)


def convert(bdf, gz_path):
    ascent, descent, default_char, glyphs = read_bdf(bdf)
    data, pages, bitmap = build_font(ascent, descent, default_char, glyphs)
    with open(gz_path, "wb") as f:
        f.write(gzip.compress(data, compresslevel=9, mtime=0))
    print("%s: ascent %d, descent %d, %d glyphs, %d further pages, %d bitmap bytes"
          % (gz_path, ascent, descent, len(glyphs), pages, bitmap))


def embed(cpp_path, items):
    arrays = []
    regs = []
    for i, item in enumerate(items):
        name, sep, path = item.partition("=")
        if not sep:
            fail("embed wants NAME=FILE, not %r" % item)
        with open(path, "rb") as f:
            data = f.read()
        body = ",\n".join(
            "    " + ", ".join("0x%02x" % b for b in data[k:k + 16]) for k in range(0, len(data), 16))
        arrays.append("// %s (%d bytes)\nconst unsigned char kData%d[] = {\n%s,\n};\n"
                      % (os.path.basename(path), len(data), i, body))
        regs.append('    plat::registerBuiltinResource("%s", sizeof kData%d, kData%d);' % (name, i, i))
    text = (
        "// Generated by tools/mkfont/mkfont.py embed; do not edit (see tools/mkfont/README.md).\n"
        '#include "kqcore/base/kqutil/BuiltinFonts.h"\n\n'
        '#include "kqcore/base/plat/BuiltinResources.h"\n\n'
        "namespace kqutil {\n\nnamespace {\n\n" + "\n".join(arrays) + "\n}  // namespace\n\n"
        "void registerBuiltinFonts() {\n"
        "  static const bool done = [] {\n" + "\n".join(regs) + "\n    return true;\n  }();\n"
        "  (void)done;\n}\n\n"
        "namespace {\n\n// Before main, as every built-in file.\n"
        "[[maybe_unused]] const bool registeredAtStart = (registerBuiltinFonts(), true);\n\n"
        "}  // namespace\n\n}  // namespace kqutil\n")
    with open(cpp_path, "w") as f:
        f.write(text)


def main(argv):
    if len(argv) == 4 and argv[1] == "convert":
        convert(argv[2], argv[3])
    elif len(argv) >= 4 and argv[1] == "embed":
        embed(argv[2], argv[3:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
