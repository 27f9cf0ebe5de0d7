// The test-features switch: the test features of an installation are on when
// a key file "TestFeaturesEnableKey" (at most 1025 bytes) lies in one of the
// program's data directories or in its persistent store directory, and its
// SHA-256 digest equals the setting `_TestFeaturesKeyDigest` (32 bytes, a
// built-in default). The answer is computed once per process.
//
// kqutil lies below the cryptography and process layers, so both the digest
// and the directory list come through hooks: the cryptography layer installs
// the digest, the product start-up the directories. Without a digest hook
// the key file cannot be checked and the test features stay off.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace plat {
class BinaryParameter;
}

namespace kqutil {

constexpr const char* kTestFeaturesKeyFile = "TestFeaturesEnableKey";
constexpr int kTestFeaturesKeyMaxSize = 1025;

// One-shot SHA-256 of `length` bytes into `digest`; may throw
// plat::Exception.
using Sha256Fn = void (*)(const unsigned char* data, int length, unsigned char digest[32]);
void setSha256Hook(Sha256Fn fn);

// The directories to search, in order.
using DirListFn = std::vector<plat::String> (*)();
void setTestFeaturesDirsHook(DirListFn fn);

// Cached after the first call, which logs "Enabled %d" at level 100 on the
// source "TestFeaturesEnableKey".
bool testFeaturesEnabled();

// The check itself, uncached: the first directory holding the key file
// decides. A file that cannot be read or hashed, or is too large, logs
// "Error reading '%s': %s" at level 100 and gives false.
bool checkTestFeaturesKey(const std::vector<plat::String>& dirs);

// `_TestFeaturesKeyDigest`; values other than 32 bytes are refused.
plat::BinaryParameter& testFeaturesKeyDigestParam();

}  // namespace kqutil
