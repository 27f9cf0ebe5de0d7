// What the message tests share: a connection whose writer collects each
// extension message's payload, an output whose room and queue the test
// sets, a recorder of the reader's calls, and a peer that feeds the reader
// V4-framed messages whole or byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "libs/ft/FileMetadata.h"
#include "libs/ft/MsgReader.h"
#include "libs/ft/MsgReaderCallback.h"
#include "libs/ft/MsgWriter.h"
#include "libs/ft/MsgWriterCallback.h"

namespace ft::test {

// The id of the transfers the tests send.
inline constexpr FileId kId{1, 2};

inline std::string u8(uint8_t v) {
  return std::string(1, char(v));
}
inline std::string u16(uint16_t v) {
  return u8(uint8_t(v >> 8)) + u8(uint8_t(v));
}
inline std::string u32(uint32_t v) {
  return u16(uint16_t(v >> 16)) + u16(uint16_t(v));
}
inline std::string u64(uint64_t v) {
  return u32(uint32_t(v >> 32)) + u32(uint32_t(v));
}
inline std::string str32(const std::string& s) {
  return u32(uint32_t(s.size())) + s;
}
inline std::string str8(const std::string& s) {
  return u8(uint8_t(s.size())) + s;
}

// Room and queue as the test says.
class RoomOutStream : public rdr::MemOutStream {
 public:
  int spaceAvailable() override { return space; }
  int bytesBuffered() override { return buffered; }
  int space = kUnlimited;
  int buffered = 0;
};

// Each extension message's payload, in order.
class PayloadWriter : public rfb::MsgWriter {
 public:
  PayloadWriter(rfb::Connection* conn, RoomOutStream* os) : rfb::MsgWriter(conn, os), out(os) {}
  rdr::OutStream* startExtensionMsg(const char* name) override {
    EXPECT_STREQ(name, "FileTransfer");
    begin = out->length();
    return out;
  }
  rdr::OutStream* startMsg(int) override { return out; }
  void endMsg(bool flush) override {
    EXPECT_TRUE(flush);
    payloads.emplace_back(reinterpret_cast<const char*>(out->data()) + begin,
                          size_t(out->length() - begin));
  }
  RoomOutStream* out;
  int begin = 0;
  std::vector<std::string> payloads;
};

class TestConnection : public rfb::Connection {
 public:
  TestConnection() { setOutStream(&out); }
  rfb::MsgWriter* getWriter() override { return hasWriter ? &writer : nullptr; }
  RoomOutStream out;
  PayloadWriter writer{this, &out};
  bool hasWriter = true;
};

class TestExtension : public MsgWriterCallback {
 public:
  const char* getName() override { return "FileTransfer"; }
  bool isAllowed(rfb::Connection*) override { return allowed; }
  bool allowed = true;
};

// The reader's calls as text; data calls for one id in a row merge into
// one, so that the same data in any pieces reads the same.
class Recorder : public MsgReaderCallback {
 public:
  void processShareCtrl(rfb::Connection*, uint32_t s, uint8_t code, uint32_t flags) override {
    add(plat::String::format("ShareCtrl %u %u 0x%x", s, code, flags));
  }
  void processReqShare(rfb::Connection*, uint32_t s, const char* rel, uint32_t depth) override {
    add(plat::String::format("ReqShare %u '%s' %u", s, rel, depth));
  }
  void processShareEof(rfb::Connection*, uint32_t s) override {
    add(plat::String::format("ShareEof %u", s));
  }
  void processShareData(rfb::Connection*, uint32_t s,
                        const plat::SharedPtr<FileMetadata>& e) override {
    plat::String text =
        plat::String::format("Entry %u '%s' size=%llu flags=%u times=%lld,%lld,%lld", s,
                             e->name.c_str(), (unsigned long long)e->size, e->flags,
                             (long long)e->created, (long long)e->accessed, (long long)e->modified);
    std::string all(text.c_str());
    for (const auto& b : e->attributes)
      all += " [" + std::string(b->name.c_str()) + ":" +
             std::string(reinterpret_cast<const char*>(b->data.data()), size_t(b->data.length())) +
             "]";
    calls.push_back(all);
    dataOpen = false;
  }
  void processReqFile(rfb::Connection*, const char* rel, const FileId& id, uint64_t window,
                      uint64_t start, uint64_t end, uint8_t flags) override {
    add(plat::String::format("ReqFile '%s' (%u,%u) %llu %llu %llu %u", rel, id.share, id.file,
                             (unsigned long long)window, (unsigned long long)start,
                             (unsigned long long)end, flags));
  }
  void processUpdateByteLimit(rfb::Connection*, const FileId& id, uint64_t limit) override {
    add(plat::String::format("Limit (%u,%u) %llu", id.share, id.file, (unsigned long long)limit));
  }
  void processFileData(rfb::Connection*, const FileId& id, const uint8_t* d, int n) override {
    dataCalls++;
    std::string bytes(reinterpret_cast<const char*>(d), size_t(n));
    if (dataOpen && dataId == id) {
      calls.back() += bytes;
      return;
    }
    calls.push_back(std::string(plat::String::format("Data (%u,%u) ", id.share, id.file).c_str()) +
                    bytes);
    dataOpen = true;
    dataId = id;
  }
  void processFileEof(rfb::Connection*, const FileId& id) override {
    add(plat::String::format("Eof (%u,%u)", id.share, id.file));
  }
  void processFileError(rfb::Connection*, const FileId& id, const char* m) override {
    add(plat::String::format("Error (%u,%u) %s", id.share, id.file, m));
  }
  void processAbortFile(rfb::Connection*, const FileId& id) override {
    add(plat::String::format("Abort (%u,%u)", id.share, id.file));
  }
  void processReleaseShare(rfb::Connection*, uint32_t s) override {
    add(plat::String::format("Release %u", s));
  }

