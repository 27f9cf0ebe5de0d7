/*
 * Turns the byte stream arriving in "fops" messages into file operations and writes their answers
 * back on the same channel. `readMsg` appends what has arrived to `stream_`, `handleRequests` cuts
 * whole requests off its front, and `handleRequest` decodes one, runs it on `ops_` and passes the
 * outcome to `answer`. Requests are served one at a time, in arrival order. A malformed request
 * costs just that request, because its length still tells where the next one starts; a length
 * above the bound leaves no such point, so `finished_` is set and the channel closed.
 */
#include "libs/fops/FopsHelper.h"

#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "libs/fops/ReadReady.h"

namespace fops {

namespace {

// Made on first use: the server links this code too, and has no use for
// the helper's source.
plat::LogSrc& helperSideLog() {
  static plat::LogSrc* src = new plat::LogSrc("FopsHelper");
  return *src;
}

// A request body, read from the front; every read fails once past the end.
class Cursor {
 public:
  // Keeps a reference, so the string has to outlive the cursor.
  explicit Cursor(const std::string& data) : data_(data) {}
  bool u8(uint8_t* v) {
    if (left() < 1) return false;
    *v = uint8_t(data_[pos_++]);
    return true;
  }
  bool u32(uint32_t* v) {
    // On failure the caller's value is left untouched, which is why a request too short for its id
    // is answered with the initial id 0.
    if (left() < 4) return false;
    *v = 0;
    // Most significant byte first: 00 00 01 02 gives 258. The cast keeps bytes from 0x80 up from
    // being sign-extended.
    for (int i = 0; i < 4; i++) *v = (*v << 8) | uint8_t(data_[pos_++]);
    return true;
  }
  bool string(std::string* s) {
    uint32_t n;
    // The length is compared with what remains after its own four bytes; with no addition
    // involved, a huge length cannot wrap round and pass.
    if (!u32(&n) || left() < n) return false;
    s->assign(data_, pos_, n);
    pos_ += n;
    return true;
  }
  size_t left() const noexcept { return data_.size() - pos_; }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

// The caller must make sure that four bytes exist from `at` on.
uint32_t readU32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = (v << 8) | uint8_t(s[at + i]);
  return v;
}

}  // namespace

FopsHelper::FopsHelper(io::Io* io, std::string home)
    : channel_(this, "fops"), ops_(std::move(home)) {
  ipc = &channel_;
  // The reader is registered before the transport is handed over, so the first message already
  // finds it.
  channel_.addReader("fops", this);
  channel_.ioAccept(io);
}

FopsHelper::~FopsHelper() {
  // Members are destroyed before base classes, so both ties to `channel_` are cut while it still
  // exists.
  channel_.removeReader(this);
  ipc = nullptr;
}

// Returns true when done with the message and false to be called again once more of it has
// arrived. Messages of another name, or after the end, are dropped.
bool FopsHelper::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (std::strcmp(name, "fops") != 0 || finished_) return true;
  // Never more than one request and its length word ahead of what is handled.
  for (;;) {
    // The third argument grows with the unfinished request already held. When the read stops at
    // that limit, neither exit below applies and the loop goes round again with the handled bytes
    // gone.
    ReadResult r = readReady(in, stream_, stream_.size() + kMaxRequest + 4);
    handleRequests();
    if (finished_ || r == ReadResult::End) return true;
    if (r == ReadResult::More) return false;
  }
}

void FopsHelper::handleRequests() {
  size_t at = 0;
  while (!finished_ && stream_.size() - at >= 4) {
    uint32_t length = readU32At(stream_, at);
    // Checked before waiting for the body, so an oversized length is refused from its four bytes
    // alone. A length of exactly 65536 still passes.
    if (length > kMaxRequest) {
      helperSideLog().error("Request of %u bytes: the request stream is lost", length);
      // The request's id has not been read at this point, so the answer carries 0. Answer and
      // notification are written before the channel is closed.
      answer(0, "Request too long", nullptr);
      notify(false);
      finished_ = true;
      channel_.close(false);
      break;
    }
    // The loop condition guarantees at least four bytes after `at`, so the unsigned subtraction
    // cannot wrap. An incomplete request stays in `stream_` for the next call.
    if (stream_.size() - at - 4 < length) break;
    handleRequest(stream_.substr(at + 4, length));
    at += 4 + length;
  }
  stream_.erase(0, at);
}

void FopsHelper::handleRequest(const std::string& request) {
  // Comes before decoding, so the notification precedes the first answer even when that first
  // request is malformed.
  if (!started_) {
    started_ = true;
    notify(true);
  }
  Cursor c(request);
  uint32_t id = 0;
  uint8_t op = 0;
  std::string folder, a, b;
  bool ok = c.u32(&id) && c.u8(&op) && c.string(&folder);
  if (ok && (op == kRename || op == kDelete || op == kMkdir)) ok = c.string(&a);
  if (ok && op == kRename) ok = c.string(&b);
  // Also rejects bytes left after the last expected string. An unknown operation such as 9 can
  // pass the reads above, as it is decoded with a folder alone, and is caught by the range check.
  if (!ok || c.left() != 0 || op < kList || op > kMkdir) {
    helperSideLog().info("Malformed request %u", id);
    answer(id, "Malformed request", nullptr);
    return;
  }
  std::vector<FileEntry> entries;
  std::string error;
  switch (op) {
    case kList:
      error = ops_.list(folder, &entries);
      break;
    case kRename:
      error = ops_.rename(folder, a, b);
      break;
    case kDelete:
      error = ops_.remove(folder, a);
      break;
    // Can only be `kMkdir`, as the range check has ruled out other values.
    default:
      error = ops_.makeFolder(folder, a);
      break;
  }
  if (!error.empty()) helperSideLog().info("Request %u: %s", id, error.c_str());
  // An empty folder listed successfully passes a pointer to an empty vector and so sends a count
  // of 0; a failed listing passes null and sends no count.
  answer(id, error, op == kList && error.empty() ? &entries : nullptr);
}

void FopsHelper::answer(uint32_t id, const std::string& error,
                        const std::vector<FileEntry>* entries) {
  rdr::FramedOutStream& os = channel_.writeMsg("fops");
  os.writeU32(id);
  os.writeU8(error.empty() ? 0 : 1);
  os.writeString32(error.c_str());
  if (entries) {
    os.writeU32(uint32_t(entries->size()));
    for (const FileEntry& e : *entries) {
      os.writeU32(uint32_t(e.name.size()));
      os.writeBytes(e.name.data(), int(e.name.size()));
      // 64-bit values go out as two halves, high half first: a size of 5 is written as 0, then 5.
      // The time is made unsigned before shifting, so times before 1970 keep their bit pattern.
      os.writeU32(uint32_t(e.size >> 32));
      os.writeU32(uint32_t(e.size));
      os.writeU32(uint32_t(uint64_t(e.mtime) >> 32));
      os.writeU32(uint32_t(uint64_t(e.mtime)));
      os.writeU8(uint8_t((e.directory ? 1 : 0) | (e.link ? 2 : 0)));
    }
  }
  os.endMsg(true);
}

void FopsHelper::notify(bool started) {
  rdr::FramedOutStream& os = channel_.writeMsg("fopsNotification");
  os.writeU8(started ? 1 : 0);
  os.endMsg(true);
}

}  // namespace fops
