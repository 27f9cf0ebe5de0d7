#include "tools/refviewer/FtWire.h"

#include <strings.h>

#include "tools/refviewer/PayloadReader.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

constexpr uint32_t kMaxReason = 65536;

class Out {
 public:
  Out& u8(unsigned v) {
    s.push_back(char(v & 0xff));
    return *this;
  }
  Out& u16(unsigned v) { return be(v, 2); }
  Out& u32(uint32_t v) { return be(v, 4); }
  Out& u64(uint64_t v) { return be(v, 8); }
  Out& bytes(const void* p, size_t n) {
    s.append(static_cast<const char*>(p), n);
    return *this;
  }
  Out& string32(const std::string& t) { return u32(uint32_t(t.size())).bytes(t.data(), t.size()); }
  Out& id(FtFileId i) { return u32(i.share).u32(i.file); }
  std::string s;

 private:
  Out& be(uint64_t v, int n) {
    for (int shift = (n - 1) * 8; shift >= 0; shift -= 8) s.push_back(char((v >> shift) & 0xff));
    return *this;
  }
};

Out start(uint32_t type) {
  Out o;
  o.u32(type);
  return o;
}

FtFileId readId(PayloadReader& r) {
  FtFileId id;
  id.share = r.u32();
  id.file = r.u32();
  return id;
}

FtEntry readEntry(PayloadReader& r) {
  FtEntry e;
  e.name = r.string32(ftmsg::kMaxString);
  e.size = r.u64();
  e.created = r.u64();
  e.accessed = r.u64();
  e.modified = r.u64();
  e.flags = r.u32();
  // Each block takes at least five bytes, so the payload bounds the count.
  uint32_t n = r.u32();
  for (uint32_t i = 0; i < n; i++) {
    FtAttribute a;
    a.name = r.string8();
    a.data = r.bytes(r.u32());
    e.attributes.push_back(std::move(a));
  }
  return e;
}

}  // namespace

unsigned FtEntry::mode() const {
  for (const FtAttribute& a : attributes)
    if (a.data.size() == 2 && strcasecmp(a.name.c_str(), "UNIX") == 0)
      return unsigned(uint8_t(a.data[0])) << 8 | uint8_t(a.data[1]);
  return isDirectory() ? 0755 : 0644;
}

FtMsg FtMsg::parse(const std::string& payload) {
  PayloadReader r(payload, "FileTransfer");
  FtMsg m;
  m.type = r.u32();
  switch (m.type) {
    case ftmsg::kShareCtrl:
      m.share = r.u32();
      m.code = r.u8();
      if (!r.atEnd()) m.shareFlags = r.u32();
      break;
    case ftmsg::kReqShare:
      m.share = r.u32();
      if (!r.atEnd()) m.relName = r.string32(ftmsg::kMaxString);
      if (!r.atEnd()) m.depth = r.u32();
      break;
    case ftmsg::kShareData: {
      m.share = r.u32();
      uint32_t n = r.u32();
      for (uint32_t i = 0; i < n; i++) m.entries.push_back(readEntry(r));
      break;
    }
    case ftmsg::kReqFile:
      m.relName = r.string32(ftmsg::kMaxString);
      m.id = readId(r);
      m.window = r.u64();
      if (!r.atEnd()) m.start = r.u64();
      if (!r.atEnd()) m.end = r.u64();
      if (!r.atEnd()) m.fileFlags = r.u8();
      break;
    case ftmsg::kUpdateByteLimit:
      m.id = readId(r);
      m.window = r.u64();
      break;
    case ftmsg::kFileData:
    case ftmsg::kFileDataCompressed: {
      m.id = readId(r);
      uint16_t len = r.u16();
      if (len == 0 && m.type == ftmsg::kFileDataCompressed)
        throw ViewerError(ViewerError::Kind::Protocol, "FileDataCompressed of no bytes");
      m.data = r.bytes(len);
      break;
    }
    case ftmsg::kFileError:
      m.id = readId(r);
      // Only printed: a reason that quotes a long name is still taken.
      m.message = r.string32(kMaxReason);
      break;
    case ftmsg::kAbortFile:
      m.id = readId(r);
      break;
    case ftmsg::kReleaseShare:
      m.share = r.u32();
      break;
    default:
      protocolError("unknown FileTransfer message type %u", m.type);
  }
  if (!r.atEnd()) protocolError("data left after FileTransfer message type %u", m.type);
  return m;
}

