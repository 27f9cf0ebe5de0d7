/*
 * Parses messages as a state machine that can stop wherever the bytes run out. readType chooses a
 * state function from the message type, that function reads the body and calls the callback, and
 * finish leads back to readType. A state function may run several times for one message, so
 * whatever it read before a checkpoint lives in members such as headerRead, filesRead and
 * dataLenPending. Compressed data takes one more step: it is gathered whole, then inflated through
 * a zlib stream that lasts from message to message.
 */
#include "libs/ft/MsgReader.h"

#include <algorithm>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/ft/FileMetadata.h"
#include "libs/ft/MsgReaderCallback.h"
#include "libs/ft/MsgTypes.h"
#include "libs/ft/Wire.h"

namespace ft {

namespace {
plat::LogSrc readerLog("FTMsgReader");
constexpr int kInflateChunk = 4096;
}  // namespace

MsgReader::MsgReader(rfb::Connection* conn, MsgReaderCallback* callback)
    : conn(conn), callback(callback) {
  machine.stateFn = &MsgReader::readType;
  startInflate();
}

MsgReader::~MsgReader() {
  endInflate();
}

void MsgReader::startInflate() {
  // Zeroed allocator fields make zlib use its own allocator.
  zs = z_stream{};
  if (inflateInit(&zs) != Z_OK) throw plat::Exception("MsgReader: inflateInit failed");
}

void MsgReader::endInflate() {
  readerLog.debug("uncompressed: %li, compressed: %li", long(zs.total_out), long(zs.total_in));
  inflateEnd(&zs);
}

// Drops the inflate history only; the place reached within a message stays as it is.
void MsgReader::reset() {
  endInflate();
  startInflate();
}

bool MsgReader::processMsg(rdr::InStream& s) {
  is = &s;
  for (;;) {
    if (!machine.step(this, is)) return false;
    // Being back at readType after a step means that finish ran, so the message is complete.
    if (machine.stateFn == &MsgReader::readType) return true;
  }
}

bool MsgReader::finish() {
  headerRead = false;
  machine.stateFn = &MsgReader::readType;
  return true;
}

bool MsgReader::readType() {
  // Taken before the type is read, so that the length limit in readShareData counts those four
  // bytes too.
  msgStart = is->pos();
  uint32_t type = is->readU32();
  is->setCheckpoint();
  headerRead = false;
  switch (type) {
    case kShareCtrl:
      machine.stateFn = &MsgReader::readShareCtrl;
      break;
    case kReqShare:
      machine.stateFn = &MsgReader::readReqShare;
      break;
    case kShareData:
      machine.stateFn = &MsgReader::readShareData;
      break;
    case kReqFile:
      machine.stateFn = &MsgReader::readReqFile;
      break;
    case kUpdateByteLimit:
      machine.stateFn = &MsgReader::readUpdateByteLimit;
      break;
    case kFileData:
      machine.stateFn = &MsgReader::readFileData;
      break;
    case kFileError:
      machine.stateFn = &MsgReader::readFileError;
      break;
    case kAbortFile:
      machine.stateFn = &MsgReader::readAbortFile;
      break;
    case kReleaseShare:
      machine.stateFn = &MsgReader::readReleaseShare;
      break;
    case kFileDataCompressed:
      machine.stateFn = &MsgReader::readFileDataCompressed;
      break;
    default:
      throw plat::ExceptionFmt("Unexpected PDU type: %u", type);
  }
  return true;
}

bool MsgReader::readShareCtrl() {
  uint32_t s = is->readU32();
  uint8_t code = is->readU8();
  uint32_t flags = is->atEnd() ? 0 : is->readU32();
  callback->processShareCtrl(conn, s, code, flags);
  return finish();
}

bool MsgReader::readReqShare() {
  uint32_t s = is->readU32();
  plat::String relName("");
  uint32_t depth = 0;
  // Stays true unless both optional fields came; a name sent without a depth is still used.
  bool defaults = true;
  if (!is->atEnd()) {
    relName = is->readString(kMaxWireString, true);
    if (!is->atEnd()) {
      depth = is->readU32();
      defaults = false;
    }
  }
  if (defaults) readerLog.info("Using defaults for relName/depth\n");
  callback->processReqShare(conn, s, relName.c_str(), depth);
  return finish();
}

bool MsgReader::readShareData() {
  if (!headerRead) {
    share = is->readU32();
    numFiles = is->readU32();
    filesRead = 0;
    headerRead = true;
    is->setCheckpoint();
    // A count of zero is how the peer marks the end of the listing.
    if (numFiles == 0) {
      callback->processShareEof(conn, share);
      return finish();
    }
  }
  try {
    while (filesRead < numFiles) {
      plat::SharedPtr<FileMetadata> entry(new FileMetadata);
      // The unsigned difference stays right when the position wraps: from 2147483640 to
      // -2147483640 it gives 16, which is taken off the entry's allowance.
      entry->readFrom(*is, kMaxMsgLength - int(unsigned(is->pos()) - unsigned(msgStart)));
      entry->validateName();
      callback->processShareData(conn, share, entry);
      // The checkpoint and the count move only after a whole entry was handed over, so an entry
      // cut short is read again from its start and none is delivered twice.
      is->setCheckpoint();
      filesRead++;
    }
  } catch (rdr::BlockException&) {
    // Running out of bytes is normal here and must not reach the handler below, which logs an
    // error.
    throw;
  } catch (rdr::EndOfMsg&) {
    // The message held fewer entries than announced; those already delivered stand, and the
    // message counts as handled.
    readerLog.error("Bad numFiles: %u received, %u expected", filesRead, numFiles);
  } catch (plat::Exception& e) {
    readerLog.error("Unexpected error reading file list: %s", e.str());
    throw;
  }
  return finish();
}

bool MsgReader::readReqFile() {
  plat::String relName = is->readString(kMaxWireString, true);
  FileId fid = readFileId(*is);
  uint64_t window = readU64(*is);
  uint64_t start = 0;
  uint64_t end = ~uint64_t(0);
  uint8_t flags = 0;
  bool defaults = true;
  if (!is->atEnd()) {
    start = readU64(*is);
    if (!is->atEnd()) {
      end = readU64(*is);
      if (!is->atEnd()) {
        flags = is->readU8();
        defaults = false;
      }
    }
  }
  if (defaults) readerLog.info("Using defaults for start/end/flags\n");
  readerLog.debug("Beginning upload");
  callback->processReqFile(conn, relName.c_str(), fid, window, start, end, flags);
  return finish();
}

bool MsgReader::readUpdateByteLimit() {
  FileId fid = readFileId(*is);
  uint64_t limit = readU64(*is);
  callback->processUpdateByteLimit(conn, fid, limit);
  return finish();
}

template <typename Fn>
bool MsgReader::takeData(Fn&& fn) {
  while (dataLenPending > 0) {
    // dataLenPending keeps what is still due, so the next call goes on from there.
    if (is->nUnread() == 0 && !is->check(false, 1)) return false;
    int n = std::min(dataLenPending, is->nUnread());
    fn(is->getPtr(), n);
    is->skip(n);
    is->setCheckpoint();
    dataLenPending -= n;
  }
  return true;
}

bool MsgReader::readDataHeader() {
  // On a resumed message the header is already consumed; reading it again would take data bytes
  // for an id.
  if (headerRead) return false;
  id = readFileId(*is);
  dataLenPending = is->readU16();
  headerRead = true;
  is->setCheckpoint();
  return true;
}

bool MsgReader::readFileData() {
  if (readDataHeader()) {
    if (dataLenPending == 0) {
      callback->processFileEof(conn, id);
      return finish();
    }
  }
  // Pieces are passed on as they arrive: 1000 bytes coming as 600 and 400 make two calls.
  if (!takeData([&](const uint8_t* p, int n) { callback->processFileData(conn, id, p, n); }))
    return false;
  return finish();
}

bool MsgReader::readFileError() {
  FileId fid = readFileId(*is);
  plat::String message = is->readString(kMaxWireString, true);
  callback->processFileError(conn, fid, message.c_str());
  return finish();
}

bool MsgReader::readAbortFile() {
  FileId fid = readFileId(*is);
  callback->processAbortFile(conn, fid);
  return finish();
}

bool MsgReader::readReleaseShare() {
  uint32_t s = is->readU32();
  callback->processReleaseShare(conn, s);
  return finish();
}

bool MsgReader::readFileDataCompressed() {
  if (readDataHeader()) {
    // Cleared only along with a new header, so the pieces of a resumed message add up.
    compressed.clear();
    PLAT_ASSERT_THROW(dataLenPending != 0);
  }
  if (!takeData([&](const uint8_t* p, int n) { compressed.insert(compressed.end(), p, p + n); }))
    return false;
  inflatePending();
  return finish();
}

// The messages of one writer form one zlib stream, each ending at a sync
// flush, so each message inflates completely on its own turn.
void MsgReader::inflatePending() {
  zs.next_in = compressed.data();
  zs.avail_in = uInt(compressed.size());
  uint8_t out[kInflateChunk];
  for (;;) {
    zs.next_out = out;
    zs.avail_out = sizeof out;
    // Output of 10000 bytes comes as 4096, 4096 and 1808; the next call can make no progress and
    // returns Z_BUF_ERROR, which is the normal way out.
    int r = inflate(&zs, Z_SYNC_FLUSH);
    int produced = int(sizeof out - zs.avail_out);
    if (produced) callback->processFileData(conn, id, out, produced);
    if (r == Z_BUF_ERROR) break;
    // Z_STREAM_END lands here too, since the peer's stream is not meant to end within a
    // connection's messages.
    if (r != Z_OK) {
      compressed.clear();
      throw plat::ExceptionFmt("ft::MsgReader: inflate failed: %i", r);
    }
  }
  // Leaves zlib no pointer into the buffer, which the next message may reallocate.
  zs.next_in = nullptr;
  zs.avail_in = 0;
  compressed.clear();
}

}  // namespace ft
