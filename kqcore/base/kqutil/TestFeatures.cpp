/*
 * Decides whether a key file in one of the given directories has the expected SHA-256 digest.
 * testFeaturesEnabled() gets the directories from the hook, hands them to checkTestFeaturesKey()
 * and caches the answer for the life of the process. The hook must therefore be set before the
 * first call; one installed later changes nothing.
 */
#include "kqcore/base/kqutil/TestFeatures.h"

#include <atomic>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/LogSrc.h"

namespace kqutil {

namespace {

plat::LogSrc testFeaturesLog("TestFeaturesEnableKey");

// The digest of a key file whose content is kept outside the source code.
const unsigned char kKeyDigest[32] = {
    0x32, 0x9c, 0x6f, 0xd7, 0x6e, 0x92, 0xf4, 0xce, 0x48, 0x4b, 0x88, 0x33, 0x5a, 0x8c, 0xaf, 0x1e,
    0x89, 0x99, 0xa8, 0x0e, 0xb5, 0x0f, 0x13, 0x7c, 0xb5, 0xdb, 0x03, 0xeb, 0x14, 0xbf, 0xf4, 0x9a};

const unsigned char* expectedDigest() {
  // A weak function without a definition has a null address, so the address is tested before the
  // call.
  const unsigned char* forTests =
      testFeaturesKeyDigestForTests ? testFeaturesKeyDigestForTests() : nullptr;
  return forTests ? forTests : kKeyDigest;
}

std::atomic<DirListFn> dirsHook{nullptr};

bool checkFile(const char* path) {
  plat::FilePtr file(path, plat::FilePtr::kRead, 0);
  plat::MBuf<unsigned char> data = file.readAll(kTestFeaturesKeyMaxSize);
  plat::MBuf<unsigned char> digest;
  crypto::shaDigest(256, data.length(), data.data(), digest, false);
  // The length is tested first, so the comparison does not read beyond a shorter digest.
  return digest.length() == 32 && plat::constantTimeEqual(digest.data(), expectedDigest(), 32);
}

}  // namespace

void setTestFeaturesDirsHook(DirListFn fn) {
  dirsHook.store(fn);
}

bool checkTestFeaturesKey(const std::vector<plat::String>& dirs) {
  plat::String path = plat::findFileInDirs(dirs, kTestFeaturesKeyFile);
  if (path.isNull()) return false;
  try {
    return checkFile(path);
  } catch (const plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, int(sizeof(text)));
    testFeaturesLog.debug("Error reading '%s': %s", path.c_str(), text);
    return false;
  }
}

bool testFeaturesEnabled() {
  static bool hasRun = false;
  static bool enabled = false;
  if (hasRun) return enabled;
  std::vector<plat::String> dirs;
  if (DirListFn fn = dirsHook.load()) {
    try {
      dirs = fn();
    } catch (const plat::Exception& e) {
      testFeaturesLog.debug("No directories to search: %s", e.str());
    }
  }
  // Without a hook, or when the hook throws, the list is empty here. The answer is cached all the
  // same, so later calls do not search again.
  enabled = checkTestFeaturesKey(dirs);
  testFeaturesLog.debug("Enabled %d", enabled ? 1 : 0);
  hasRun = true;
  return enabled;
}

}  // namespace kqutil
