/*
 * Checks that the numbers newShare(0, ...) hands out run past UINT32_MAX to 1 and never give 0,
 * with a subclass that can place the protected counter close to the wrap.
 */
#include "libs/ft/UploadManager.h"

#include <gtest/gtest.h>

#include "libs/ft/FtLoopback_test.h"

namespace ft::test {
namespace {

class SeqUploadManager : public UploadManager {
 public:
  using UploadManager::UploadManager;
  void setNext(uint32_t seq) { nextSeq = seq; }
};

TEST(FtUploadManager, SequenceNumbersWrapSkippingZero) {
  LoopExtension ext;
  SeqUploadManager up(&ext);
  // The starting number itself is not fixed here, only that it is not 0, the value that asks
  // newShare for the next number.
  EXPECT_NE(up.peekNextSeq(), 0u);
  // Starting one below the maximum puts the wrap between the second and third calls, so both sides
  // of it are seen.
  up.setNext(UINT32_MAX - 1);
  EXPECT_EQ(up.newShare(0, 0), UINT32_MAX - 1);
  EXPECT_EQ(up.newShare(0, 0), UINT32_MAX);
  EXPECT_EQ(up.newShare(0, 0), 1u);
  EXPECT_EQ(up.newShare(0, 0), 2u);
}

}  // namespace
}  // namespace ft::test
