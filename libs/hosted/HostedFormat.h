// Readable texts of cloud bodies for the request dumps. Fields that carry
// secrets (passwords, MAC keys, shared secrets, pre-shared keys) never reach
// the log: the text shows that the field is there and how long it is.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace hosted {

class BedValue;

class HostedFormatCallback {
 public:
  virtual ~HostedFormatCallback() = default;
  // `contentType` may be null.
  virtual plat::String format(const char* contentType, const plat::MBuf<unsigned char>& body) = 0;
};

// The BED dump of the body.
class BedFormatCallback : public HostedFormatCallback {
 public:
  plat::String format(const char* contentType, const plat::MBuf<unsigned char>& body) override;
};

// The JSON text of the body; a content type without "json" is read as BED.
class JsonFormatCallback : public HostedFormatCallback {
 public:
  plat::String format(const char* contentType, const plat::MBuf<unsigned char>& body) override;
};

// The process-wide instances.
extern HostedFormatCallback* const bedFormatCallback;
extern HostedFormatCallback* const jsonFormatCallback;

// Whether a map key or member name names a secret.
bool isSecretField(const char* name);
// What a dump shows in place of a secret of `length` bytes.
plat::String hiddenSecretText(int length);
// Replaces every secret field of the tree (a whole decoded value), at any
// depth and inside application data, by its hidden text; application data
// that cannot be looked into is hidden whole.
void hideBedSecrets(BedValue& value);

}  // namespace hosted
