/*
 * Checks the wire form of shared-memory handles byte by byte, the refusal of bad ones, and a real
 * handover in which one process maps the same memory twice. Handles are written to a memory stream
 * and read back from its bytes.
 */
#include "kqcore/base/rfb/SharedMemHandle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace rfb {
namespace {

std::vector<uint8_t> wire(const plat::SharedMemHandle& h) {
  rdr::MemOutStream os;
  writeSharedMemHandle(os, h);
  return std::vector<uint8_t>(os.data(), os.data() + os.length());
}

TEST(SharedMemHandle, WireForm) {
  plat::SharedMemHandle posix;
  posix.size = 0x01020304;
  posix.name = plat::String("/ab");
  posix.isFile = true;
  posix.offset = 0x1122334455667788ull;
  // Type 0, the size, a name length of 3 and the name, the is-file flag, then the offset with its
  // high byte first.
  std::vector<uint8_t> want = {0,   1, 2,    3,    4,    0,    0,    0,    3,    '/', 'a',
                               'b', 1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(wire(posix), want);
  rdr::MemInStream is(want.data(), int(want.size()));
  plat::SharedMemHandle back = readSharedMemHandle(is);
  EXPECT_EQ(back.type, plat::SharedMemHandle::kPosix);
  EXPECT_EQ(back.size, posix.size);
  EXPECT_STREQ(back.name.c_str(), "/ab");
  EXPECT_TRUE(back.isFile);
  EXPECT_EQ(back.offset, posix.offset);

  plat::SharedMemHandle sysv;
  sysv.type = plat::SharedMemHandle::kSysV;
  sysv.size = 16;
  sysv.segmentId = 77;
  // The System V form ends after the segment id: 9 bytes without name or offset.
  std::vector<uint8_t> wantV = {1, 0, 0, 0, 16, 0, 0, 0, 77};
  EXPECT_EQ(wire(sysv), wantV);
  rdr::MemInStream isV(wantV.data(), int(wantV.size()));
  EXPECT_EQ(readSharedMemHandle(isV).segmentId, 77u);
}

TEST(SharedMemHandle, BadHandlesAreRefusedBeforeMapping) {
  const uint8_t type2[] = {2, 0, 0, 0, 16};
  rdr::MemInStream is(type2, sizeof type2);
  try {
    receiveSharedMem(is);
    FAIL();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Unsupported memory type received");
  }
  // A name longer than 1024 bytes.
  std::vector<uint8_t> longName = {0, 0, 0, 16, 0, 0, 0, 4, 1};
  longName.resize(longName.size() + 1025, 'x');
  rdr::MemInStream isLong(longName.data(), int(longName.size()));
  EXPECT_THROW(readSharedMemHandle(isLong), rdr::StringTooLongException);
  // The handle itself parses; the refusal comes from the receiving step.
  const uint8_t badId[] = {1, 0, 0, 0, 16, 0xff, 0xff, 0xff, 0xff};
  rdr::MemInStream isId(badId, sizeof badId);
  EXPECT_THROW(receiveSharedMem(isId), plat::Exception);
}

// The hook is a plain function without a context argument, so the directory reaches it through
// this global.
std::string gDir;
void testTmpDir(plat::DString& out, const char*) {
  out.clear();
  out.append(gDir.c_str());
}

TEST(SharedMemHandle, ReceivedHandleMapsTheSameBytes) {
  plat::FileTestDir dir;
  gDir = dir.path();
  plat::SharedMem::setUserTmpDirHook(testTmpDir);
  {
    auto mem = plat::SharedMem::createPosix(4096);
    mem->data()[100] = 9;
    rdr::MemOutStream os;
    writeSharedMemHandle(os, *mem);
    rdr::MemInStream is(os.data(), os.length());
    auto other = receiveSharedMem(is);
    EXPECT_EQ(other->size(), 4096u);
    // Different addresses prove a second mapping, so the bytes seen below are shared rather than
    // read through the same pointer.
    EXPECT_NE(other->data(), mem->data());
    EXPECT_EQ(other->data()[100], 9);
    // Writes must also travel back from the receiver.
    other->data()[101] = 10;
    EXPECT_EQ(mem->data()[101], 10);

    // The first stream has been read to its end, so the same bytes get a fresh one.
    rdr::MemInStream again(os.data(), os.length());
    plat::SharedMemReceiveOptions stranger;
    // An id other than this process's own, so the owner cannot match.
    stranger.owner = geteuid() + 1;
    EXPECT_THROW(receiveSharedMem(again, stranger), plat::Exception) << "options reach the check";
  }
  // Later tests must not be sent to this test's directory.
  plat::SharedMem::setUserTmpDirHook(nullptr);
}

}  // namespace
}  // namespace rfb
