// The brokered connection's input stream over in-memory transports: its
// position and checkpoint carry on across a change of transport, a read
// that cannot be completed goes back to the checkpoint, and a stored error
// is what every later read gets.
#include "libs/hosted/HostedInStream.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemIoStream.h"

namespace hosted {
namespace {

void put(rdr::MemIoStream& pipe, const std::string& text) {
  rdr::OutStream& out = pipe;
  out.writeBytes(text.data(), int(text.size()));
}

std::string take(rdr::InStream& in, int n) {
  char buf[64];
  const uint8_t* p = in.readBytes(buf, n);
  return std::string(reinterpret_cast<const char*>(p), size_t(n));
}

TEST(HostedInStream, PositionAndCheckpointCarryOnAcrossTransports) {
  HostedInStream in;
  EXPECT_FALSE(in.check(false, 1)) << "no transport: nothing, and no error";
  EXPECT_EQ(in.pos(), 0);

  rdr::MemIoStream first;
  put(first, "abc");
  in.setUnderlying(&first);
  EXPECT_EQ(take(in, 1), "a");
  in.setCheckpoint();
  EXPECT_EQ(in.getCheckpointPos(), 1);
  // Four bytes are not there yet: back to the checkpoint.
  EXPECT_THROW(in.readU32(), rdr::BlockException);
  EXPECT_EQ(in.pos(), 1);
  put(first, "defg");
  EXPECT_EQ(take(in, 4), "bcde");
  EXPECT_EQ(in.pos(), 5);
  EXPECT_EQ(take(in, 1), "f");
  in.setCheckpoint();

  // The next transport starts where the first left off.
  rdr::MemIoStream second;
  put(second, "XY");
  in.setUnderlying(&second);
  EXPECT_EQ(in.pos(), 6);
  EXPECT_EQ(in.getCheckpointPos(), 6);
  EXPECT_EQ(take(in, 1), "X");
  EXPECT_EQ(in.pos(), 7);
  // A read across what is there rewinds into the new transport, not the old.
  EXPECT_THROW(in.readU16(), rdr::BlockException);
  EXPECT_EQ(in.pos(), 6);
  EXPECT_EQ(take(in, 2), "XY");
  EXPECT_EQ(in.pos(), 8);
  in.setCheckpoint();
  EXPECT_EQ(second.unread(), 0) << "what was read is consumed in the transport too";
}

TEST(HostedInStream, AStoredErrorIsThrownByEveryRead) {
  HostedInStream in;
  rdr::MemIoStream pipe;
  put(pipe, "abcd");
  in.setUnderlying(&pipe);
  EXPECT_EQ(take(in, 2), "ab");
  in.setError(HostedException(HostedException::kRendezvous, "RDVAudit", "refused"));
  EXPECT_EQ(in.pos(), 2);
  for (int i = 0; i < 2; i++) {
    try {
      in.readU8();
      ADD_FAILURE() << "read past the error";
    } catch (HostedException& e) {
      EXPECT_STREQ(e.code(), "RDVAudit");
      EXPECT_STREQ(e.str(), "Hosted Rendezvous error: refused");
    }
  }
  EXPECT_EQ(in.pos(), 2);
}

}  // namespace
}  // namespace hosted
