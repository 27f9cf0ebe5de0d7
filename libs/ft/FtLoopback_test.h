// Two file-transfer extensions back to back in one process: each side is a
// connection whose output waits on an in-memory wire until the pump hands
// it to the other side, under a bounded room, so that the writers' flow
// rule decides what goes out and when. Free of the test framework, so that
// the benchmarks use it too.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "libs/ft/ConnectionManager.h"
#include "libs/ft/DownloadManager.h"
#include "libs/ft/Extension.h"
#include "libs/ft/FileProxy.h"
#include "libs/ft/FileStream.h"
#include "libs/ft/ShareProxy.h"
#include "libs/ft/UploadManager.h"

namespace ft::test {

// What a side has written and the other has not read yet counts against
// the room.
class WireOutStream : public rdr::MemOutStream {
 public:
  int spaceAvailable() override { return room - inFlight; }
  int bytesBuffered() override { return inFlight; }
  int room = 256 * 1024;
  int inFlight = 0;
};

// Collects each message's payload on the wire; counts them by type.
class WireWriter : public rfb::MsgWriter {
 public:
  WireWriter(rfb::Connection* conn, WireOutStream* os) : rfb::MsgWriter(conn, os), out(os) {}
  rdr::OutStream* startExtensionMsg(const char*) override {
    begin = out->length();
    return out;
  }
  rdr::OutStream* startMsg(int) override { return out; }
  void endMsg(bool) override {
    int len = out->length() - begin;
    const uint8_t* p = out->data() + begin;
    uint32_t type = len >= 4 ? (uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]) : 0;
    types[type]++;
    order.push_back(type);
    pending.push_back({begin, len});
    out->inFlight += len;
  }
  WireOutStream* out;
  int begin = 0;
  std::vector<std::pair<int, int>> pending;
  // Messages written, by type, and their types in order.
  std::map<uint32_t, int> types;
  std::vector<uint32_t> order;
};

class LoopConnection : public rfb::Connection {
 public:
  LoopConnection() { setOutStream(&out); }
  rfb::MsgWriter* getWriter() override { return &writer; }
  WireOutStream out;
  WireWriter writer{this, &out};
};

class LoopExtension : public Extension {
 public:
  const char* getName() override { return "FileTransfer"; }
  bool isAllowed(rfb::Connection*) override { return allowed; }
  bool wantCompression(rfb::Connection*) override { return compress; }
  bool allowed = true;
  bool compress = true;
};

// One upload manager per side; download managers made and released here.
class LoopConnectionManager : public ConnectionManager {
 public:
  UploadManager* getUploadManager(Extension* ext, rfb::Connection*) override {
    if (!upload) upload = std::make_unique<UploadManager>(ext);
    return upload.get();
  }
  DownloadManager* createDownloadManager(Extension* ext, rfb::Connection* conn) override {
    return new DownloadManager(ext, conn);
  }
  void releaseManagers(UploadManager*, DownloadManager* down) override {
    releases++;
    delete down;
  }
  std::unique_ptr<UploadManager> upload;
  int releases = 0;
};

struct LoopSide {
  LoopSide() {
    ext.setConnectionManager(&mgr);
    ext.peerExtensionEnabled(&conn, "FileTransfer", true);
  }
  ~LoopSide() {
    ext.removeConnection(&conn);
    ext.setConnectionManager(nullptr);
  }
  UploadManager* up() { return ext.getUploadManager(&conn); }
  DownloadManager* down() { return ext.getDownloadManager(&conn); }

  LoopConnection conn;
  LoopExtension ext;
  LoopConnectionManager mgr;
};

class FtLoopback {
 public:
  // Hands what `from` has written to `to`; false when there was nothing.
  static bool deliver(LoopSide& from, LoopSide& to) {
    WireWriter& w = from.conn.writer;
    if (w.pending.empty()) return false;
    plat::MBuf<unsigned char> bytes;
    std::vector<std::pair<int, int>> msgs;
    msgs.swap(w.pending);
    from.conn.out.takeBuffer(bytes);
    for (auto [begin, len] : msgs) {
      from.conn.out.inFlight -= len;
      // A connection that has gone reads nothing more.
      if (!to.ext.hasConnection(&to.conn)) continue;
      std::string frame;
      frame += char(0x80 | (len >> 8));
      frame += char(len & 0xff);
      frame.append(reinterpret_cast<const char*>(bytes.data()) + begin, size_t(len));
      rdr::MemInStream raw(frame.data(), int(frame.size()));
      rdr::InStreamV4 framed(&raw);
      // Every payload arrives whole, so it is handled at once.
      if (!framed.startMsg(false) || !to.ext.processMsg(framed, &to.conn))
        throw plat::Exception("Loopback message not handled whole");
    }
    return true;
  }
  // One round: both wires drained, then each side told it may write.
  bool step() {
    bool moved = deliver(a, b);
    moved |= deliver(b, a);
    a.ext.writerReady(&a.conn);
    b.ext.writerReady(&b.conn);
    return moved || !a.conn.writer.pending.empty() || !b.conn.writer.pending.empty();
  }
  // Until nothing moves; returns the rounds taken.
  int pump() {
    int rounds = 0;
    while (step()) rounds++;
    return rounds;
  }

