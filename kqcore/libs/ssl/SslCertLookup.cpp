/*
 * Finds CA certificates by the DER bytes of their subject name. The custom store is a map filled
 * through addCertificate; the system store refills the same map from "cacerts.pem" before a
 * lookup, at most once per reload interval. A file in the data directories takes precedence over
 * the built-in resource.
 */
#include "kqcore/libs/ssl/SslCertLookup.h"

#include <unistd.h>

#include <cstring>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/BuiltinResources.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/ssl/BuiltinCacerts.h"
#include "kqcore/libs/ssl/SslException.h"

namespace ssl {

namespace {

plat::LogSrc vlog("SslCertLookupSystemFile");

const char kFileName[] = "cacerts.pem";

// Before main, so that the resource is there for every store.
[[maybe_unused]] const bool builtin = (registerBuiltinCacerts(), true);

}  // namespace

bool SslCertLookupCustom::KeyLess::operator()(DerBytes a, DerBytes b) const {
  // Compares the common prefix as unsigned bytes, then puts the shorter name first: 30 01 sorts
  // before 30 01 05. An empty name skips memcmp and sorts before others.
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n ? memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

void SslCertLookupCustom::addCertificate(const SslCertificatePtr& cert) {
  // Erase first: the key must be the new certificate's own bytes.
  certs_.erase(cert->derSubjectName());
  // emplace leaves an existing entry untouched, so without the erase the older certificate would
  // stay in place.
  certs_.emplace(cert->derSubjectName(), cert);
}

SslCertificatePtr SslCertLookupCustom::find(DerBytes subject) {
  auto it = certs_.find(subject);
  return it == certs_.end() ? SslCertificatePtr() : it->second;
}

std::unique_ptr<SslCertLookupSystemFile> SslCertLookupSystemFile::create() {
  return std::unique_ptr<SslCertLookupSystemFile>(new SslCertLookupSystemFile);
}

SslCertificatePtr SslCertLookupSystemFile::find(DerBytes subject) {
  reload();
  return SslCertLookupCustom::find(subject);
}

void SslCertLookupSystemFile::reload() {
  // Monotonic time keeps the interval independent of changes to the wall clock.
  plat::Time now = plat::getMonoTime();
  if (now < nextReload_) return;
  // Set before loading, so a failed load is not repeated by each lookup but waits for the next
  // interval.
  nextReload_ = now + kReloadInterval;
  // Certificates that have been removed from the file must not survive a reload.
  clear();

  // Declared out here because `text` points into it until parsing is done.
  plat::MBuf<unsigned char> fileData;
  const char* text;
  int length;
  plat::String source;
  plat::String path = plat::findFileInDirs(os::getDataDirs(), kFileName);
  if (!path.isNull()) {
    // Root and the process's effective user are the ids passed to the check, which runs before the
    // file is opened.
    plat::checkPathTrusted(path, {uid_t(0), geteuid()});
    plat::FilePtr file(path, plat::FilePtr::kRead, 0);
    fileData = file.readAll(kMaxFileSize);
    text = reinterpret_cast<const char*>(fileData.data());
    length = fileData.length();
    source = path;
  } else {
    plat::BuiltinResource res = plat::findBuiltinResource(kFileName);
    // Thrown outside the try block below, so a missing source reaches the caller of find, unlike a
    // parsing error.
    if (!res.data)
      throw plat::Exception(0, "No trusted certs file or resource '%s' found", kFileName);
    text = static_cast<const char*>(res.data);
    length = int(res.size);
    source = plat::String::format("Built-in resource %s", kFileName);
  }
  vlog.debug("Using trusted certs from '%s'", source.c_str());
  // The whole text is parsed before the first certificate is added. If parsing throws, the map
  // stays empty, the error is logged and lookups return null until the next reload.
  try {
    for (const SslCertificatePtr& cert : readPemCertificates(length, text)) addCertificate(cert);
  } catch (plat::Exception& e) {
    vlog.error("Failed to get trusted certs: %s", shownText(e).c_str());
  }
}

}  // namespace ssl
