/*
 * Remembers one address per capability key for later requests to start from, together with a
 * single retry limit shared by all keys. An index from 0 to 3 selects both the name and the
 * address, and a higher one is a fatal assertion.
 */
#include "libs/hostedremoteaccess/CapsClient.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"

namespace hostedremoteaccess {

namespace {

plat::LogSrc vlog("CapsClient");

// The position is the key's index: kDirectoryKey is 1, so the directory name has to stay second.
const char* const kKeyNames[CapsClient::kKeyCount] = {
    "enterprise/auth-uris",
    "enterprise/directory-uris",
    "enterprise/graphql-uris",
    "enterprise/presence-uris",
};

}  // namespace

CapsClient::CapsClient(hosted::HostedClient& client, CapsUrlSourceFactory& sources,
                       unsigned maxRetrySecs)
    : client_(client), sources_(sources), maxRetrySecs_(maxRetrySecs) {}

const char* CapsClient::keyName(unsigned index) {
  PLAT_ASSERT(index < kKeyCount && "key");
  return kKeyNames[index];
}

const char* CapsClient::getUrl(unsigned index) const {
  PLAT_ASSERT(index < kKeyCount && "key");
  return urls_[index].get();
}

void CapsClient::recordUrl(unsigned index, const char* url, unsigned maxRetrySecs) {
  vlog.debug("Recording new URL for %s: %s", keyName(index), url);
  // An equal address leaves the stored string alone, so a pointer obtained from getUrl is not
  // disturbed.
  if (plat::strCompare(urls_[index], url) != 0) urls_[index] = plat::String(url);
  maxRetrySecs_ = maxRetrySecs;
}

void CapsClient::forgetUrl(unsigned index) {
  PLAT_ASSERT(index < kKeyCount && "key");
  urls_[index] = plat::String();
}

}  // namespace hostedremoteaccess
