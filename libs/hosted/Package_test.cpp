/*
 * Checks the package format from both sides: the writer's output is compared byte by byte, then
 * fed to the reader. Hand-written hex buffers cover the input that the writer would not produce,
 * and the checksum is compared with a digest computed directly from the expected bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/hosted/BedTestUtil_test.h"
#include "libs/hosted/PackageReader.h"
#include "libs/hosted/PackageWriter.h"

namespace hosted {
namespace {

using test::bytesOf;
using test::hexOf;

std::string written(const PackageWriter& w) {
  rdr::MemOutStream out;
  w.write(out);
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

// The sections are set in reverse order, so that output in name order shows the map's sorting and
// not the order of the calls.
PackageWriter twoSections() {
  PackageWriter w;
  w.set("b", 3, "two");
  w.set("a", 1, "1");
  return w;
}

// With no sections the total is 20 (0x14), and the trailer's zero follows the header directly.
TEST(PackageTest, EmptyPackageIsTwentyBytes) {
  std::string p = written(PackageWriter());
  EXPECT_EQ(hexOf(p), "2E BE DE E0 00 00 00 14 00 00 00 00 00 00 00 14 F1 04 EA CE");
  PackageReader r(int(p.size()), p.data());
  EXPECT_TRUE(r.sections().empty());
}

// The total is 0x2A = 42: 20 fixed bytes, 10 for section "a" and 12 for section "b".
TEST(PackageTest, SectionsInNameOrder) {
  std::string p = written(twoSections());
  EXPECT_EQ(hexOf(p),
            "2E BE DE E0 00 00 00 2A "
            "00 00 00 01 61 00 00 00 01 31 "
            "00 00 00 01 62 00 00 00 03 74 77 6F "
            "00 00 00 00 00 00 00 2A F1 04 EA CE");
  PackageReader r(int(p.size()), p.data());
  ASSERT_EQ(r.sections().size(), 2u);
  EXPECT_STREQ(r.sections().begin()->first, "a");
  const plat::MBuf<unsigned char>& b = r.get("b");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length())), "two");
  // Written again from what was read, the package is the same.
  PackageWriter again;
  for (const auto& [name, data] : r.sections()) again.set(name, data.length(), data.data());
  EXPECT_EQ(written(again), p);
  // Replacing a section keeps one.
  PackageWriter w = twoSections();
  // The new data has another length than the old, so a result of 2 shows that the earlier "1" was
  // replaced and not kept or extended.
  w.set("a", 2, "xy");
  PackageReader r2(int(written(w).size()), written(w).data());
  EXPECT_EQ(r2.get("a").length(), 2);
}

TEST(PackageTest, Checksum) {
  std::string p = written(twoSections());
  plat::MBuf<unsigned char> sum = PackageReader(int(p.size()), p.data()).checksum();
  ASSERT_EQ(sum.length(), 20);
  // The SHA-1 of the names and data in name order, nothing between them.
  crypto::Sha sha(160, true);
  sha.update(6, "a1btwo");
  unsigned char want[20];
  sha.final(want, 20);
  EXPECT_EQ(hexOf(sum.data(), 20), hexOf(want, 20));
  // A changed byte of any name or data changes it.
  for (size_t i : {12u, 17u, 22u, 27u, 29u}) {
    // Offsets 12 and 22 are the names "a" and "b"; 17 is the "1", 27 and 29 are the first and last
    // byte of "two". The length fields are left alone, so the changed package still parses.
    SCOPED_TRACE(i);
    std::string changed = p;
    changed[i] = char(changed[i] ^ 0x01);
    PackageReader r(int(changed.size()), changed.data());
    EXPECT_NE(hexOf(r.checksum().data(), 20), hexOf(sum.data(), 20));
  }
}

// What the reader makes of a buffer; "ok" with the section count.
std::string readFailure(const std::string& hex) {
  std::vector<uint8_t> b = bytesOf(hex);
  try {
    // Only the constructor can throw what is caught below, as the section count is read from a
    // finished map.
    PackageReader r(int(b.size()), b.data());
    return "ok " + std::to_string(r.sections().size());
  } catch (PackageException& e) {
    // The type text is set by the exception's constructor, so it is checked for each malformed
    // buffer that comes through here.
    EXPECT_STREQ(e.type(), "PackageException");
    return e.str();
  } catch (rdr::EndOfStream&) {
    return "end of stream";
  }
}

TEST(PackageTest, Reading) {
  std::string name63 = hexOf(std::string(63, 'n'));
  std::string name64 = hexOf(std::string(64, 'n'));
  // Each buffer starts with 8 header bytes that the reader skips, so the first name length is at
  // offset 8. Lengths 0x3F and 0x40 sit on both sides of the 63-byte limit. In the oversized data
  // case D is 0x7FFFFFFF with one byte left, which must end in EndOfStream before a buffer of that
  // size is made.
  struct Case {
    const char* name;
    std::string hex;
    const char* outcome;
  } cases[] = {
      {"header and trailer unchecked",
       "FF FF FF FF 00 00 00 00 00 00 00 01 61 00 00 00 00 00 00 00 00", "ok 1"},
      {"no trailer needed", "00 00 00 00 00 00 00 00 00 00 00 00", "ok 0"},
      {"name of 63 bytes",
       "00 00 00 00 00 00 00 00 00 00 00 3F " + name63 + " 00 00 00 00 00 00 00 00", "ok 1"},
      {"name of 64 bytes",
       "00 00 00 00 00 00 00 00 00 00 00 40 " + name64 + " 00 00 00 00 00 00 00 00",
       "Invalid Section Name"},
      {"NUL in a name", "00 00 00 00 00 00 00 00 00 00 00 02 61 00 00 00 00 00 00 00 00 00",
       "Invalid Section Name"},
      {"duplicate",
       "00 00 00 00 00 00 00 00 00 00 00 01 61 00 00 00 00 00 00 00 01 61 00 00 00 00 00 00 00 00",
       "Duplicate section (a) found in package"},
      {"data longer than the input", "00 00 00 00 00 00 00 00 00 00 00 01 61 7F FF FF FF 00",
       "end of stream"},
      {"cut in a name", "00 00 00 00 00 00 00 00 00 00 00 05 61", "end of stream"},
      {"no end of sections", "00 00 00 00 00 00 00 00 00 00 00 01 61 00 00 00 00", "end of stream"},
      {"shorter than the header", "2E BE DE", "end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readFailure(c.hex), c.outcome);
  }
  // An empty package parses without error, so the exception here comes from get and carries the
  // name asked for.
  std::string p = written(PackageWriter());
  try {
    PackageReader(int(p.size()), p.data()).get("vendorCfg.Certificates");
    ADD_FAILURE();
  } catch (PackageException& e) {
    EXPECT_STREQ(e.str(), "vendorCfg.Certificates package does not exist");
  }
}

}  // namespace
}  // namespace hosted
