// The file-transfer message types (the u32 before every message).
#pragma once

#include <cstdint>

namespace ft {

enum MsgType : uint32_t {
  kShareCtrl = 1,
  kReqShare = 2,
  kShareData = 3,
  kReqFile = 4,
  kUpdateByteLimit = 5,
  kFileData = 6,
  kFileError = 7,
  kAbortFile = 8,
  kReleaseShare = 9,
  kFileDataCompressed = 10,
};

// No writer puts more than this in one message; a listing's entries are
// bounded by it.
constexpr int kMaxMsgLength = 16384;

}  // namespace ft
