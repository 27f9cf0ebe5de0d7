#include "kqcore/base/rdr/ZlibSmallBlockDeflater.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/rdr/OutStream.h"

namespace rdr {

namespace {

// The farthest a match may reach back.
constexpr size_t kWindow = 32768;
constexpr size_t kCapacity = kWindow + 2 * ZlibSmallBlockDeflater::kMaxBlockData;
constexpr int kHashBits = 13;
constexpr int kChainDepth = 16;
constexpr size_t kMinMatch = 3, kMaxMatch = 258;
// Up to this length every position of a match is hashed.
constexpr size_t kEveryPositionHashed = 32;
// A symbol: a literal byte, or the flag with length << 16 and distance.
constexpr uint32_t kMatchFlag = 0x80000000u;
constexpr int kLitCodes = 286, kDistCodes = 30, kLengthCodes = 19;
constexpr int kEndOfBlock = 256;
constexpr int kMaxBits = 15, kMaxLengthBits = 7;
// A block's own code tables take some 20 bytes at least: below this many
// bytes in fixed codes they are not worked out.
constexpr size_t kOwnCodesFrom = 64;
// A stored block's header: the block type byte, LEN and NLEN.
constexpr size_t kStoredHeader = 5;
// What aligns the end of a coded block: an empty stored block, whose LEN and
// NLEN follow its three bits and the padding.
constexpr uint8_t kEmptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
// The order in which the code-length code's lengths are sent.
constexpr uint8_t kLengthOrder[kLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};

// Each byte with its bits in the other order.
struct ByteReversal {
  uint8_t of[256];
  ByteReversal() {
    for (int b = 0; b < 256; b++) {
      int r = 0;
      for (int i = 0; i < 8; i++) r |= (b >> i & 1) << (7 - i);
      of[b] = uint8_t(r);
    }
  }
};

// The low `length` bits of code (at most 16) in the other order.
uint32_t reversed(uint32_t code, int length) {
  static const ByteReversal r;
  return (uint32_t(r.of[code & 0xFF]) << 8 | r.of[code >> 8 & 0xFF]) >> (16 - length);
}

uint32_t hashAt(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  return (v * 2654435761u) >> (32 - kHashBits);
}

// The bytes at a and b that agree, up to max.
size_t agreeing(const uint8_t* a, const uint8_t* b, size_t max) {
  size_t n = 0;
  for (; n + 8 <= max; n += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + size_t(__builtin_ctzll(x ^ y)) / 8;
  }
  while (n < max && a[n] == b[n]) n++;
  return n;
}

// Canonical codes, bit-reversed as they go out, for the lengths of the m
// symbols listed in ascending order.
void canonicalCodes(const uint8_t* lengths, const uint16_t* symbols, int m, uint16_t* codes) {
  uint16_t count[kMaxBits + 1] = {};
  for (int i = 0; i < m; i++) count[lengths[symbols[i]]]++;
  count[0] = 0;
  uint16_t next[kMaxBits + 1] = {};
  for (int bits = 1, code = 0; bits <= kMaxBits; bits++) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = uint16_t(code);
  }
  for (int i = 0; i < m; i++) {
    int len = lengths[symbols[i]];
    if (len) codes[symbols[i]] = uint16_t(reversed(next[len]++, len));
  }
}

// Code lengths of at most maxBits for the m symbols listed, all of them
// used; a lone symbol gets one bit. The bits of all their occurrences.
uint64_t huffmanLengths(const uint32_t* freq, const uint16_t* symbols, int m, int maxBits,
                        uint8_t* lengths) {
  if (m == 0) return 0;
  if (m == 1) {
    lengths[symbols[0]] = 1;
    return freq[symbols[0]];
  }
  // Frequency above, symbol below: sorted, the rarest first.
  uint32_t items[kLitCodes];
  for (int i = 0; i < m; i++) items[i] = freq[symbols[i]] << 9 | symbols[i];
  std::sort(items, items + m);
  // The leaves' depths in a minimum-redundancy tree, in place: parents are
  // paired off from the left, then depths are handed back from the root.
  uint32_t a[kLitCodes];
  for (int i = 0; i < m; i++) a[i] = items[i] >> 9;
  a[0] = (items[0] >> 9) + (items[1] >> 9);
  int root = 0, leaf = 2;
  for (int next = 1; next < m - 1; next++) {
    if (leaf >= m || a[root] < a[leaf]) {
      a[next] = a[root];
      a[root++] = uint32_t(next);
    } else {
      a[next] = a[leaf++];
    }
    if (leaf >= m || (root < next && a[root] < a[leaf])) {
      a[next] += a[root];
      a[root++] = uint32_t(next);
    } else {
      a[next] += a[leaf++];
    }
  }
  a[m - 2] = 0;
  for (int next = m - 3; next >= 0; next--) a[next] = a[a[next]] + 1;
  int available = 1, used = 0, depth = 0, next = m - 1;
  root = m - 2;
  while (available > 0) {
    while (root >= 0 && int(a[root]) == depth) {
      used++;
      root--;
    }
    while (available > used) {
      a[next--] = uint32_t(depth);
      available--;
    }
    available = 2 * used;
    depth++;
    used = 0;
  }
  // a[] now holds the lengths, longest first. Too long ones are cut to
  // maxBits, and codes are moved down a level until the lengths fit.
  if (int(a[0]) > maxBits) {
    int count[kMaxBits + 2] = {};
    for (int i = 0; i < m; i++) count[std::min(int(a[i]), maxBits)]++;
    uint32_t total = 0;
    for (int bits = 1; bits <= maxBits; bits++) total += uint32_t(count[bits]) << (maxBits - bits);
    for (; total > (1u << maxBits); total--) {
      count[maxBits]--;
      for (int bits = maxBits - 1; bits > 0; bits--)
        if (count[bits]) {
          count[bits]--;
          count[bits + 1] += 2;
          break;
        }
    }
    for (int bits = 1, i = m - 1; bits <= maxBits; bits++)
      for (int k = 0; k < count[bits]; k++) a[i--] = uint32_t(bits);
  }
  uint64_t bits = 0;
  for (int i = 0; i < m; i++) {
    lengths[items[i] & 511] = uint8_t(a[i]);
    bits += uint64_t(items[i] >> 9) * a[i];
  }
  return bits;
}

// The fixed codes and how lengths and distances map to codes.
struct Tables {
  // The fixed code has two more, unused, literal/length symbols, which
  // count when its codes are assigned.
  static constexpr int kFixedLitCodes = 288;
  uint8_t fixedLitLen[kFixedLitCodes];
  uint16_t fixedLitCode[kFixedLitCodes];
  uint8_t fixedDistLen[kDistCodes];
  uint16_t fixedDistCode[kDistCodes];
  uint16_t lengthSymbol[kMaxMatch + 1] = {};
  uint8_t lengthExtraBits[kMaxMatch + 1] = {};
  uint8_t lengthExtra[kMaxMatch + 1] = {};
  uint16_t distBase[kDistCodes] = {};
  uint8_t distExtraBits[kDistCodes] = {};
  // The distance code of distances 1..256 at [d - 1], of longer ones at
  // [256 + ((d - 1) >> 7)].
  uint8_t distIndex[512] = {};

