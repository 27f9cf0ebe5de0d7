#!/usr/bin/env python3
"""The fake cloud's BED codec, written apart from the server's.

Values are Python objects:
  int (integers), bool, Time (100-ns units since 1601-01-01 UTC), str,
  bytes (opaque), dict (maps, insertion order), list (sequences),
  Unknown (raw bytes, or a composite type with its children).

As a program (used by the server's tests):
  bed.py corpus DIR [MAX_SIZE]   for every DIR/NAME.bed write NAME.py.bed
                                 (re-encoded) and NAME.py.dump, or NAME.py.err
                                 with the refusal's message
  bed.py generate DIR COUNT SEED write COUNT random values as gen-N.bed
"""

import base64
import os
import random
import struct
import sys

CONTENT_TYPE = "application/vnd.korvane.bed"
DEFAULT_MAX_SIZE = 16777216
MAX_DEPTH = 32
MAX_COUNT = 2147483646


class BedError(Exception):
    pass


class Truncated(Exception):
    pass


class Time:
    def __init__(self, units):
        self.units = units

    def __eq__(self, other):
        return isinstance(other, Time) and other.units == self.units


class Unknown:
    def __init__(self, raw=None, ctype=-1, children=None):
        self.raw = raw
        self.ctype = ctype
        self.children = children or []


# ---- calendar (proleptic Gregorian) ----

UNITS_PER_SEC = 10000000
UNITS_PER_MS = 10000


def is_leap(y):
    return y % 4 == 0 and (y % 100 != 0 or y % 400 == 0)


def month_days(y, m):
    if m == 2:
        return 29 if is_leap(y) else 28
    return 30 if m in (4, 6, 9, 11) else 31


def days_since_1601(y, m, d):
    """Days from 1601-01-01 to the date, counted year by year in blocks."""
    yy = y - 1601
    days = yy * 365 + yy // 4 - yy // 100 + yy // 400
    for mm in range(1, m):
        days += month_days(y, mm)
    return days + d - 1


def civil_from_days(days):
    """The date of a day number since 1601-01-01 (may be negative)."""
    cycles, rest = divmod(days, 146097)
    y = 1601 + 400 * cycles
    while True:
        n = 366 if is_leap(y) else 365
        if rest < n:
            break
        rest -= n
        y += 1
    m = 1
    while rest >= month_days(y, m):
        rest -= month_days(y, m)
        m += 1
    return y, m, rest + 1


def fields_of(units):
    secs, sub = divmod(units, UNITS_PER_SEC)
    days, rem = divmod(secs, 86400)
    y, m, d = civil_from_days(days)
    return y, m, d, rem // 3600, rem // 60 % 60, rem % 60, sub // UNITS_PER_MS


# ---- text validity as the server sees it ----

def valid_text(raw):
    """The text before the first NUL, or None when it is not valid UTF-8
    (shortest form, no surrogates, at most U+10FFFF, no noncharacters)."""
    cut = raw.split(b"\0", 1)[0]
    try:
        text = cut.decode("utf-8", errors="strict")
    except UnicodeDecodeError:
        return None
    for ch in text:
        cp = ord(ch)
        if 0xFDD0 <= cp <= 0xFDEF or (cp & 0xFFFE) == 0xFFFE:
            return None
    return text


# ---- decoder ----

