/*
 * Checks the file streams against real files in a temporary directory, reading the results back
 * independently where the moment of writing matters. Destruction, reset() and commit() are the
 * points at which buffered bytes must have reached their file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/rdr/FileInStream.h"
#include "kqcore/base/rdr/FileOutStream.h"
#include "kqcore/base/rdr/TransactedFileOutStream.h"

namespace rdr {
namespace {

// A missing file gives an empty string just like an empty one, so tests that care ask exists().
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

TEST(FileStreams, RoundTripThroughAFile) {
  plat::FileTestDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir / "data";
  std::string data(40000, '\0');
  // i * 7 alone repeats every 256 bytes and would hide a misplaced block; i / 1000 shifts it, so
  // byte 16384 is 16 and not 0 like byte 0.
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + i / 1000);
  {
    FileOutStream out(path.c_str());
    out.writeBytes(data.data(), 20000);
    out.writeU32(0xDEADBEEF);
    out.writeBytes(data.data() + 20000, 20000);
    EXPECT_EQ(out.length(), 40004);
  }  // flushed when destroyed
  FileInStream in(path.c_str());
  EXPECT_FALSE(in.isRewindable());
  std::vector<uint8_t> buf(20000);
  // Units larger than the buffer read fine from a stream that never rewinds.
  EXPECT_EQ(std::memcmp(in.readBytes(buf.data(), 20000), data.data(), 20000), 0);
  EXPECT_EQ(in.readU32(), 0xDEADBEEFu);
  EXPECT_EQ(std::memcmp(in.readBytes(buf.data(), 20000), data.data() + 20000, 20000), 0);
  try {
    in.readU8();
    FAIL();
  } catch (EndOfStream& e) {
    EXPECT_STREQ(e.str(), "End of file");
  }
  EXPECT_THROW(FileInStream((dir / "missing").c_str()), plat::SystemException);
}

TEST(FileStreams, ResetSendsPendingBytesToTheOldFile) {
  plat::FileTestDir dir;
  std::string a = dir / "a", b = dir / "b";
  FileOutStream out(a.c_str());
  out.writeBytes("abc", 3);
  out.reset(fopen(b.c_str(), "wb"), true);
  out.writeBytes("def", 3);
  EXPECT_EQ(slurp(a), "abc");
  // Detaching flushes and closes the owned file, so its content can be checked while out still
  // lives.
  out.reset(nullptr, true);
  EXPECT_EQ(slurp(b), "def");
  // More than the 16384-byte buffer holds, so the missing file is noticed during the write and not
  // at a later flush.
  EXPECT_THROW(out.writeBytes(std::string(20000, 'x').data(), 20000), plat::Exception);
}

TEST(TransactedFileOutStream, TargetChangesOnlyOnCommit) {
  plat::FileTestDir dir;
  std::string target = dir.write("cfg", "old");
  std::string temp;
  {
    TransactedFileOutStream out(target.c_str());
    // Copied into a string because the path is needed after the stream is gone.
    temp = out.tempPath();
    out.writeBytes("new", 3);
    out.flush();
    EXPECT_TRUE(exists(temp));
  }
  // Destroyed without commit(): even flushed data is discarded along with the temporary file.
  EXPECT_EQ(slurp(target), "old");
  EXPECT_FALSE(exists(temp));

  TransactedFileOutStream out(target.c_str());
  temp = out.tempPath();
  out.writeBytes("new", 3);
  out.commit();
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(exists(temp));
  EXPECT_STREQ(out.tempPath(), "");
  // One byte only goes into the buffer; the failure shows at the flush.
  out.writeU8('!');
  EXPECT_THROW(out.flush(), plat::Exception);  // the file is gone from the stream
  EXPECT_EQ(slurp(target), "new");
}

}  // namespace
}  // namespace rdr
