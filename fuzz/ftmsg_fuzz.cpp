// File-transfer messages as a peer sends them: the first byte is the size
// of the pieces in which the bytes arrive (0: all at once), then a list of
// messages, each a u16 length and the payload, which the target frames as
// the RFB engine hands them to the reader.
#include <string>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"
#include "libs/ft/FileMetadata.h"
#include "libs/ft/MsgReader.h"
#include "libs/ft/MsgReaderCallback.h"

namespace {

// Touches what it is given, so that a bad pointer or length shows.
struct Sink : ft::MsgReaderCallback {
  void processShareCtrl(rfb::Connection*, uint32_t, uint8_t, uint32_t) override {}
  void processReqShare(rfb::Connection*, uint32_t, const char* rel, uint32_t) override {
    touch(rel);
  }
  void processShareEof(rfb::Connection*, uint32_t) override {}
  void processShareData(rfb::Connection*, uint32_t,
                        const plat::SharedPtr<ft::FileMetadata>& e) override {
    touch(e->name.c_str());
    for (const auto& b : e->attributes) {
      touch(b->name.c_str());
      for (int i = 0; i < b->data.length(); i++) sum += b->data[i];
    }
    sum += ft::permissionsFromEntry(*e);
  }
  void processReqFile(rfb::Connection*, const char* rel, const ft::FileId&, uint64_t, uint64_t,
                      uint64_t, uint8_t) override {
    touch(rel);
  }
  void processUpdateByteLimit(rfb::Connection*, const ft::FileId&, uint64_t) override {}
  void processFileData(rfb::Connection*, const ft::FileId&, const uint8_t* d, int n) override {
    for (int i = 0; i < n; i++) sum += d[i];
  }
  void processFileEof(rfb::Connection*, const ft::FileId&) override {}
  void processFileError(rfb::Connection*, const ft::FileId&, const char* m) override { touch(m); }
  void processAbortFile(rfb::Connection*, const ft::FileId&) override {}
  void processReleaseShare(rfb::Connection*, uint32_t) override {}

  void touch(const char* s) {
    while (*s) sum += uint8_t(*s++);
  }
  unsigned sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = data[0] ? data[0] : size;
  std::string bytes;
  for (size_t i = 1; i + 2 <= size;) {
    size_t len = std::min<size_t>(size_t(data[i]) << 8 | data[i + 1], size - i - 2);
    len = std::min<size_t>(len, 0x7FFF);
    bytes += char(0x80 | len >> 8);
    bytes += char(len);
    bytes.append(reinterpret_cast<const char*>(data + i + 2), len);
    i += 2 + len;
  }
  Sink sink;
  rdr::TrickleInStream raw;
  rdr::InStreamV4 framed(&raw);
  ft::MsgReader reader(nullptr, &sink);
  fuzz::refusalIsFine([&] {
    for (size_t off = 0; off < bytes.size(); off += step) {
      raw.feed(bytes.data() + off, int(std::min(step, bytes.size() - off)));
      while (framed.inMessage() || framed.startMsg(false)) {
        if (!reader.processMsg(framed)) break;
        framed.skipMsg();
        framed.endMsg();
      }
    }
  });
  return 0;
}
