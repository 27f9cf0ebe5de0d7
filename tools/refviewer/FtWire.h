// The viewer's own reader and writer of the "FileTransfer" extension
// messages: each message is the payload of one ExtensionMsg, every integer
// big-endian, strings a u32 length and the bytes.
#pragma once

#include <zlib.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace refviewer {

namespace ftmsg {
constexpr uint32_t kShareCtrl = 1;
constexpr uint32_t kReqShare = 2;
constexpr uint32_t kShareData = 3;
constexpr uint32_t kReqFile = 4;
constexpr uint32_t kUpdateByteLimit = 5;
constexpr uint32_t kFileData = 6;
constexpr uint32_t kFileError = 7;
constexpr uint32_t kAbortFile = 8;
constexpr uint32_t kReleaseShare = 9;
constexpr uint32_t kFileDataCompressed = 10;

constexpr uint8_t kAdvertise = 0;
constexpr uint8_t kWithdraw = 1;
// ReqFile flags.
constexpr uint8_t kWantCompression = 1;
// Entry flags.
constexpr uint32_t kDirectory = 1;
constexpr uint32_t kHidden = 2;
constexpr uint32_t kReadOnly = 4;

constexpr const char* kExtensionName = "FileTransfer";
// Printing's extension and its share flags: the viewer's printer
// descriptions, and a finished job the server offers.
constexpr const char* kPrintingExtensionName = "Printing";
constexpr uint32_t kPrinterShare = 0x80;
constexpr uint32_t kPrintJobShare = 0x40;
// Longest string taken from the wire.
constexpr uint32_t kMaxString = 1024;
constexpr uint64_t kNoEnd = ~uint64_t(0);
}  // namespace ftmsg

struct FtFileId {
  uint32_t share = 0;
  uint32_t file = 0;
  auto operator<=>(const FtFileId&) const = default;
};

struct FtAttribute {
  std::string name;
  std::string data;
  bool operator==(const FtAttribute&) const = default;
};

struct FtEntry {
  std::string name;
  uint64_t size = 0;
  // 100-ns units since 1601-01-01 UTC.
  uint64_t created = 0, accessed = 0, modified = 0;
  uint32_t flags = 0;
  std::vector<FtAttribute> attributes;

  bool isDirectory() const noexcept { return flags & ftmsg::kDirectory; }
  // The mode bits of the first "UNIX" block (any case, two bytes), else
  // 0755 for a directory and 0644 for a file.
  unsigned mode() const;
  bool operator==(const FtEntry&) const = default;
};

// One message as read; the fields of its type are set, optional ones that
// were left out hold their defaults.
struct FtMsg {
  uint32_t type = 0;
  uint32_t share = 0;
  uint8_t code = 0;  // ShareCtrl
  uint32_t shareFlags = 0;
  std::string relName;  // ReqShare, ReqFile
  uint32_t depth = 0;
  std::vector<FtEntry> entries;  // ShareData; none = end of the listing
  FtFileId id;
  uint64_t window = 0;  // ReqFile; UpdateByteLimit's limit
  uint64_t start = 0;
  uint64_t end = ftmsg::kNoEnd;
  uint8_t fileFlags = 0;
  std::string data;     // FileData (empty = end of file); FileDataCompressed as sent
  std::string message;  // FileError

  // Throws ViewerError (Protocol) for an unknown type, a short message or
  // bytes left over.
  static FtMsg parse(const std::string& payload);
};

// The payloads this viewer sends.
namespace ftwire {
std::string shareCtrl(uint32_t share, bool withdraw, uint32_t flags);
std::string reqShare(uint32_t share, const std::string& relName, uint32_t depth);
std::string shareData(uint32_t share, const std::vector<FtEntry>& entries);
std::string reqFile(const std::string& relName, FtFileId id, uint64_t window, uint64_t start,
                    uint64_t end, uint8_t flags);
std::string updateByteLimit(FtFileId id, uint64_t limit);
// len 0 is the end of the file.
std::string fileData(FtFileId id, const void* data, uint16_t len);
std::string fileDataCompressed(FtFileId id, const std::string& deflated);
std::string fileError(FtFileId id, const std::string& message);
std::string abortFile(FtFileId id);
std::string releaseShare(uint32_t share);
// The entry as marshalled inside ShareData.
std::string entry(const FtEntry& e);
}  // namespace ftwire

// One direction's zlib stream: all compressed file data on a connection is
// one stream, each message ending at a sync flush.
class FtDeflater {
 public:
  FtDeflater();
  ~FtDeflater();
  FtDeflater(const FtDeflater&) = delete;
  FtDeflater& operator=(const FtDeflater&) = delete;
  // The output for len bytes, ending at a sync flush (never empty for
  // len > 0).
  std::string deflate(const void* data, size_t len);
  // Whether a sample of a file deflates by a tenth or more on its own:
  // data that does not (already compressed, random) is cheaper sent plain.
  static bool shrinks(const void* data, size_t len);

 private:
  z_stream z{};
};

class FtInflater {
 public:
  FtInflater();
  ~FtInflater();
  FtInflater(const FtInflater&) = delete;
  FtInflater& operator=(const FtInflater&) = delete;
  // Decodes the next message's compressed bytes, handing the output on in
  // pieces of at most kChunk bytes (so a small message that expands a lot
  // is never held whole); a corrupt stream throws ViewerError (Protocol).
  static constexpr size_t kChunk = 4096;
  void inflate(const std::string& compressed, const std::function<void(const char*, size_t)>& sink);

 private:
  z_stream z{};
};

}  // namespace refviewer
