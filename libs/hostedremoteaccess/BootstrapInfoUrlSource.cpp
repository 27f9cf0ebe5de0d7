/*
 * Hands a capability request one service address at a time from the bootstrap information client,
 * passing over those marked through addTried. The owner asks for the next address by calling fetch
 * with the error the last one ended in. That error is kept, because a skipped address needs it to
 * ask again on the owner's behalf.
 */
#include "libs/hostedremoteaccess/BootstrapInfoUrlSource.h"

namespace hostedremoteaccess {

BootstrapInfoUrlSource::BootstrapInfoUrlSource(hosted::HostedContext& context,
                                               hosted::HostedClient& client, const char* keyName,
                                               CapsUrlSourceCallback* callback)
    : callback_(callback), info_(context, client, this, keyName) {}

void BootstrapInfoUrlSource::fetch(const hosted::HostedException* error, int delayMs) {
  lastError_.reset();
  if (error) lastError_.emplace(*error);
  info_.fetch(error, delayMs);
}

void BootstrapInfoUrlSource::addTried(const char* url) {
  tried_.insert(plat::String(url));
}

void BootstrapInfoUrlSource::bootstrapInfoReady(const char* uri) {
  // A node the request has already given up on is passed over: the
  // information client knows only what it handed out itself.
  if (tried_.count(plat::String(uri))) {
    // The same error goes in again, without delay, so that the owner hears its own failure if this
    // was the last address.
    info_.fetch(lastError_ ? &*lastError_ : nullptr, 0);
    return;
  }
  callback_->bootstrapInfoReady(uri);
}

void BootstrapInfoUrlSource::bootstrapInfoFailed(const hosted::HostedException& error) {
  callback_->bootstrapInfoFailed(error);
}

std::unique_ptr<CapsUrlSource> BootstrapInfoUrlSourceFactory::create(
    const char* keyName, CapsUrlSourceCallback* callback) {
  return std::make_unique<BootstrapInfoUrlSource>(context_, client_, keyName, callback);
}

}  // namespace hostedremoteaccess