class Decoder:
    def __init__(self, data, max_size=DEFAULT_MAX_SIZE):
        self.data = data
        self.pos = 0
        self.limit = max_size
        self.depth = 0
        self.strings = []

    def take(self, n):
        if self.pos + n > len(self.data):
            raise Truncated()
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def number(self, n):
        return int.from_bytes(self.take(n), "big")

    def item(self):
        if self.depth >= MAX_DEPTH:
            raise BedError("Unsupported nesting")
        self.depth += 1
        try:
            if self.pos >= self.limit:
                raise BedError("BED data too large")
            head = self.take(1)[0]
            v = head >> 7
            w = (head >> 5) & 3
            t = head & 31
            if v and w == 3:
                return self.composite(t)
            if v:
                return self.variable(head, w, t)
            return self.fixed(head, w, t)
        finally:
            self.depth -= 1

    def fixed(self, head, w, t):
        size = 1 << w
        raw = self.take(size)
        n = int.from_bytes(raw, "big")
        if t == 0:
            if n >= len(self.strings):
                raise BedError("BED decode error")
            return self.strings[n]
        if t == 1:
            return int.from_bytes(raw, "big", signed=True)
        if t == 2 and w == 3:
            return self.time(n)
        if t == 3 and w == 0:
            if n > 1:
                raise BedError("BED decode error")
            return n == 1
        return Unknown(raw=bytes([head]) + raw)

    def time(self, n):
        if n >> 61:
            raise BedError("BED decode error")
        year = (n >> 47) & 0x3FFF
        month = (n >> 43) & 15
        day = (n >> 38) & 31
        hour = (n >> 33) & 31
        minute = (n >> 27) & 63
        second = (n >> 21) & 63
        ms = (n >> 11) & 1023
        offset = n & 0x7FF
        if offset >= 0x400:
            offset -= 0x800
        if (ms > 999 or not 1 <= month <= 12 or not 1 <= day <= month_days(year, month)
                or hour > 23 or minute > 59 or second > 60):
            raise BedError("BED decode error")
        secs = days_since_1601(year, month, day) * 86400 + hour * 3600 + minute * 60 + second
        return Time(secs * UNITS_PER_SEC + ms * UNITS_PER_MS - offset * 60 * UNITS_PER_SEC)

    def variable(self, head, w, t):
        size = 1 << w
        lraw = self.take(size)
        length = int.from_bytes(lraw, "big")
        if length >= self.limit or self.pos + length >= self.limit:
            raise BedError("BED variable data too large")
        body = self.take(length)
        if t == 0:
            text = valid_text(body)
            if text is None:
                raise BedError("BED decode error")
            self.strings.append(text)
            return text
        if t == 1:
            return bytes(body)
        return Unknown(raw=bytes([head]) + lraw + body)

    def composite(self, t):
        count = self.item()
        if not isinstance(count, int) or isinstance(count, bool):
            raise BedError("Unexpected BED type")
        count &= (1 << 64) - 1
        if count > MAX_COUNT or count * 8 >= self.limit or count * 8 + self.pos >= self.limit:
            raise BedError("BED composite bad length")
        if t == 0:
            if count % 2:
                raise BedError("BED map bad length")
            out = {}
            for _ in range(count // 2):
                key = self.item()
                if not isinstance(key, str):
                    raise BedError("Unexpected BED type")
                if key in out:
                    raise BedError("BED decode error")
                out[key] = self.item()
            return out
        kids = [self.item() for _ in range(count)]
        if t == 1:
            return kids
        return Unknown(ctype=t, children=kids)


def decode(data, whole=False, max_size=DEFAULT_MAX_SIZE):
    d = Decoder(data, max_size)
    try:
        value = d.item()
    except Truncated:
        raise BedError("Truncated BED")
    if whole:
        if not isinstance(value, dict):
            raise BedError("Unexpected BED type")
        if d.pos != len(data):
            raise BedError("Trailing bytes after BED")
    return value


# ---- encoder ----

def smallest_signed(n):
    for w, size in enumerate((1, 2, 4)):
        bound = 1 << (8 * size - 1)
        if -bound <= n < bound:
            return w
    return 3


def smallest_unsigned(n):
    for w, size in enumerate((1, 2, 4)):
        if n < 1 << (8 * size):
            return w
    return 3


class Encoder:
    def __init__(self):
        self.out = bytearray()
        self.strings = {}

    def integer(self, n):
        w = smallest_signed(n)
        self.out.append((w << 5) | 1)
        self.out += n.to_bytes(1 << w, "big", signed=True)

    def string(self, s):
        if s in self.strings:
            i = self.strings[s]
            w = smallest_unsigned(i)
            self.out.append(w << 5)
            self.out += i.to_bytes(1 << w, "big")
            return
        self.strings[s] = len(self.strings)
        self.blob(0, s.encode("utf-8"))

    def blob(self, t, b):
        w = 0 if len(b) < 256 else 1 if len(b) < 65536 else 2
        self.out.append(0x80 | (w << 5) | t)
        self.out += len(b).to_bytes(1 << w, "big")
        self.out += b

    def value(self, v):
        if isinstance(v, bool):
            self.out += bytes([3, 1 if v else 0])
        elif isinstance(v, int):
            self.integer(v)
        elif isinstance(v, Time):
            y, mo, d, h, mi, s, ms = fields_of(v.units)
            if v.units < 0 or y > 0x3FFF:
                raise BedError("BED time out of range")
            n = (y << 47) | (mo << 43) | (d << 38) | (h << 33) | (mi << 27) | (s << 21) | (ms << 11)
            self.out.append(0x62)
            self.out += n.to_bytes(8, "big")
        elif isinstance(v, str):
            self.string(v)
        elif isinstance(v, (bytes, bytearray)):
            self.blob(1, bytes(v))
        elif isinstance(v, dict):
            self.out.append(0xE0)
            self.integer(2 * len(v))
            for k, x in v.items():
                self.string(k)
                self.value(x)
        elif isinstance(v, list):
            self.out.append(0xE1)
            self.integer(len(v))
            for x in v:
                self.value(x)
        elif isinstance(v, Unknown):
            if v.ctype < 0:
                self.out += v.raw
            else:
                self.out.append(0xE0 + v.ctype)
                self.integer(len(v.children))
                for x in v.children:
                    self.value(x)
        else:
            raise TypeError("not a BED value: %r" % (v,))


def encode(v):
    e = Encoder()
    e.value(v)
    return bytes(e.out)


# ---- text dump, as the server writes it into logs ----

def quote(s):
    out = ['"']
    for ch in s:
        cp = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif 0x20 <= cp <= 0x7E:
            out.append(ch)
        else:
            out.append("\\u%04X" % cp)
    out.append('"')
    return "".join(out)


def b64(b):
    return base64.b64encode(b).decode("ascii")


def dump(v, indent=0, key=None):
    pad = " " * indent
    if isinstance(v, bool):
        return "@TRUE" if v else "@FALSE"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, Time):
        y, mo, d, h, mi, s, ms = fields_of(v.units)
        return "@date-time(%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00)" % (y, mo, d, h, mi, s, ms)
    if isinstance(v, str):
        return quote(v)
    if isinstance(v, bytes):
        text = "@binary(%s)" % b64(v)
        if key == "any/ip-address" and len(v) == 16:
            groups = struct.unpack(">8H", v)
            text += " # " + ":".join("%x" % g for g in groups)
        elif key == "any/ip-address" and len(v) == 4:
            text += " # %d.%d.%d.%d" % tuple(v)
        elif key == "any/application-data":
            prefix = "\n" + pad + "  # "
            text += prefix + dump_buffer(v).replace("\n", prefix)
        return text
    if isinstance(v, dict):
        parts = ["{"]
        for k, x in v.items():
            parts.append("\n" + pad + "  " + quote(k) + " " + dump(x, indent + 2, k))
        parts.append("\n" + pad + "}")
        return "".join(parts)
    if isinstance(v, list):
        return "[" + children(v, indent) + "]"
    if v.ctype < 0:
        return "@unknown(%s)" % b64(v.raw)
    return "@unknown[%d" % v.ctype + children(v.children, indent) + "]"


