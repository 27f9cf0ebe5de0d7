// The test-features switch: the test features of an installation are on when
// a key file "TestFeaturesEnableKey" (at most 1025 bytes) lies in one of the
// program's data directories or in its persistent store directory, and its
// SHA-256 digest equals the digest built into the program. The answer is
// computed once per process.
//
// The digest is no setting on purpose: whoever could set it would choose the
// key file that turns the test features on. The directory list comes through
// a hook that the product start-up installs.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace kqutil {

constexpr const char* kTestFeaturesKeyFile = "TestFeaturesEnableKey";
constexpr int kTestFeaturesKeyMaxSize = 1025;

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

// Defined only by a test program that needs the switch under its control:
// the 32-byte digest that stands in for the built-in one, or null for the
// built-in one. Left undefined in every other program, where the built-in
// digest alone counts.
[[gnu::weak]] const unsigned char* testFeaturesKeyDigestForTests();

}  // namespace kqutil
