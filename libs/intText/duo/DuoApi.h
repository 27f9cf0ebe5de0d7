// The second-factor service's authentication API as this server speaks it:
// its settings, the keys taken from `DuoCredentials`, the signed form-encoded
// POST requests and the checked JSON answers. Main thread only.
#pragma once

#include <utility>
#include <vector>

#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"

namespace plat {
class EnumParameter;
class StringParameter;
}  // namespace plat
namespace http {
class HttpCallback;
class HttpClient;
class HttpRequest;
}  // namespace http

namespace intText {

// `DuoCredentials`: "https://<integration-key>:<secret-key>@<api-hostname>".
// Flagged secret: the log and the status show "***" in its place.
plat::StringParameter& duoCredentialsParam();
// `DuoDeviceChoice`: kDuoAllDevices or kDuoBestDevice.
plat::EnumParameter& duoDeviceChoiceParam();
enum DuoDeviceChoice { kDuoAllDevices = 0, kDuoBestDevice = 1 };

struct DuoApiKeys {
  plat::String integrationKey;
  plat::SecureString secretKey;
  // Lower case, without a port; an IPv6 literal keeps its brackets.
  plat::String apiHost;
};

// The keys of a `DuoCredentials` value: user, password and host of the URI,
// percent-decoded. Scheme, port and path are not used. Without both keys
// throws "DuoCredentials parameter not configured correctly"; a value that is
// not a URI throws its parse error.
DuoApiKeys parseDuoKeys(const char* text);
// Whether the value parses with both keys and a host; never throws.
bool duoKeysUsable(const char* text);

using DuoParams = std::vector<std::pair<plat::String, plat::String>>;

// Percent-encoding byte by byte: letters, digits and "-._~" stay.
plat::String duoEncode(const char* text);
// The form body: the parameters sorted by name (byte order), encoded,
// "name=value" joined by "&".
plat::String duoFormBody(DuoParams params);
// HMAC-SHA-1 under `secretKey` over date, method, host, path and body joined
// by line feeds, as 40 lower-case hexadecimal digits.
plat::String duoSignature(const char* secretKey, const char* date, const char* method,
                          const char* host, const char* path, const char* body);

// A started POST of `params` to `path` on the API host, dated `now` (wall
// clock) and signed; owned by the caller. `timeoutMs` 0 keeps the client's
// default.
http::HttpRequest* startDuoCall(http::HttpClient& client, const DuoApiKeys& keys, const char* path,
                                const DuoParams& params, plat::Time now, int timeoutMs,
                                http::HttpCallback* callback);

// The "response" object of a finished call. A body that is not JSON (by its
// "Content-Type" or its text) throws the parse error; a "stat" other than
// "OK" throws "Duo call failed: %s (code=%d)" (with ", %s" and the detail
// before ")" when the answer has one).
plat::SharedPtr<plat::JsonObject> duoAnswer(http::HttpRequest& request);

// A member that is a string, else null (absent, or another type).
const char* duoOptionalText(const plat::JsonObject& object, const char* name);

}  // namespace intText
