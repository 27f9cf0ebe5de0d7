// A writer stand-in for encoder tests: every rectangle goes into one memory
// stream behind a 12-byte header (x, y, width, height as u16, encoding as
// s32), and the rectangles are recorded with where their data lies.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/Rect.h"
#include "kqcore/libs/rfbenc/EncoderCallback.h"

namespace rfb {

class RecordingCallback : public EncoderCallback {
 public:
  struct Record {
    Rect r;
    int encoding;
    int start;  // offset of the rectangle's data in the stream
    int end;    // -1 until endRect
  };

  rdr::OutStream* startRect(const Rect& r, int encoding, bool translate) override {
    EXPECT_TRUE(translate);
    EXPECT_TRUE(records.empty() || records.back().end >= 0) << "rectangle left open";
    out.writeU16(uint16_t(r.tl.x));
    out.writeU16(uint16_t(r.tl.y));
    out.writeU16(uint16_t(r.width()));
    out.writeU16(uint16_t(r.height()));
    out.writeS32(encoding);
    records.push_back(Record{r, encoding, out.length(), -1});
    return &out;
  }
  void endRect(bool flush) override {
    EXPECT_FALSE(flush);
    ASSERT_FALSE(records.empty());
    records.back().end = out.length();
  }

  const uint8_t* dataOf(const Record& rec) const { return out.data() + rec.start; }
  int lengthOf(const Record& rec) const { return rec.end - rec.start; }
  int scratchLength() const { return buffer_.length(); }

  rdr::MemOutStream out;
  std::vector<Record> records;
};

}  // namespace rfb
