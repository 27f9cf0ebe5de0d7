/*
 * Saves and loads small PPM files in a temporary file that each test gets afresh and removes at
 * its end. One test checks the round trip, the other that refused files leave the picture as it
 * was.
 */
#include "tools/refviewer/Framebuffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace refviewer {
namespace {

class PpmFile : public testing::Test {
 protected:
  PpmFile() {
    // mkstemp replaces the X characters in place and creates the file, so the array must be
    // writable and path is read after the call.
    char name[] = "/tmp/fbppmXXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) ::close(fd);
    path = name;
  }
  ~PpmFile() override { ::unlink(path.c_str()); }
  void write(const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  std::string path;
};

TEST_F(PpmFile, WhatIsSavedLoadsBack) {
  // The fill has three different components, so swapped colours would be noticed.
  Framebuffer fb(3, 2, 0xFF102030);
  fb.set(2, 1, 0xFFFFFFFF);
  fb.set(0, 1, 0xFF00FF01);
  ASSERT_TRUE(fb.savePpm(path));
  Framebuffer back;
  ASSERT_TRUE(back.loadPpm(path));
  EXPECT_EQ(back.width(), 3);
  EXPECT_EQ(back.height(), 2);
  EXPECT_EQ(back.pixels(), fb.pixels());
}

TEST_F(PpmFile, OtherFilesAreRefusedAndChangeNothing) {
  // In order: another magic number, a maximum other than 255, 3 of 6 pixel bytes, zero width, a
  // size over the limit, and a space where the newline belongs.
  const std::string cases[] = {
      "P5\n1 1\n255\n\x01",         "P6\n1 1\n65535\n\x01\x02\x03\x04\x05\x06",
      "P6\n2 1\n255\n\x01\x02\x03", "P6\n0 1\n255\n",
      "P6\n100000 100000\n255\n",   "P6\n1 1\n255 \x01\x02\x03",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    write(c);
    Framebuffer fb(1, 1, 0xFF0000FF);
    EXPECT_FALSE(fb.loadPpm(path, 1 << 20));
    EXPECT_EQ(fb.width(), 1);
    EXPECT_EQ(fb.at(0, 0), 0xFF0000FFu);
  }
  Framebuffer fb;
  EXPECT_FALSE(fb.loadPpm(path + ".none"));
}

}  // namespace
}  // namespace refviewer
