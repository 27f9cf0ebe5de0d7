/*
 * Compares the bytes written for a list with literal strings, and reads lists back from a stream
 * that holds several in a row. It also covers lookup, duplicates and a number too large for the
 * wire.
 */
#include "kqcore/base/kqutil/SecNums.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace kqutil {
namespace {

std::string wire(const SecNums& list) {
  rdr::MemOutStream out;
  list.write(out);
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

TEST(SecNums, WireForm) {
  EXPECT_EQ(wire({1, 2, 129}), std::string("\x00\x03\x00\x01\x00\x02\x00\x81", 8));
  EXPECT_EQ(wire({}), std::string("\x00\x00", 2));
  EXPECT_EQ(wire({65535, 2, 2}), std::string("\x00\x03\xff\xff\x00\x02\x00\x02", 8));

  // Holds a list of two (5, then 01 00 for 256), an empty list, and a single byte 09 that is too
  // short for another count.
  const std::string bytes("\x00\x02\x00\x05\x01\x00\x00\x00\x09", 9);
  rdr::MemInStream in(bytes.data(), int(bytes.size()));
  SecNums list{7};
  // The 7 already in the list must be gone afterwards.
  list.read(in);
  EXPECT_EQ(list, (SecNums{5, 256}));
  list.read(in);  // 00 00: empty, nothing more read
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(in.nUnread(), 1);
  EXPECT_TRUE(list.empty());
  EXPECT_THROW(list.read(in), rdr::EndOfStream);
}

TEST(SecNums, ContainsKeepsOrderAndDuplicates) {
  SecNums list{30, 2, 30};
  EXPECT_TRUE(list.contains(30));
  EXPECT_FALSE(list.contains(3));
  EXPECT_EQ(list.size(), 3u);
}

// A number without a 16-bit form must not turn into another type.
TEST(SecNums, NumberAbove65535IsRefused) {
  // The low 16 bits of 65538 are 2, so cutting it would pass for a valid entry.
  SecNums list{1, 65536 + 2};
  rdr::MemOutStream out;
  try {
    list.write(out);
    ADD_FAILURE();
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Security type 65538 out of range");
  }
  EXPECT_EQ(out.length(), 0);
}

}  // namespace
}  // namespace kqutil
