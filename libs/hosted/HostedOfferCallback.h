// The RFB application data of a brokered connection: the connection asks
// for it through HostedOfferCallback and hears the outcome through
// HostedAppDataCallback.
#pragma once

#include "kqcore/base/rdr/InStream.h"

namespace io {
class Io;
}
namespace plat {
class Exception;
}

namespace hosted {

class HostedAppDataCallback {
 public:
  virtual ~HostedAppDataCallback() = default;
  // The application data for the connection's offer.
  virtual void appDataReady(rdr::Bytes reply) = 0;
  virtual void appDataFailed(const plat::Exception& e) = 0;
  // The offer callback is going away; nothing more comes from it.
  virtual void appDataCancelled() = 0;
};

class HostedOfferCallback {
 public:
  virtual ~HostedOfferCallback() = default;
  // Produce the application data of a new offer; the answer comes later
  // through `connection`.
  virtual void prepareOffer(HostedAppDataCallback* connection) = 0;
  // The transport is up: `viewerData` is the viewer's application data,
  // applied to `io` (its transport flags). Throws when the data is refused.
  virtual void offerConnected(HostedAppDataCallback* connection, io::Io* io,
                              rdr::Bytes viewerData) = 0;
  // The connection is going away.
  virtual void cancelOffer(HostedAppDataCallback* connection) = 0;
};

}  // namespace hosted
