/*
 * Checks file entries from both ends: described from real files on disk, and parsed from
 * hand-built bytes with honest and with false counts and lengths. Most tests run a table of cases
 * through one loop, where one column tells whether an error is due. The rest cover the memory that
 * names take, the independence of copies, and the permissions derived from attribute blocks.
 */
#include <malloc.h>
#include <sys/stat.h>

#include "kqcore/base/plat/FileTestDir.h"
#include "libs/ft/MsgTestSupport_test.h"

namespace ft::test {
namespace {

TEST(FtFileMetadata, ValidateName) {
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"", "Filename cannot contain empty path components"},
      {"a//b", "Filename cannot contain empty path components"},
      {"/a", "Filename cannot contain empty path components"},
      {"a/", "Filename cannot contain empty path components"},
      {".", "Filename cannot be . or .."},
      {"x/../y", "Filename cannot be . or .."},
      {"bad\xff", "Invalid UTF-8 filename"},
      {"/", nullptr},
      {"a/b.txt", nullptr},
      {"..a/.b", nullptr},
  };
  for (const auto& c : cases) {
    FileMetadata e;
    e.name = plat::String(c.name);
    if (!c.error) {
      EXPECT_NO_THROW(e.validateName()) << c.name;
      continue;
    }
    try {
      e.validateName();
      ADD_FAILURE() << c.name;
    } catch (const plat::Exception& ex) {
      EXPECT_STREQ(ex.str(), c.error) << c.name;
    }
  }
}

// A peer's attribute count and lengths are held against what its message
// can still hold before anything is allocated.
TEST(FtFileMetadata, AttributeBlocksBoundedByTheMessage) {
  const std::string head = str32("f") + u64(0) + u64(0) + u64(0) + u64(0) + u32(0);
  const struct {
    std::string tail;
    int room;
    // Zero stands for a case that must throw.
    size_t blocks;
  } cases[] = {
      {u32(1) + str8("UNIX") + u32(2) + "ab", 1000, 1},
      {u32(0xFFFFFFFF), 1000, 0},
      {u32(200) + std::string(1000, '\0'), 1000, 0},
      {u32(1) + str8("X") + u32(0xFFFFFF00), 1000, 0},
      {u32(1) + str8("X") + u32(0x7FFFFFF0), 1000, 0},
      {u32(1) + str8("X") + u32(900) + std::string(900, 'd'), 900, 0},
      {u32(1) + str8("X") + u32(900) + std::string(900, 'd'), 2000, 1},
  };
  for (const auto& c : cases) {
    std::string bytes = head + c.tail;
    rdr::MemInStream in(bytes.data(), int(bytes.size()));
    FileMetadata e;
    if (c.blocks) {
      e.readFrom(in, c.room);
      EXPECT_EQ(e.attributes.size(), c.blocks);
    } else {
      EXPECT_THROW(e.readFrom(in, c.room), plat::Exception);
    }
  }
  // Through the reader: the listing ends with the error.
  Peer peer;
  EXPECT_THROW(peer.send(u32(3) + u32(5) + u32(1) + head + u32(0x10000000)), plat::Exception);
  // No callback may have seen any part of the refused listing.
  EXPECT_TRUE(peer.recorder.calls.empty());
}

// An entry read from a listing keeps only its names' own bytes, whatever
// the stream reads them into: a listing holds thousands.
TEST(FtFileMetadata, ReadNamesHoldOnlyTheirBytes) {
  for (size_t length : {6, 600, 1024}) {
    SCOPED_TRACE(length);
    std::string name(length, 'n');
    std::string bytes = str32(name) + u64(1) + u64(0) + u64(0) + u64(0) + u32(0) + u32(1) +
                        str8(std::string(200, 'a')) + u32(0);
    rdr::MemInStream in(bytes.data(), int(bytes.size()));
    FileMetadata e;
    e.readFrom(in, int(bytes.size()));
    EXPECT_EQ(e.name.c_str(), name);
    // One byte for the terminator and 16 of slack for the allocator's rounding. For 600 letters
    // the limit is 617, so a buffer of 1024 would fail.
    EXPECT_LT(malloc_usable_size(e.name.data()), length + 1 + 16);
    EXPECT_LT(malloc_usable_size(e.attributes[0]->name.data()), 200u + 1 + 16);
  }
}

TEST(FtFileMetadata, CopiesItsBlocks) {
  auto e = entry("a", 1, 0);
  FileMetadata copy(*e);
  // If the copy shared its blocks, the original's first byte would turn 0 as well.
  copy.attributes[0]->data[0] = 0;
  EXPECT_EQ(e->attributes[0]->data[0], 0x81);
  EXPECT_STREQ(copy.name.c_str(), "a");
}

TEST(FtFileMetadata, FromFileAndModes) {
  plat::FileTestDir dir;
  std::string file = dir.path() + std::string("/.hidden");
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("12345", f);
  // Closing flushes the five bytes, which stat() must see for the size to be right.
  std::fclose(f);
  ::chmod(file.c_str(), 0444);
  FileMetadata e;
  e.setFromFile(file.c_str());
  EXPECT_EQ(e.size, 5u);
  // The entry has no name, so hidden comes from the path's last component; read-only comes from
  // the owner's missing write bit in 0444.
  EXPECT_EQ(e.flags, FileMetadata::kHidden | FileMetadata::kReadOnly);
  EXPECT_GT(e.modified, plat::kUnixEpochTime);
  ASSERT_EQ(e.attributes.size(), 1u);
  EXPECT_TRUE(isUnixAttribute(*e.attributes[0]));
  EXPECT_EQ(permissionsFromEntry(e), 0444u);

  FileMetadata d;
  // With a name set, the flags do not depend on what the temporary directory is called.
  d.name = plat::String("sub");
  d.setFromFile(dir.path().c_str());
  EXPECT_EQ(d.flags, FileMetadata::kDirectory);
  EXPECT_EQ(d.size, 0u);
  EXPECT_THROW(e.setFromFile((file + "-none").c_str()), plat::SystemException);
  // Only the mode matters to flagsFromMode, so no fifo has to exist.
  EXPECT_THROW(flagsFromMode("fifo", S_IFIFO | 0644), SpecialFileException);
}

TEST(FtFileMetadata, PermissionsOfReceivedEntries) {
  const struct {
    const char* block;
    std::string data;
    uint32_t flags;
    unsigned perms;
  } cases[] = {
      {"UNIX", u16(0100640), 0, 0640}, {"unix", u16(040700), 1, 0700},
      {"UNIX", u16(0106755), 0, 0755}, {"UNIX", "\x01", 0, 0644},
      {"MAC", u16(0100600), 1, 0755},
  };
  for (const auto& c : cases) {
    FileMetadata e;
    e.flags = c.flags;
    plat::SharedPtr<AttributeBlock> b(new AttributeBlock);
    b->name = plat::String(c.block);
    b->data = plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>(c.data.data()),
                                        int(c.data.size()));
    e.attributes.push_back(b);
    EXPECT_EQ(permissionsFromEntry(e), c.perms) << c.block;
  }
}

}  // namespace
}  // namespace ft::test