  // Publishes the files as the uploader's new share and advertises it.
  uint32_t share(std::vector<std::unique_ptr<FileProxy>> files, uint32_t flags = 0) {
    UploadManager* up = a.up();
    uint32_t seq = up->newShare(0, flags);
    for (auto& f : files) up->addFile(std::move(f));
    up->shareComplete();
    a.ext.forEachConnectionOf(up, [&](rfb::Connection* c) { up->startAdvertising(c); });
    return seq;
  }
  // One file in memory as the new share, listed by the downloader.
  uint32_t shareOne(const char* name, std::string bytes);

  // The downloader asks for a file into `s`.
  void request(DownloadManager::Stream* s, const FileId& id, const char* name, uint64_t start = 0,
               uint64_t end = UINT64_MAX) {
    b.down()->addStream(id, s);
    b.down()->requestFile(id, name, start, end);
    b.ext.scheduleWriteMsg(&b.conn);
  }
  // The listing the downloader published, as names.
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    if (ShareProxy* p = b.ext.getCurrentShareProxy()) {
      for (const auto& e : *p) names.emplace_back(e->name.c_str());
      p->release();
    }
    return names;
  }

  // The uploader's side and the downloader's side.
  LoopSide a;
  LoopSide b;
};

struct HeldBytes {
  std::shared_ptr<const std::string> bytes;
};

// Reads bytes it keeps alive, so that it may outlive its file.
class HeldMemInStream : private HeldBytes, public rdr::MemInStream {
 public:
  HeldMemInStream(std::shared_ptr<const std::string> b, size_t at)
      : HeldBytes{std::move(b)}, rdr::MemInStream(bytes->data() + at, int(bytes->size() - at)) {}
};

// A file whose bytes are in memory.
class MemFileProxy : public FileProxy {
 public:
  MemFileProxy(const char* entryName, std::string bytes)
      : content(std::make_shared<const std::string>(std::move(bytes))) {
    name = plat::String(entryName);
    size = content->size();
  }
  std::unique_ptr<rdr::InStream> openAt(int64_t offset, rfb::Connection*, UploadManager*) override {
    opened++;
    return std::make_unique<HeldMemInStream>(content, std::min(content->size(), size_t(offset)));
  }
  std::shared_ptr<const std::string> content;
  int opened = 0;
};

inline uint32_t FtLoopback::shareOne(const char* name, std::string bytes) {
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(std::make_unique<MemFileProxy>(name, std::move(bytes)));
  uint32_t seq = share(std::move(files));
  pump();
  return seq;
}

// A sink in memory with a window the test sets; it may fail after a number
// of bytes.
class MemStream : public DownloadManager::Stream {
 public:
  uint64_t window() override { return windowAt; }
  void data(const uint8_t* bytes, uint32_t length) override {
    if (failAfter >= 0 && received.size() + length > size_t(failAfter)) {
      if (quietly) throw CancelledException("Sink gave up");
      throw plat::Exception("Sink failed on purpose");
    }
    received.append(reinterpret_cast<const char*>(bytes), length);
  }
  void end(const char* message) override {
    ends++;
    endText = message;
  }
  uint64_t windowAt = UINT64_MAX;
  long failAfter = -1;
  // Gives up with CancelledException rather than failing.
  bool quietly = false;
  std::string received;
  int ends = 0;
  std::string endText;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The partial files a stream writes in dir.
inline std::vector<std::string> partialFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (FileStream::isPartialName(e->d_name)) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

struct StreamLog : FileStream::Callback {
  void progress(FileStream*, uint64_t, uint64_t) override {}
  void writeError(FileStream*, const char* m) override { writeErrors.emplace_back(m); }
  void completed(FileStream* s) override { done.emplace_back(s->getPath()); }
  void failed(FileStream* s, const char* m) override {
    failures.push_back(std::string(s->getPath()) + ": " + m);
  }
  std::vector<std::string> writeErrors;
  std::vector<std::string> done;
  std::vector<std::string> failures;
};

}  // namespace ft::test