def children(kids, indent):
    pad = " " * indent
    return "".join("\n" + pad + "  " + dump(x, indent + 2) for x in kids) + "\n" + pad


def dump_buffer(data):
    try:
        return dump(decode(data, whole=True))
    except BedError as e:
        return "<not BED-encoded data: %s>" % e


# ---- random values ----

def random_value(rng, depth=0):
    words = ["", "a", "any/type", "dsy/uri", "\u00e9t\u00e9", "q\"\\\t\n", "\U0001F600", "rns/peer",
             "\x01\x7f", "btp/b"]
    kinds = 6 if depth > 4 else 9
    k = rng.randrange(kinds)
    if k == 0:
        edges = [0, 127, 128, -128, -129, 32767, 32768, -32769, 2**31 - 1, 2**31, -2**63, 2**63 - 1]
        return rng.choice(edges) if rng.random() < 0.5 else rng.randrange(-2**63, 2**63) >> rng.randrange(63)
    if k == 1:
        return rng.random() < 0.5
    if k == 2:
        # Whole milliseconds, from 1601 to the last year the fields hold.
        last = days_since_1601(16384, 1, 1) * 86400 * 1000
        return Time(rng.randrange(last) * UNITS_PER_MS)
    if k == 3:
        return rng.choice(words)
    if k == 4:
        n = rng.randrange(40) if rng.random() < 0.9 else rng.randrange(70000)
        return bytes(rng.randrange(256) for _ in range(n))
    if k == 5:
        raws = ["0401", "220001", "8202aabb", "a7000155", "3f0000", "7f0000000000000001"]
        return Unknown(raw=bytes.fromhex(rng.choice(raws)))
    if k == 6:
        out = {}
        for _ in range(rng.randrange(8)):
            out[rng.choice(words) + str(rng.randrange(4))] = random_value(rng, depth + 1)
        return out
    if k == 7:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(8))]
    return Unknown(ctype=rng.randrange(2, 32),
                   children=[random_value(rng, depth + 1) for _ in range(rng.randrange(4))])


# ---- program ----

def run_corpus(directory, max_size):
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".bed") or name.endswith(".py.bed"):
            continue
        stem = os.path.join(directory, name[:-4])
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        try:
            value = decode(data, max_size=max_size)
            again = encode(value)
            text = dump(value)
        except BedError as e:
            with open(stem + ".py.err", "w", encoding="utf-8") as f:
                f.write(str(e))
            continue
        with open(stem + ".py.bed", "wb") as f:
            f.write(again)
        with open(stem + ".py.dump", "w", encoding="utf-8", newline="") as f:
            f.write(text)


def run_generate(directory, count, seed):
    rng = random.Random(seed)
    for i in range(count):
        with open(os.path.join(directory, "gen-%03d.bed" % i), "wb") as f:
            f.write(encode(random_value(rng)))


def main(argv):
    if len(argv) >= 2 and argv[0] == "corpus":
        run_corpus(argv[1], int(argv[2]) if len(argv) > 2 else DEFAULT_MAX_SIZE)
        return 0
    if len(argv) == 4 and argv[0] == "generate":
        run_generate(argv[1], int(argv[2]), int(argv[3]))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
