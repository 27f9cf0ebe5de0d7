/*
 * Feeds a small reader step by step to check that a state lacking data runs again from its unit's
 * first byte, that a state returning false keeps the checkpoint, and that other exceptions reach
 * the caller. The states run in the order readTen, waitOnce, fail, the first two installing their
 * successor.
 */
#include <gtest/gtest.h>

#include "kqcore/base/rdr/StateMachine.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"

namespace rdr {
namespace {

struct Reader {
  explicit Reader(InStream* in) : in(in) { machine.stateFn = &Reader::readTen; }

  bool readTen() {
    // Counted before the read, so an attempt cut short by missing data counts too: 4 bytes, then 6
    // more, make 2.
    attempts++;
    uint8_t buf[10];
    (void)in->readBytes(buf, 10);
    machine.stateFn = &Reader::waitOnce;
    return true;
  }
  bool waitOnce() {
    if (!released) return false;
    machine.stateFn = &Reader::fail;
    return true;
  }
  bool fail() { throw plat::Exception("bad unit"); }

  InStream* in;
  StateMachine<Reader> machine;
  int attempts = 0;
  bool released = false;
};

TEST(StateMachine, StateResumesFromItsUnitStart) {
  TrickleInStream in;
  Reader r(&in);
  in.feed("0123", 4);
  EXPECT_FALSE(r.machine.step(&r, &in));
  EXPECT_EQ(in.pos(), 0);
  in.feed("456789", 6);
  EXPECT_TRUE(r.machine.step(&r, &in));
  EXPECT_EQ(r.attempts, 2);
  EXPECT_EQ(in.getCheckpointPos(), 10);

  // Waiting without an exception keeps the checkpoint and the state.
  in.feed("x", 1);
  in.readU8();
  EXPECT_FALSE(r.machine.step(&r, &in));
  EXPECT_EQ(in.getCheckpointPos(), 10);
  r.released = true;
  EXPECT_TRUE(r.machine.step(&r, &in));
  EXPECT_EQ(in.getCheckpointPos(), 11);

  EXPECT_THROW(r.machine.step(&r, &in), plat::Exception);
}

}  // namespace
}  // namespace rdr