namespace ftwire {

std::string shareCtrl(uint32_t share, bool withdraw, uint32_t flags) {
  return start(ftmsg::kShareCtrl)
      .u32(share)
      .u8(withdraw ? ftmsg::kWithdraw : ftmsg::kAdvertise)
      .u32(flags)
      .s;
}

std::string reqShare(uint32_t share, const std::string& relName, uint32_t depth) {
  return start(ftmsg::kReqShare).u32(share).string32(relName).u32(depth).s;
}

std::string entry(const FtEntry& e) {
  Out o;
  o.string32(e.name).u64(e.size).u64(e.created).u64(e.accessed).u64(e.modified).u32(e.flags);
  o.u32(uint32_t(e.attributes.size()));
  for (const FtAttribute& a : e.attributes) {
    std::string name = a.name.substr(0, 255);
    o.u8(unsigned(name.size())).bytes(name.data(), name.size());
    o.string32(a.data);
  }
  return o.s;
}

std::string shareData(uint32_t share, const std::vector<FtEntry>& entries) {
  Out o = start(ftmsg::kShareData);
  o.u32(share).u32(uint32_t(entries.size()));
  for (const FtEntry& e : entries) o.s += entry(e);
  return o.s;
}

std::string reqFile(const std::string& relName, FtFileId id, uint64_t window, uint64_t start_,
                    uint64_t end, uint8_t flags) {
  return start(ftmsg::kReqFile)
      .string32(relName)
      .id(id)
      .u64(window)
      .u64(start_)
      .u64(end)
      .u8(flags)
      .s;
}

std::string updateByteLimit(FtFileId id, uint64_t limit) {
  return start(ftmsg::kUpdateByteLimit).id(id).u64(limit).s;
}

std::string fileData(FtFileId id, const void* data, uint16_t len) {
  return start(ftmsg::kFileData).id(id).u16(len).bytes(data, len).s;
}

std::string fileDataCompressed(FtFileId id, const std::string& deflated) {
  return start(ftmsg::kFileDataCompressed)
      .id(id)
      .u16(unsigned(deflated.size()))
      .bytes(deflated.data(), deflated.size())
      .s;
}

std::string fileError(FtFileId id, const std::string& message) {
  return start(ftmsg::kFileError).id(id).string32(message.substr(0, ftmsg::kMaxString)).s;
}

std::string abortFile(FtFileId id) {
  return start(ftmsg::kAbortFile).id(id).s;
}

std::string releaseShare(uint32_t share) {
  return start(ftmsg::kReleaseShare).u32(share).s;
}

}  // namespace ftwire

FtDeflater::FtDeflater() {
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
    throw ViewerError(ViewerError::Kind::Unsupported, "deflateInit failed");
}

FtDeflater::~FtDeflater() {
  deflateEnd(&z);
}

std::string FtDeflater::deflate(const void* data, size_t len) {
  std::string out;
  z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  z.avail_in = uInt(len);
  unsigned char buf[4096];
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    int rc = ::deflate(&z, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw ViewerError(ViewerError::Kind::Protocol, "deflate failed: " + std::to_string(rc));
    out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
  } while (z.avail_out == 0 || z.avail_in > 0);
  return out;
}

bool FtDeflater::shrinks(const void* data, size_t len) {
  if (len == 0) return false;
  z_stream s{};
  if (deflateInit(&s, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  std::string out(len, '\0');
  s.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  s.avail_in = uInt(len);
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = uInt(len);
  ::deflate(&s, Z_SYNC_FLUSH);
  bool smaller = s.total_out < s.total_in * 9 / 10;
  deflateEnd(&s);
  return smaller;
}

FtInflater::FtInflater() {
  if (inflateInit(&z) != Z_OK)
    throw ViewerError(ViewerError::Kind::Unsupported, "inflateInit failed");
}

FtInflater::~FtInflater() {
  inflateEnd(&z);
}

void FtInflater::inflate(const std::string& compressed,
                         const std::function<void(const char*, size_t)>& sink) {
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = uInt(compressed.size());
  char buf[kChunk];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = ::inflate(&z, Z_SYNC_FLUSH);
    size_t n = sizeof buf - z.avail_out;
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END)
      protocolError("FileDataCompressed does not inflate (%d)", rc);
    if (n > 0) sink(buf, n);
    // The stream never ends on a connection: data past an end would be lost.
    if (rc == Z_STREAM_END && z.avail_in > 0)
      protocolError("FileDataCompressed after the end of its zlib stream");
    // No progress is possible once input is used up and the output not full.
    if (rc == Z_BUF_ERROR || rc == Z_STREAM_END || (z.avail_in == 0 && z.avail_out > 0)) break;
  }
}

}  // namespace refviewer