  Tables() {
    for (int s = 0; s < kFixedLitCodes; s++)
      fixedLitLen[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    uint16_t all[kFixedLitCodes];
    for (int s = 0; s < kFixedLitCodes; s++) all[s] = uint16_t(s);
    canonicalCodes(fixedLitLen, all, kFixedLitCodes, fixedLitCode);
    std::fill(fixedDistLen, fixedDistLen + kDistCodes, uint8_t(5));
    canonicalCodes(fixedDistLen, all, kDistCodes, fixedDistCode);
    static const uint16_t base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
    for (int c = 0; c < 29; c++) {
      int extra = c < 8 || c == 28 ? 0 : (c - 4) / 4;
      // 258 has a code of its own; the one below would say it as 227 + 31.
      int last = c == 28 ? int(kMaxMatch) : c == 27 ? int(kMaxMatch) - 1 : base[c + 1] - 1;
      for (int len = base[c]; len <= last; len++) {
        lengthSymbol[len] = uint16_t(257 + c);
        lengthExtraBits[len] = uint8_t(extra);
        lengthExtra[len] = uint8_t(len - base[c]);
      }
    }
    for (int c = 0, b = 1; c < kDistCodes; c++) {
      int extra = c < 4 ? 0 : c / 2 - 1;
      distBase[c] = uint16_t(b);
      distExtraBits[c] = uint8_t(extra);
      for (int d = b; d < b + (1 << extra); d++)
        distIndex[d <= 256 ? d - 1 : 256 + ((d - 1) >> 7)] = uint8_t(c);
      b += 1 << extra;
    }
  }
  int distCode(uint32_t d) const { return distIndex[d <= 256 ? d - 1 : 256 + ((d - 1) >> 7)]; }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// Bits into a buffer, the first in the lowest bit of each byte.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}
  // count at most 32.
  void put(uint32_t bits, int count) {
    buf_ |= uint64_t(bits) << count_;
    count_ += count;
    if (count_ >= 32) {
      for (int i = 0; i < 4; i++) out_[len_++] = uint8_t(buf_ >> (8 * i));
      buf_ >>= 32;
      count_ -= 32;
    }
  }
  // Pads to a byte; the bytes written.
  size_t finish() {
    for (; count_ > 0; count_ -= 8, buf_ >>= 8) out_[len_++] = uint8_t(buf_);
    count_ = 0;
    return len_;
  }
  void bytes(const uint8_t* p, size_t n) {
    std::memcpy(out_ + len_, p, n);
    len_ += n;
  }

 private:
  uint8_t* out_;
  size_t len_ = 0;
  uint64_t buf_ = 0;
  int count_ = 0;
};

}  // namespace

// How often each code occurs in the open block, the block's own codes, and
// the coded block.
struct ZlibSmallBlockDeflater::Codes {
  // The symbols in use, as a set of bits, listed in ascending order.
  class SymbolSet {
   public:
    void add(int s) { words_[s >> 6] |= uint64_t(1) << (s & 63); }
    void clear() { std::memset(words_, 0, sizeof words_); }
    // The symbols; their number.
    int list(uint16_t* out) const {
      int n = 0;
      for (int w = 0; w < kWords; w++)
        for (uint64_t bits = words_[w]; bits; bits &= bits - 1)
          out[n++] = uint16_t(w * 64 + __builtin_ctzll(bits));
      return n;
    }

