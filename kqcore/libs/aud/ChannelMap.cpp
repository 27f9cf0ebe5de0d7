/*
 * Builds the gain matrix that turns one channel layout into another. Each input goes straight to
 * the output with the same position, or else through the first downmix rule whose outputs all
 * exist; if none fits, it is dropped. The whole matrix is then scaled so that no output can exceed
 * full scale. If only gains of 0 and 1 remain, a selection list is made as well, and channels can
 * be copied instead of mixed.
 */
#include "kqcore/libs/aud/ChannelMap.h"

#include "kqcore/base/plat/Assert.h"

namespace aud {

namespace {

using P = ChannelPosition;

struct Target {
  P pos;
  float gain;
};

// One downmix rule: one or two outputs (a second of None is absent).
struct Rule {
  Target a;
  Target b;
};

// 0.71 squared is about 0.5, so two outputs fed at this gain together carry the power of the one
// input.
constexpr float kHalfPower = 0.71f;

// For an input position the output layout lacks: the first rule whose
// outputs all exist applies.
struct RuleList {
  Rule rules[4];
  int count;
};

// Indexed by position code, so the rows must stay in the order of the codes. Within a row the
// order is the preference.
constexpr RuleList kRules[kMaxPositionCode + 1] = {
    /* None */ {{}, 0},
    /* FrontLeft */ {{{{P::FrontCentre, 1.0f}, {}}}, 1},
    /* FrontLeftCentre */
    {{{{P::FrontLeft, kHalfPower}, {P::FrontCentre, kHalfPower}},
      {{P::FrontLeft, 0.87f}, {P::FrontRight, 0.5f}},
      {{P::FrontCentre, 1.0f}, {}}},
     3},
    /* FrontCentre */ {{{{P::FrontLeft, kHalfPower}, {P::FrontRight, kHalfPower}}}, 1},
    /* FrontRightCentre */
    {{{{P::FrontRight, kHalfPower}, {P::FrontCentre, kHalfPower}},
      {{P::FrontRight, 0.87f}, {P::FrontLeft, 0.5f}},
      {{P::FrontCentre, 1.0f}, {}}},
     3},
    /* FrontRight */ {{{{P::FrontCentre, 1.0f}, {}}}, 1},
    /* SideLeft */
    {{{{P::RearLeft, 1.0f}, {}},
      {{P::RearCentre, 1.0f}, {}},
      {{P::FrontLeft, 1.0f}, {}},
      {{P::FrontCentre, 1.0f}, {}}},
     4},
    /* SideRight */
    {{{{P::RearRight, 1.0f}, {}},
      {{P::RearCentre, 1.0f}, {}},
      {{P::FrontRight, 1.0f}, {}},
      {{P::FrontCentre, 1.0f}, {}}},
     4},
    /* RearLeft */
    {{{{P::SideLeft, 1.0f}, {}},
      {{P::RearCentre, 1.0f}, {}},
      {{P::FrontLeft, 1.0f}, {}},
      {{P::FrontCentre, 1.0f}, {}}},
     4},
    /* RearCentre */
    {{{{P::RearLeft, kHalfPower}, {P::RearRight, kHalfPower}},
      {{P::SideLeft, kHalfPower}, {P::SideRight, kHalfPower}},
      {{P::FrontLeft, kHalfPower}, {P::FrontRight, kHalfPower}},
      {{P::FrontCentre, 1.0f}, {}}},
     4},
    /* RearRight */
    {{{{P::SideRight, 1.0f}, {}},
      {{P::RearCentre, 1.0f}, {}},
      {{P::FrontRight, 1.0f}, {}},
      {{P::FrontCentre, 1.0f}, {}}},
     4},
};

// Compares while still unsigned, so a huge count can't turn negative in the conversion.
int clampChannels(uint32_t n) {
  return n > uint32_t(kMaxChannels) ? kMaxChannels : int(n);
}

}  // namespace

// The matrix is declared before the two counts and so initialised first; its size must therefore
// come from the arguments, not from the members.
ChannelMap::ChannelMap(const AudioFormat& in, const AudioFormat& out)
    : matrix(clampChannels(in.channels) * clampChannels(out.channels)),
      inChannels(clampChannels(in.channels)),
      outChannels(clampChannels(out.channels)) {
  int outIndex[kMaxPositionCode + 1];
  for (int& i : outIndex) i = -1;
  for (int j = 0; j < outChannels; j++) {
    int code = int(out.positions[j]);
    // If two outputs share a position, the later one receives the sound and the earlier stays
    // silent.
    if (code >= 1 && code <= kMaxPositionCode) outIndex[code] = j;
  }
  for (int i = 0; i < inChannels; i++) {
    int code = int(in.positions[i]);
    // An input without a position feeds nothing.
    if (code < 1 || code > kMaxPositionCode) continue;
    if (outIndex[code] >= 0) {
      matrix[outIndex[code] * inChannels + i] = 1.0f;
      continue;
    }
    const RuleList& list = kRules[code];
    for (int r = 0; r < list.count; r++) {
      const Rule& rule = list.rules[r];
      int ja = outIndex[int(rule.a.pos)];
      // -2 marks a rule without a second output, -1 a second output that the layout lacks; only
      // the latter rules the rule out.
      int jb = rule.b.pos == P::None ? -2 : outIndex[int(rule.b.pos)];
      if (ja < 0 || jb == -1) continue;
      // Added rather than assigned, as several inputs may land on one output. SideLeft into plain
      // stereo finds neither RearLeft nor RearCentre and goes to FrontLeft at 1.0, on top of the
      // FrontLeft input.
      matrix[ja * inChannels + i] += rule.a.gain;
      if (jb >= 0) matrix[jb * inChannels + i] += rule.b.gain;
      break;
    }
  }

  float most = 0;
  for (int j = 0; j < outChannels; j++) {
    float sum = 0;
    for (int i = 0; i < inChannels; i++) sum += matrix[j * inChannels + i];
    if (sum > most) most = sum;
  }
  // One divisor for all rows keeps the balance between outputs. Stereo into FrontCentre sums to 2,
  // so both gains become 0.5.
  if (most > 1.0f)
    for (int k = 0; k < matrix.length(); k++) matrix[k] /= most;

  for (int k = 0; k < matrix.length(); k++)
    if (matrix[k] != 0.0f && matrix[k] != 1.0f) return;
  selection = plat::MBuf<int>(outChannels);
  for (int j = 0; j < outChannels; j++) {
    selection[j] = -1;
    for (int i = 0; i < inChannels; i++) {
      // The first hit is the only one: two gains of 1 in a row would have been scaled down above.
      if (matrix[j * inChannels + i] != 0.0f) {
        selection[j] = i;
        break;
      }
    }
  }
}

int ChannelMap::countUsedOutputs() const {
  int used = 0;
  for (int j = 0; j < outChannels; j++) {
    float sum = 0;
    for (int i = 0; i < inChannels; i++) sum += matrix[j * inChannels + i];
    // The constructor sets no negative gains, so a sum of zero means that nothing feeds this
    // output.
    if (sum != 0.0f) used++;
  }
  return used;
}

}  // namespace aud
