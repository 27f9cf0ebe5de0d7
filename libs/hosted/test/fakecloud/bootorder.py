"""The bootstrap client's seeded order of bootstrap URLs, worked out here on
its own so that a test compares the client's attempts against an
independent reading: FNV-1a over sign-extended bytes, two PCG32 generators
with the fixed increments 1 and 3, and the tail shuffle.

  {"op": "bootstrap_order", "mode": "sequence", "seed_text": TEXT,
   "uris": [BASE...], "config_count": N} -> {"ok": true, "order": [URL...]}
      the numbered URLs of a first configuration in the order tried
  {"op": "bootstrap_order", "mode": "info", "seed_text": HOST, "uris": [...],
   "config_count": N, "preferred": URL (optional), "max": M}
      one random configuration of each server, the preferred URL first
"""

_M64 = (1 << 64) - 1


def _fnv1a_signed(text):
    h = 0xCBF29CE484222325
    for b in text.encode():
        if b >= 0x80:
            b -= 0x100
        h = ((h ^ (b & _M64)) * 0x100000001B3) & _M64
    return h


class _Pcg32:
    def __init__(self, seed, inc):
        self.state, self.inc = 0, inc | 1
        self.next()
        self.state = (self.state + seed) & _M64
        self.next()

    def next(self):
        old = self.state
        self.state = (old * 0x5851F42D4C957F2D + self.inc) & _M64
        x = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        rot = old >> 59
        return ((x >> rot) | (x << ((32 - rot) & 31))) & 0xFFFFFFFF


class _SeededBytes:
    """Two generators with the fixed increments 1 and 3; each pair of draws
    gives eight bytes, the first draw's little-endian, then the second's."""

    def __init__(self, seed):
        self.a, self.b = _Pcg32(seed, 1), _Pcg32(seed, 3)
        self.buf = b""

    def u32(self):  # big-endian
        if len(self.buf) < 4:
            self.buf += self.a.next().to_bytes(4, "little") + self.b.next().to_bytes(4, "little")
        v, self.buf = int.from_bytes(self.buf[:4], "big"), self.buf[4:]
        return v

    def below(self, n):
        threshold = ((1 << 32) - n) % n
        for _ in range(9):
            v = self.u32()
            if v >= threshold:
                break
        return v % n


def _shuffle(items, rng):
    for i in range(1, len(items)):
        j = rng.below(i + 1)
        items[i], items[j] = items[j], items[i]


def order_op(msg):
    seed = _fnv1a_signed(msg.get("seed_text") or "")
    uris, count = msg["uris"], msg["config_count"]
    if msg.get("mode", "sequence") == "sequence":
        queue = ["%s/%d" % (u, n) for u in uris for n in range(count)]
        _shuffle(queue, _SeededBytes(seed))
    else:
        preferred = msg.get("preferred")
        rng = _SeededBytes(seed)
        queue = ["%s/%d" % (u, rng.below(count)) for u in uris
                 if not (preferred and preferred.startswith(u))]
        _shuffle(queue, _SeededBytes(seed))
        if preferred:
            queue.append(preferred)
        queue = queue[:msg.get("max", len(queue))]
    return {"ok": True, "order": list(reversed(queue))}
