#include "libs/hostedremoteaccess/JoinToken.h"

#include "kqcore/base/crypto/Jwt.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/Time.h"
#include "libs/hostedremoteaccess/HostedRemoteAccessMessages.h"

namespace hostedremoteaccess {

namespace {

// The refusal text is there before main runs.
[[maybe_unused]] int registered = registerHostedRemoteAccessMessages();

constexpr int kMaxTokenFileSize = 1048576;

[[noreturn]] void invalidToken() {
  throw plat::Exception(LOC_TRANSLATE("hostedremoteaccess_joincloud_tokeninvalid"));
}

// The token of a JSON token file, or null when the content is not such an
// object; throws when its "expires" has passed.
plat::String tokenFromJson(const plat::MBuf<unsigned char>& bytes) {
  plat::SharedPtr<plat::JsonValue> root;
  try {
    root = plat::JsonValue::parse(bytes.data(), int(bytes.length()));
  } catch (const plat::Exception&) {
    return plat::String();
  }
  plat::JsonObject* object = dynamic_cast<plat::JsonObject*>(root.get());
  if (!object) return plat::String();
  plat::SharedPtr<plat::JsonValue> token = object->getOptional("token");
  plat::JsonString* text = dynamic_cast<plat::JsonString*>(token.get());
  if (!text) return plat::String();
  // An expiry that is missing, no string or no time never comes.
  plat::SharedPtr<plat::JsonValue> expires = object->getOptional("expires");
  if (auto* when = dynamic_cast<plat::JsonString*>(expires.get())) {
    plat::Time expiry;
    if (plat::parseIso8601NoThrow(expiry, when->c_str()) && plat::getTime() > expiry)
      invalidToken();
  }
  return plat::String(text->c_str());
}

}  // namespace

JoinToken::JoinToken(const char* arg) {
  if (!plat::pathExistsNoThrow(arg)) {
    token_ = plat::String(arg);
    return;
  }
  plat::FilePtr file(arg, plat::FilePtr::kRead, 0);
  plat::MBuf<unsigned char> bytes = file.readAll(kMaxTokenFileSize);
  token_ = tokenFromJson(bytes);
  if (!token_.isNull()) return;
  // The whole content, a trailing line break included, is the token.
  token_ = plat::strDup(reinterpret_cast<const char*>(bytes.data()), int(bytes.length()));
  crypto::Jwt jwt;
  jwt.parse(token_);
  if (!jwt.isWellFormed()) invalidToken();
}

plat::String JoinToken::teamId(const char* token) {
  try {
    crypto::Jwt jwt;
    jwt.parse(token);
    plat::MBuf<unsigned char> payload;
    if (jwt.payload().isNull() || !plat::base64Decode(jwt.payload(), &payload))
      throw plat::Exception("Bad base64 data");
    plat::SharedPtr<plat::JsonValue> root =
        plat::JsonValue::parse(payload.data(), int(payload.length()));
    return plat::String(root->asObject().get("sub")->asString().c_str());
  } catch (const plat::Exception&) {
    return plat::String();
  }
}

}  // namespace hostedremoteaccess