   private:
    static constexpr int kWords = (kLitCodes + 63) / 64;
    uint64_t words_[kWords] = {};
  };

  uint32_t litFreq[kLitCodes] = {};
  uint32_t distFreq[kDistCodes] = {};
  SymbolSet litUsed, distUsed;
  uint64_t extraBits = 0;
  // The symbols in fixed codes, extra bits included.
  uint64_t fixedBits = 0;
  uint8_t litLen[kLitCodes];
  uint16_t litCode[kLitCodes];
  uint8_t distLen[kDistCodes];
  uint16_t distCode[kDistCodes];
  // The code lengths as sent: a code-length symbol, its extra bits above.
  uint16_t lengthSymbols[kLitCodes + kDistCodes];
  int lengthSymbolCount = 0;
  uint32_t lengthFreq[kLengthCodes];
  uint8_t lengthLen[kLengthCodes];
  uint16_t lengthCode[kLengthCodes];
  int hlit = 0, hdist = 0, hclen = 0;
  // Literals of nine bits at most (a match is shorter than its bytes), the
  // block's header and its end.
  uint8_t out[kMaxBlockData * 9 / 8 + 512];

  void literal(int s) {
    litFreq[s]++;
    litUsed.add(s);
  }
  void distance(int s) {
    distFreq[s]++;
    distUsed.add(s);
  }
  void clear() {
    uint16_t used[kLitCodes];
    for (int i = 0, n = litUsed.list(used); i < n; i++) litFreq[used[i]] = 0;
    for (int i = 0, n = distUsed.list(used); i < n; i++) distFreq[used[i]] = 0;
    litUsed.clear();
    distUsed.clear();
    extraBits = 0;
    fixedBits = 0;
  }
  // Works out the block's own codes; the bits of the block's header and
  // codes, without the extra bits.
  uint64_t makeOwnCodes();
  void writeOwnHeader(BitWriter& w) const;
};

uint64_t ZlibSmallBlockDeflater::Codes::makeOwnCodes() {
  uint16_t lits[kLitCodes], dists[kDistCodes];
  const int nl = litUsed.list(lits), nd = distUsed.list(dists);
  uint64_t bits = huffmanLengths(litFreq, lits, nl, kMaxBits, litLen) +
                  huffmanLengths(distFreq, dists, nd, kMaxBits, distLen);
  canonicalCodes(litLen, lits, nl, litCode);
  canonicalCodes(distLen, dists, nd, distCode);
  // The end of block is always there.
  hlit = lits[nl - 1] + 1;
  hdist = nd ? dists[nd - 1] + 1 : 1;

  // Both length lists as one sequence, with runs of zeros (17, 18) and
  // repeats of the previous length (16).
  std::memset(lengthFreq, 0, sizeof lengthFreq);
  lengthSymbolCount = 0;
  auto add = [&](int symbol, int extra, int extraBits) {
    lengthSymbols[lengthSymbolCount++] = uint16_t(symbol | extra << 5);
    lengthFreq[symbol]++;
    bits += uint64_t(extraBits);
  };
  auto zeros = [&](int run) {
    for (; run >= 11; run -= std::min(run, 138)) add(18, std::min(run, 138) - 11, 7);
    if (run >= 3) {
      add(17, run - 3, 3);
      run = 0;
    }
    for (; run > 0; run--) add(0, 0, 0);
  };
  auto repeats = [&](int len, int run) {
    add(len, 0, 0);
    for (run--; run >= 3; run -= std::min(run, 6)) add(16, std::min(run, 6) - 3, 2);
    for (; run > 0; run--) add(len, 0, 0);
  };
  // The used symbols' places in the sequence with their lengths.
  int at[kLitCodes + kDistCodes];
  uint8_t len[kLitCodes + kDistCodes];
  int n = 0;
  for (int i = 0; i < nl; i++, n++) at[n] = lits[i], len[n] = litLen[lits[i]];
  for (int i = 0; i < nd; i++, n++) at[n] = hlit + dists[i], len[n] = distLen[dists[i]];
  int pos = 0;
  for (int i = 0; i < n;) {
    int run = 1;
    while (i + run < n && at[i + run] == at[i] + run && len[i + run] == len[i]) run++;
    zeros(at[i] - pos);
    repeats(len[i], run);
    pos = at[i] + run;
    i += run;
  }
  zeros(hlit + hdist - pos);

  // An inflater refuses a code-length code of a single code.
  uint32_t freq[kLengthCodes];
  std::memcpy(freq, lengthFreq, sizeof freq);
  uint16_t lengthsUsed[kLengthCodes + 1];
  int nu = 0;
  for (int s = 0; s < kLengthCodes; s++)
    if (freq[s]) lengthsUsed[nu++] = uint16_t(s);
  if (nu == 1) {
    int other = lengthsUsed[0] == 0 ? 1 : 0;
    freq[other] = 1;
    lengthsUsed[nu++] = uint16_t(other);
    std::sort(lengthsUsed, lengthsUsed + nu);
  }
  std::memset(lengthLen, 0, sizeof lengthLen);
  huffmanLengths(freq, lengthsUsed, nu, kMaxLengthBits, lengthLen);
  canonicalCodes(lengthLen, lengthsUsed, nu, lengthCode);
  hclen = kLengthCodes;
  while (hclen > 4 && lengthLen[kLengthOrder[hclen - 1]] == 0) hclen--;
  bits += 5 + 5 + 4 + 3 * uint64_t(hclen);
  for (int s = 0; s < kLengthCodes; s++) bits += uint64_t(lengthFreq[s]) * lengthLen[s];
  return bits;
}

void ZlibSmallBlockDeflater::Codes::writeOwnHeader(BitWriter& w) const {
  w.put(uint32_t(hlit - 257), 5);
  w.put(uint32_t(hdist - 1), 5);
  w.put(uint32_t(hclen - 4), 4);
  for (int i = 0; i < hclen; i++) w.put(lengthLen[kLengthOrder[i]], 3);
  for (int i = 0; i < lengthSymbolCount; i++) {
    int symbol = lengthSymbols[i] & 31, extra = lengthSymbols[i] >> 5;
    w.put(lengthCode[symbol], lengthLen[symbol]);
    if (symbol == 16) w.put(uint32_t(extra), 2);
    if (symbol == 17) w.put(uint32_t(extra), 3);
    if (symbol == 18) w.put(uint32_t(extra), 7);
  }
}

ZlibSmallBlockDeflater::ZlibSmallBlockDeflater(int level)
    : store_(level == 0),
      window_(new uint8_t[kCapacity]),
      head_(new uint32_t[size_t(1) << kHashBits]()),
      chain_(new uint32_t[kWindow]()),
      symbols_(new uint32_t[kMaxBlockData]),
      codes_(std::make_unique<Codes>()) {
  tables();
}

ZlibSmallBlockDeflater::~ZlibSmallBlockDeflater() = default;

void ZlibSmallBlockDeflater::findMatches(size_t from, size_t to) {
  const Tables& t = tables();
  const uint8_t* w = window_.get();
  uint32_t* head = head_.get();
  uint32_t* chain = chain_.get();
  uint32_t* symbols = symbols_.get();
  Codes& c = *codes_;
  auto insert = [&](size_t at) {
    uint32_t& slot = head[hashAt(w + at)];
    uint32_t pos = base_ + uint32_t(at);
    chain[pos & (kWindow - 1)] = slot;
    uint32_t before = slot;
    slot = pos;
    return before;
  };
  size_t i = from;
  while (i + kMinMatch <= to) {
    uint32_t candidate = insert(i);
    const uint32_t pos = base_ + uint32_t(i);
    const size_t max = std::min(kMaxMatch, to - i);
    // Positions wrap around 32 bits, distances do not: a match reaches
    // neither before the stream's start nor out of the window. A slot left
    // from long ago may name any place in reach; the bytes are compared.
    const uint32_t reach = std::min({uint32_t(kWindow), uint32_t(i), pos - start_});
    size_t bestLen = 0;
    uint32_t bestDist = 0;
    for (int depth = 0, dist = 0; depth < kChainDepth; depth++) {
      uint32_t further = pos - candidate;
      // The chain leads ever further back; a slot since written for a
      // newer position ends it.
      if (further == 0 || further > reach || int(further) <= dist) break;
      dist = int(further);
      size_t len = agreeing(w + (i - further), w + i, max);
      if (len > bestLen) {
        bestLen = len;
        bestDist = further;
        if (len == max) break;
      }
      candidate = chain[candidate & (kWindow - 1)];
    }
    if (bestLen < kMinMatch) {
      c.literal(w[i]);
      c.fixedBits += t.fixedLitLen[w[i]];
      symbols[symbolCount_++] = w[i++];
      continue;
    }
    int dc = t.distCode(bestDist);
    int ls = t.lengthSymbol[bestLen];
    c.literal(ls);
    c.distance(dc);
    int extra = t.lengthExtraBits[bestLen] + t.distExtraBits[dc];
    c.extraBits += uint64_t(extra);
    c.fixedBits += uint64_t(t.fixedLitLen[ls] + 5 + extra);
    symbols[symbolCount_++] = kMatchFlag | uint32_t(bestLen) << 16 | bestDist;
    // The positions inside the match are hashed too, so that a long repeat
    // is found again from its every place, not only from where its matches
    // began; inside a long match every other one, for half the work, and
    // the search finds the repeat one byte later at most.
    size_t end = i + bestLen;
    const size_t step = bestLen > kEveryPositionHashed ? 2 : 1;
    for (i += step; i < end && i + kMinMatch <= to; i += step) insert(i);
    i = end;
  }
  for (; i < to; i++) {
    c.literal(w[i]);
    c.fixedBits += t.fixedLitLen[w[i]];
    symbols[symbolCount_++] = w[i];
  }
}

void ZlibSmallBlockDeflater::write(const uint8_t* data, size_t length, OutStream& out) {
  while (length > 0) {
    if (!open_) {
      open_ = true;
      blockFrom_ = fill_;
      symbolCount_ = 0;
    }
    size_t n = std::min(length, kMaxBlockData - (fill_ - blockFrom_));
    makeRoom(n);
    std::memcpy(window_.get() + fill_, data, n);
    if (!store_) findMatches(fill_, fill_ + n);
    fill_ += n;
    data += n;
    length -= n;
    if (fill_ - blockFrom_ == kMaxBlockData) endBlock(out);
  }
}

void ZlibSmallBlockDeflater::endBlock(OutStream& out) {
  if (!open_) return;
  open_ = false;
  if (headerDue_) {
    // Deflate with a 32 KiB window, no dictionary, and the check bits.
    static const uint8_t header[2] = {0x78, 0x01};
    out.writeBytes(header, 2);
    headerDue_ = false;
  }
  const Tables& t = tables();
  Codes& c = *codes_;
  const size_t data = fill_ - blockFrom_;
  c.literal(kEndOfBlock);
  // The symbols in bits, and what every coded block adds: its three header
  // bits, then the empty stored block's three and its four bytes.
  auto bytes = [](uint64_t bits) { return size_t((3 + bits + 3 + 7) / 8) + sizeof kEmptyStored; };
  size_t best = store_ ? SIZE_MAX : bytes(c.fixedBits + t.fixedLitLen[kEndOfBlock]);
  bool own = false;
  if (!store_ && best >= kOwnCodesFrom) {
    size_t ownBytes = bytes(c.makeOwnCodes() + c.extraBits);
    own = ownBytes < best;
    if (own) best = ownBytes;
  }
  if (data + kStoredHeader <= best) {
    uint8_t h[kStoredHeader] = {0, uint8_t(data), uint8_t(data >> 8), uint8_t(~data),
                                uint8_t(~data >> 8)};
    out.writeBytes(h, int(sizeof h));
    out.writeBytes(window_.get() + blockFrom_, int(data));
    c.clear();
    return;
  }
  const uint8_t* litLen = own ? c.litLen : t.fixedLitLen;
  const uint16_t* litCode = own ? c.litCode : t.fixedLitCode;
  const uint8_t* distLen = own ? c.distLen : t.fixedDistLen;
  const uint16_t* distCode = own ? c.distCode : t.fixedDistCode;
  BitWriter w(c.out);
  // Not the last block; its own codes (2) or the fixed ones (1).
  w.put((own ? 2 : 1) << 1, 3);
  if (own) c.writeOwnHeader(w);
  const uint32_t* symbols = symbols_.get();
  for (size_t i = 0; i < symbolCount_; i++) {
    uint32_t s = symbols[i];
    if (!(s & kMatchFlag)) {
      w.put(litCode[s], litLen[s]);
      continue;
    }
    uint32_t len = (s >> 16) & 0x1FF, dist = s & 0xFFFF;
    int ls = t.lengthSymbol[len], dc = t.distCode(dist);
    w.put(litCode[ls] | uint32_t(t.lengthExtra[len]) << litLen[ls],
          litLen[ls] + t.lengthExtraBits[len]);
    w.put(distCode[dc] | (dist - t.distBase[dc]) << distLen[dc], distLen[dc] + t.distExtraBits[dc]);
  }
  w.put(litCode[kEndOfBlock], litLen[kEndOfBlock]);
  // The empty stored block: its header, padding, LEN and NLEN.
  w.put(0, 3);
  w.finish();
  w.bytes(kEmptyStored, sizeof kEmptyStored);
  out.writeBytes(c.out, int(w.finish()));
  c.clear();
}

void ZlibSmallBlockDeflater::flush(OutStream& out, bool full) {
  endBlock(out);
  if (full) start_ = base_ + uint32_t(fill_);
}

void ZlibSmallBlockDeflater::reset() {
  open_ = false;
  codes_->clear();
  headerDue_ = true;
  base_ += uint32_t(fill_);
  fill_ = 0;
  blockFrom_ = 0;
  start_ = base_;
}

void ZlibSmallBlockDeflater::makeRoom(size_t length) {
  if (fill_ + length <= kCapacity) return;
  // The last window's worth stays, and with it the open block's data.
  size_t drop = fill_ - kWindow;
  std::memmove(window_.get(), window_.get() + drop, kWindow);
  base_ += uint32_t(drop);
  fill_ = kWindow;
  blockFrom_ -= drop;
}

}  // namespace rdr