  std::vector<std::string> calls;
  int dataCalls = 0;

 private:
  void add(const plat::String& text) {
    calls.emplace_back(text.c_str());
    dataOpen = false;
  }
  bool dataOpen = false;
  FileId dataId;
};

// The reader's side of a connection: payloads arrive as V4-framed
// messages, as the RFB engine hands them on.
class Peer {
 public:
  explicit Peer(rfb::Connection* conn = nullptr) : reader(conn, &recorder) {}

  static std::string frame(const std::string& payload) {
    return u16(uint16_t(0x8000 | payload.size())) + payload;
  }
  // Feeds the payloads whole, or one byte at a time with a pass after each.
  void send(const std::vector<std::string>& payloads, bool byteByByte) {
    std::string bytes;
    for (const auto& p : payloads) bytes += frame(p);
    if (!byteByByte) {
      raw.feed(bytes.data(), int(bytes.size()));
      pump();
      return;
    }
    for (char c : bytes) {
      raw.feed(&c, 1);
      pump();
    }
  }
  void send(const std::string& payload, bool byteByByte = false) {
    send(std::vector<std::string>{payload}, byteByByte);
  }
  // Runs the reader over every message that has arrived.
  void pump() {
    for (;;) {
      if (!framed.inMessage() && !framed.startMsg(false)) return;
      if (!reader.processMsg(framed)) return;
      framed.skipMsg();
      framed.endMsg();
      handled++;
    }
  }

  Recorder recorder;
  rdr::TrickleInStream raw;
  rdr::InStreamV4 framed{&raw};
  MsgReader reader;
  int handled = 0;
};

// An entry with one attribute block.
inline plat::SharedPtr<FileMetadata> entry(const char* name, uint64_t size, uint32_t flags) {
  plat::SharedPtr<FileMetadata> e(new FileMetadata);
  e->name = plat::String(name);
  e->size = size;
  e->flags = flags;
  e->created = 1;
  e->accessed = 2;
  e->modified = 3;
  plat::SharedPtr<AttributeBlock> b(new AttributeBlock);
  b->name = plat::String("UNIX");
  b->data = plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>("\x81\xa4"), 2);
  e->attributes.push_back(b);
  return e;
}

// The wire form of entry().
inline std::string entryBytes(const std::string& name, uint64_t size, uint32_t flags) {
  return str32(name) + u64(size) + u64(1) + u64(2) + u64(3) + u32(flags) + u32(1) + str8("UNIX") +
         u32(2) + "\x81\xa4";
}

}  // namespace ft::test
