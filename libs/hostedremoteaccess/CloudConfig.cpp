/*
 * Finds the cloud configuration package, builds a context over it, and hands out the store such a
 * context works on. The package bytes come from the data directories or, when reading there
 * throws, from the built-in resource. Both sources fill the same buffer, so the context is
 * constructed in one way. The store has to exist first, because the context takes its address.
 */
#include "libs/hostedremoteaccess/CloudConfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/BuiltinResources.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/MBuf.h"
#include "libs/hosted/BuiltinCloudConfig.h"

namespace hostedremoteaccess {

namespace {

plat::LogSrc vlog("CloudConfig");

// The limit is inclusive: 1048576 bytes pass, 1048577 do not.
constexpr int64_t kMaxPackageSize = 1048576;

// The first "CloudConfig.pkg" of the data directories, read whole.
plat::MBuf<unsigned char> readPackageFile() {
  // The search ends at the first path that exists, before its size is checked, so an unusable file
  // there leads to the built-in copy, not to a later directory.
  plat::String path;
  for (const plat::String& dir : os::getDataDirs()) {
    plat::String candidate = plat::String::format("%s/%s", dir.c_str(), hosted::kCloudConfigName);
    if (plat::pathExistsNoThrow(candidate)) {
      path = std::move(candidate);
      break;
    }
  }
  if (path.isNull()) throw plat::ExceptionFmt("%s file not found", hosted::kCloudConfigName);
  vlog.info("Using %s", path.c_str());
  plat::FilePtr file(path, plat::FilePtr::kRead, 0);
  struct stat st;
  if (fstat(fileno(file), &st) != 0)
    throw plat::SystemExceptionFmt("fstat(%s)", errno, path.c_str());
  // A directory of that name has no sane size either.
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxPackageSize)
    throw plat::ExceptionFmt("%s has bad size", path.c_str());
  return file.readAll(int(kMaxPackageSize));
}

}  // namespace

os::PersistentStoreFile& getCloudStore(bool systemWide) {
  // One object serves both modes, so a reference obtained earlier also sees a later change of
  // directory.
  static std::unique_ptr<os::PersistentStoreFile> store;
  plat::String dir = os::getPersistentStoreDir(nullptr, systemWide);
  if (!store)
    store = std::make_unique<os::PersistentStoreFile>(dir.c_str());
  else if (plat::strCompare(store->directory(), dir) != 0)
    store->setDirectory(dir);
  return *store;
}

plat::SharedPtr<hosted::HostedContext> loadCloudConfig(os::PersistentStoreFile& store) {
  plat::MBuf<unsigned char> package;
  bool haveFile = false;
  try {
    package = readPackageFile();
    // Reached only when the read did not throw.
    haveFile = true;
  } catch (const plat::Exception& e) {
    vlog.debug("%s", e.str());
  }
  if (!haveFile) {
    vlog.info("Getting %s from built-in resource", hosted::kCloudConfigName);
    plat::BuiltinResource builtIn = plat::findBuiltinResource(hosted::kCloudConfigName);
    if (!builtIn.data) throw plat::ExceptionFmt("%s not available", hosted::kCloudConfigName);
    package.assign(static_cast<const unsigned char*>(builtIn.data), int(builtIn.size));
  }
  // This runs outside the try block, so a file of acceptable size but unreadable content ends in
  // the constructor's exception, not in the built-in copy.
  plat::SharedPtr<hosted::HostedContext> context(
      new hosted::HostedContext(nullptr, package, &store, nullptr, nullptr, nullptr));
  vlog.info("Using business identifier %s", context->businessOperationId().c_str());
  return context;
}

}  // namespace hostedremoteaccess
