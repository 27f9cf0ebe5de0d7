/*
 * Turns each file-transfer request, reply or piece of data into one extension message on the
 * connection. The writes share one path: fetch the connection's writer, ask writeSpace for room,
 * start the message with its type, write the fields and end it with a flush. The checks come
 * before the start, so a refused write leaves nothing half written. File data is the one kind with
 * memory: its compressed messages continue a single deflate stream, so they must be read in the
 * order written until reset begins a new one.
 */
#include "libs/ft/MsgWriter.h"

#include <algorithm>
#include <vector>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "libs/ft/FileMetadata.h"
#include "libs/ft/MsgTypes.h"
#include "libs/ft/MsgWriterCallback.h"
#include "libs/ft/Wire.h"

namespace ft {

namespace {

plat::LogSrc writerLog("FTMsgWriter");

// Type, id and length before the data.
constexpr int kFileDataHeader = 14;
// The largest allowance a u16 length can use.
constexpr int kMaxFileDataAllowance = 65535 + kFileDataHeader;
// Type, share and count before a listing's entries.
constexpr int kShareDataHeader = 12;

// Runs compressParam during static initialization. Its function-local static would otherwise not
// be built until the first call.
[[maybe_unused]] const bool paramsRegistered = (MsgWriter::compressParam(), true);

}  // namespace

plat::BoolParameter& MsgWriter::compressParam() {
  static plat::BoolParameter p("FtCompress", "Compress file transfer for uncompressed file types.",
                               true, true);
  return p;
}

// Both pointers are borrowed: the destructor ends only the deflate stream, so they must stay valid
// for as long as messages are written.
MsgWriter::MsgWriter(rfb::Connection* conn, MsgWriterCallback* callback)
    : conn(conn), callback(callback) {
  startDeflate();
}

MsgWriter::~MsgWriter() {
  endDeflate();
}

// Overwrites zs, so a running stream has to go through endDeflate first or its memory is lost. The
// zeroed struct makes zlib use its default allocator.
void MsgWriter::startDeflate() {
  zs = z_stream{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK)
    throw plat::Exception("MsgWriter: deflateInit failed");
}

void MsgWriter::endDeflate() {
  // The totals cover the compressed messages since the last start and are read before the stream
  // is torn down.
  writerLog.debug("uncompressed: %li, compressed: %li", long(zs.total_in), long(zs.total_out));
  deflateEnd(&zs);
}

// Later compressed messages begin with a new zlib header, so the reader has to reset between the
// same two messages.
void MsgWriter::reset() {
  endDeflate();
  startDeflate();
}

rfb::MsgWriter* MsgWriter::writerFor(const char* op) {
  rfb::MsgWriter* w = conn->getWriter();
  if (!w) writerLog.info("%s: no writer for connection", op);
  return w;
}

// Needs a non-null `w`; the caller must close the message with endMsg.
rdr::OutStream* MsgWriter::start(rfb::MsgWriter* w, uint32_t type) {
  rdr::OutStream* os = w->startExtensionMsg(callback->getName());
  os->writeU32(type);
  return os;
}

// Callers check writerFor first, since a missing writer trips the assertion here. With 10000 bytes
// of space, 5000 queued bytes still give an allowance of 10000, but 5001 give 0. A `need` above
// kMaxAllowance gets 0 however much space there is.
int MsgWriter::writeSpace(int need) {
  PLAT_ASSERT(conn && conn->getWriter());
  int space = conn->getWriter()->maxExtensionPayload(callback->getName());
  rdr::OutStream* out = conn->getOutStream();
  int buffered = out ? out->bytesBuffered() : 0;
  // Half the room for what is still queued keeps file data from crowding
  // out the rest of the connection's traffic.
  if (buffered > space / 2) return 0;
  int allowance = std::min(space, kMaxAllowance);
  return allowance < need ? 0 : allowance;
}

int MsgWriter::writeShareCtrl(uint32_t share, bool withdraw, uint32_t flags) {
  rfb::MsgWriter* w = writerFor("writeShareCtrl");
  if (!w) return 0;
  if (!callback->isAllowed(conn)) {
    writerLog.error("File transfer not allowed over this connection");
    // Not 0, which would tell the caller to try again later.
    return 1;
  }
  if (!writeSpace(13)) return 0;
  rdr::OutStream* os = start(w, kShareCtrl);
  os->writeU32(share);
  os->writeU8(withdraw ? 1 : 0);
  os->writeU32(flags);
  w->endMsg(true);
  writerLog.info("%s share %u, flags 0x%x", withdraw ? "Withdrew" : "Advertised", share, flags);
  return 13;
}

// Entries are marshalled into a scratch buffer first, because their count precedes them on the
// wire. With 100-byte entries and an allowance of 16384, 163 fit (16312 with the header); the
// 164th is marshalled too but not sent, and stays current.
int MsgWriter::writeShareData(uint32_t share, ShareEnum& entries) {
  rfb::MsgWriter* w = writerFor("writeShareData");
  if (!w) return 0;
  FileMetadata* e = entries.current();
  if (!e) return 0;
  rdr::MemOutStream scratch;
  e->writeTo(scratch);
  // Measuring the first entry up front ensures that a started message holds at least one. A count
  // of 0 would read as the end of the share.
  int allowance = writeSpace(scratch.length() + kShareDataHeader);
  if (!allowance) return 0;
  // An entry that does not fit stays current for the next message.
  int count = 0;
  int kept = 0;
  while (e) {
    // The first entry is already in the scratch buffer from the measuring above.
    if (count) e->writeTo(scratch);
    if (scratch.length() + kShareDataHeader > allowance) break;
    // Marks the end of the last entry that fits; bytes beyond it are left out of the message.
    kept = scratch.length();
    count++;
    entries.advance();
    e = entries.current();
  }
  rdr::OutStream* os = start(w, kShareData);
  os->writeU32(share);
  os->writeU32(uint32_t(count));
  os->writeBytes(scratch.data(), kept);
  w->endMsg(true);
  writerLog.info("Sent %i filename(s), marshalled=%i", count, kept);
  return count;
}

int MsgWriter::writeShareDataEOF(uint32_t share) {
  rfb::MsgWriter* w = writerFor("writeShareDataEOF");
  if (!w || !writeSpace(12)) return 0;
  rdr::OutStream* os = start(w, kShareData);
  os->writeU32(share);
  os->writeU32(0);
  w->endMsg(true);
  writerLog.info("Sent EOF share %u", share);
  return 12;
}

int MsgWriter::writeReqShare(uint32_t share, const char* relName, uint32_t depth) {
  rfb::MsgWriter* w = writerFor("writeReqShare");
  if (!w || !writeSpace(8)) return 0;
  rdr::OutStream* os = start(w, kReqShare);
  os->writeU32(share);
  os->writeString32(relName ? relName : "");
  os->writeU32(depth);
  w->endMsg(true);
  writerLog.info("Requesting '%s' of share %u to depth %u", relName ? relName : "", share, depth);
  return 8;
}

int MsgWriter::writeReqFile(const char* relName, const FileId& id, uint64_t window, uint64_t start,
                            uint64_t end, uint8_t flags) {
  rfb::MsgWriter* w = writerFor("writeReqFile");
  if (!w) return 0;
  if (!relName) relName = "";
  int need = plat::strLen(relName) + 24;
  if (!writeSpace(need)) return 0;
  // Bit 0 goes out only while FtCompress is on. With it off, flags 3 become 2.
  if (!compressParam()) flags &= uint8_t(~1u);
  // The parameter `start` hides the method of that name, hence `this->`.
  rdr::OutStream* os = this->start(w, kReqFile);
  os->writeString32(relName);
  writeFileId(*os, id);
  writeU64(*os, window);
  writeU64(*os, start);
  writeU64(*os, end);
  os->writeU8(flags);
  w->endMsg(true);
  return need;
}

int MsgWriter::writeUpdateByteLimit(const FileId& id, uint64_t limit) {
  rfb::MsgWriter* w = writerFor("writeUpdateByteLimit");
  if (!w || !writeSpace(20)) return 0;
  rdr::OutStream* os = start(w, kUpdateByteLimit);
  writeFileId(*os, id);
  writeU64(*os, limit);
  w->endMsg(true);
  return 20;
}

int MsgWriter::writeFileData(const FileId& id, rdr::InStream& source, uint16_t maxLen,
                             bool compress) {
  rfb::MsgWriter* w = writerFor("writeFileData");
  if (!w) return 0;
  // Either 0 or at least kFileDataNeed, so a message that goes ahead has room for 100 bytes or
  // more after its header.
  int allowance = std::min(writeSpace(kFileDataNeed), kMaxFileDataAllowance);
  // A zero length would read as the end of the file.
  if (!allowance || maxLen == 0) return 0;
  int room = allowance - kFileDataHeader;
  // An empty source writes nothing, even at its end; the end is announced separately by
  // writeFileEOF.
  if (source.nUnread() == 0 && (source.atEnd() || !source.check(false, 1))) return 0;
  int taken = std::min({source.nUnread(), int(maxLen), room});
  const uint8_t* data = source.getPtr();
  int consumed = taken;
  rdr::OutStream* os;
  if (compress && compressParam()) {
    // Input deflate can always fit in `room`: stored blocks cost 5 bytes per
    // 16 KiB, and the sync flush and block ends a few more.
    int blocks = (room + 16383) / 16384;
    // With an allowance of 16384, room is 16370 and blocks is 1, so at most 16359 bytes go in; at
    // the smallest allowance, 114, at most 89.
    int input = std::min(taken, allowance - 5 * blocks - 20);
    deflated.resize(size_t(room));
    zs.next_in = const_cast<uint8_t*>(data);
    zs.avail_in = uInt(input);
    zs.next_out = deflated.data();
    zs.avail_out = uInt(room);
    // The sync flush pushes out what deflate holds back, so the peer can decode this message
    // without waiting for the next, while the history stays for later ones. From here the output
    // has to be sent, as the peer's inflater needs every piece.
    int r = deflate(&zs, Z_SYNC_FLUSH);
    // Thrown before the message is started, so none is left open.
    if (r != Z_OK) throw plat::ExceptionFmt("ft::MsgWriter: deflate failed: %i", r);
    consumed = input - int(zs.avail_in);
    int outLen = room - int(zs.avail_out);
    // The input belongs to the source, so the stream must not keep pointing at it after this call.
    zs.next_in = nullptr;
    zs.avail_in = 0;
    os = start(w, kFileDataCompressed);
    writeFileId(*os, id);
    os->writeU16(uint16_t(outLen));
    os->writeBytes(deflated.data(), outLen);
  } else {
    os = start(w, kFileData);
    writeFileId(*os, id);
    os->writeU16(uint16_t(taken));
    os->writeBytes(data, taken);
  }
  // Comes after the data is written, because `data` points into the source. Only what was consumed
  // is skipped; the rest waits for the next call.
  source.skip(consumed);
  source.setCheckpoint();
  w->endMsg(true);
  return consumed;
}

bool MsgWriter::writeFileEOF(const FileId& id) {
  rfb::MsgWriter* w = writerFor("writeFileEOF");
  if (!w || !writeSpace(14)) return false;
  rdr::OutStream* os = start(w, kFileData);
  writeFileId(*os, id);
  // The end is a plain kFileData message of length zero, even when the data before it went
  // compressed.
  os->writeU16(0);
  w->endMsg(true);
  return true;
}

bool MsgWriter::writeFileError(const FileId& id, const char* message) {
  rfb::MsgWriter* w = writerFor("writeFileError");
  if (!w) return false;
  if (!message) message = "";
  // The 16 bytes are type, the two halves of the id and the string's length.
  if (!writeSpace(plat::strLen(message) + 16)) return false;
  rdr::OutStream* os = start(w, kFileError);
  writeFileId(*os, id);
  os->writeString32(message);
  w->endMsg(true);
  writerLog.info("Source aborting (%u,%u): %s", id.share, id.file, message);
  return true;
}

bool MsgWriter::writeAbortFile(const FileId& id) {
  rfb::MsgWriter* w = writerFor("writeAbortFile");
  if (!w || !writeSpace(12)) return false;
  rdr::OutStream* os = start(w, kAbortFile);
  writeFileId(*os, id);
  w->endMsg(true);
  writerLog.info("Sink aborting (%u,%u)", id.share, id.file);
  return true;
}

int MsgWriter::writeReleaseShare(uint32_t share) {
  rfb::MsgWriter* w = writerFor("writeReleaseShare");
  if (!w || !writeSpace(8)) return 0;
  rdr::OutStream* os = start(w, kReleaseShare);
  os->writeU32(share);
  w->endMsg(true);
  writerLog.debug("Local releasing %u", share);
  return 8;
}

// Uses a stream of its own, so a probe never disturbs a writer's. Output space equals the input
// size: data that does not shrink fills it and fails the comparison, which is why deflate's result
// can be ignored.
bool isCompressible(const uint8_t* data, int size) {
  if (size <= 0) return false;
  z_stream s{};
  if (deflateInit(&s, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  std::vector<uint8_t> out(static_cast<size_t>(size));
  s.next_in = const_cast<uint8_t*>(data);
  s.avail_in = uInt(size);
  s.next_out = out.data();
  s.avail_out = uInt(size);
  deflate(&s, Z_SYNC_FLUSH);
  // For 1000 bytes the bound is 900: 899 bytes of output count as smaller, 900 do not.
  bool smaller = s.total_out < s.total_in * 9 / 10;
  deflateEnd(&s);
  return smaller;
}

}  // namespace ft
