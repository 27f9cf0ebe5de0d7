/*
 * Keeps the last accepted bootstrap configuration in a persistent store, so that it is there again
 * after a restart. The constructor loads the stored package, rebuilds the configuration from its
 * bytes and checks its times and vendor checksum; a plat::Exception on the way empties both memory
 * and store. An update replaces the members first and then writes them out as a package of four
 * sections, which loading expects in the same form. Store failures are logged rather than passed
 * on.
 */
#include "libs/hosted/BootstrapCache.h"

#include <cstring>

#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/hosted/PackageReader.h"
#include "libs/hosted/PackageWriter.h"
#include "libs/hosted/VendorConfig.h"

namespace hosted {

const char* const kBootstrapCacheKey = "BootstrapCache.pkg";

namespace {

plat::LogSrc vlog("BootstrapCache");

const char* const kConfigSection = "BootstrapCache";
const char* const kExpirySection = "ExpiryTime";
const char* const kSourceSection = "SourceUrl";
const char* const kChecksumSection = "VendorConfigChecksum";
// Two 64-bit times of eight bytes each, the expiry first.
constexpr int kExpirySize = 16;

uint64_t readU64(rdr::InStream& in) {
  // The high half is read in a statement of its own because the operands of | have no fixed order;
  // two reads in one expression could swap the halves.
  uint64_t high = in.readU32();
  return high << 32 | in.readU32();
}

void writeU64(rdr::OutStream& out, uint64_t v) {
  out.writeU32(uint32_t(v >> 32));
  out.writeU32(uint32_t(v));
}

}  // namespace

BootstrapCache::BootstrapCache(os::PersistentStore* store, const VendorConfig* vendorConfig)
    : store_(store), vendorConfig_(vendorConfig) {
  read();
}

bool BootstrapCache::isValid() const {
  return config_ && plat::getTime() < expiryTime_;
}

bool BootstrapCache::isPreferred() const {
  // Compares the clock alone and looks at neither the configuration nor its expiry, which
  // isValid() covers.
  return plat::getTime() < preferUntil_;
}

void BootstrapCache::read() {
  plat::MBuf<unsigned char> file;
  if (!store_ || !store_->get(kBootstrapCacheKey, file)) return;
  try {
    PackageReader package(file.length(), file.data());
    const plat::MBuf<unsigned char>& source = package.get(kSourceSection);
    sourceUrl_ = plat::strDup(reinterpret_cast<const char*>(source.data()), source.length());
    // The writer makes exactly two times; anything else is not its file.
    const plat::MBuf<unsigned char>& times = package.get(kExpirySection);
    if (times.length() != kExpirySize)
      throw plat::Exception(0, "Bad %s size %d", kExpirySection, times.length());
    rdr::MemInStream in(times.data(), times.length());
    // Members are filled before the checks below have passed; a failure there relies on clear() in
    // the handler to undo them.
    expiryTime_ = plat::Time(readU64(in));
    preferUntil_ = plat::Time(readU64(in));
    config_.reset(new BootstrapConfig(package.get(kConfigSection), &vendorConfig_->trustManager(),
                                      sourceUrl_, true));
    // In 128 bits: the stored time may be anywhere in the 64-bit range.
    if (__int128(expiryTime_) - plat::getTime() > config_->maxAge())
      throw plat::Exception(0, "expiryTime in cache exceeds age of the config");
    const plat::MBuf<unsigned char>& sum = package.get(kChecksumSection);
    const plat::MBuf<unsigned char>& ours = vendorConfig_->checksum();
    // Lengths are compared first, so memcmp never reads beyond the shorter checksum.
    if (sum.length() != ours.length() ||
        (sum.length() && std::memcmp(sum.data(), ours.data(), size_t(sum.length())) != 0))
      throw plat::Exception(0, "Checksum of package file does not match that in the cache");
  } catch (plat::Exception& e) {
    vlog.debug("Unable to read cache: %s", e.str());
    clear();
  }
}

void BootstrapCache::update(const plat::SharedPtr<BootstrapConfig>& config,
                            const plat::MBuf<unsigned char>& bytes, const char* sourceUrl,
                            plat::Time expiryTime, plat::Time preferUntil) {
  // Tested before any member changes, so a refused update leaves the earlier configuration in use.
  if (!config || !config->isSigned()) {
    vlog.info("Unable to update cache: Bootstrap config is not signed");
    return;
  }
  config_ = config;
  if (!(sourceUrl_ == sourceUrl)) sourceUrl_ = plat::String(sourceUrl);
  expiryTime_ = expiryTime;
  preferUntil_ = preferUntil;
  // Must come last, since write() takes the URL and times from the members. The bytes have to be
  // the encoding of config, because read() rebuilds the configuration from them.
  write(bytes);
}

void BootstrapCache::write(const plat::MBuf<unsigned char>& bytes) {
  if (!store_) return;
  try {
    PackageWriter package;
    package.set(kConfigSection, bytes.length(), bytes.data());
    rdr::MemOutStream times(kExpirySize);
    writeU64(times, uint64_t(expiryTime_));
    writeU64(times, uint64_t(preferUntil_));
    package.set(kExpirySection, times.length(), times.data());
    package.set(kSourceSection, sourceUrl_.length(), sourceUrl_.c_str());
    const plat::MBuf<unsigned char>& sum = vendorConfig_->checksum();
    package.set(kChecksumSection, sum.length(), sum.data());
    rdr::MemOutStream out;
    package.write(out);
    plat::MBuf<unsigned char> file;
    out.takeBuffer(file);
    store_->set(kBootstrapCacheKey, file);
  } catch (plat::Exception& e) {
    vlog.debug("Unable to write to cache: %s", e.str());
    // A failed write also removes the older entry, which would otherwise come back at the next
    // start; the configuration in memory stays usable.
    erase();
  }
}

void BootstrapCache::erase() {
  if (!store_) return;
  try {
    store_->remove(kBootstrapCacheKey);
  } catch (plat::Exception& e) {
    // The exception stops here so that clear() can go on to reset the members, even when called
    // from the constructor.
    vlog.debug("Unable to erase cache: %s", e.str());
  }
}

void BootstrapCache::clear() {
  erase();
  config_.reset();
  sourceUrl_ = plat::String();
  expiryTime_ = 0;
  preferUntil_ = 0;
}

}  // namespace hosted
