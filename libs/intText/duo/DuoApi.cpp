#include "libs/intText/duo/DuoApi.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/http/HttpClient.h"
#include "kqcore/base/http/HttpDate.h"
#include "kqcore/base/http/HttpRequest.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/intText/duo/DuoMessages.h"

namespace intText {

namespace {

[[maybe_unused]] const int duoApiRegistered = (registerDuoMessages(), 0);

const char* const kDeviceChoices[] = {"AllDevices", "BestDevice", nullptr};

// The host part without a port; brackets of an IPv6 literal stay.
plat::String hostWithoutPort(const char* host) {
  if (!host) return plat::String();
  const char* end = host[0] == '[' ? std::strchr(host, ']') : std::strchr(host, ':');
  if (host[0] == '[' && end) end++;
  plat::String h = plat::strDup(host, end ? int(end - host) : -1);
  for (char* p = h.data(); p && *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = char(*p - 'A' + 'a');
  return h;
}

}  // namespace

plat::StringParameter& duoCredentialsParam() {
  static plat::StringParameter* p =
      new plat::StringParameter("DuoCredentials", plat::LocDesc("intText_duo_credentials_param"),
                                "", true, nullptr, "advPolicy,secret");
  return *p;
}

plat::EnumParameter& duoDeviceChoiceParam() {
  static plat::EnumParameter* p = new plat::EnumParameter(
      "DuoDeviceChoice",
      "Whether to list all methods for all devices (AllDevices), or the best device for each "
      "method (BestDevice)",
      "BestDevice", kDeviceChoices);
  return *p;
}

namespace {
// Declared at start-up, so that they are settable before first use.
[[maybe_unused]] const bool duoParamsDeclared =
    (duoCredentialsParam(), duoDeviceChoiceParam(), true);
}  // namespace

DuoApiKeys parseDuoKeys(const char* text) {
  io::EndpointUri uri;
  uri.parse(text);
  DuoApiKeys keys;
  keys.integrationKey = uri.user;
  keys.secretKey = uri.password;
  keys.apiHost = hostWithoutPort(uri.host);
  if (keys.integrationKey.empty() || keys.secretKey.empty())
    throw plat::Exception("DuoCredentials parameter not configured correctly");
  return keys;
}

bool duoKeysUsable(const char* text) {
  try {
    return !parseDuoKeys(text).apiHost.empty();
  } catch (const plat::Exception&) {
    return false;
  }
}

plat::String duoEncode(const char* text) {
  plat::DString out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; p++) {
    unsigned char c = *p;
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain)
      out.appendChar(c);
    else
      out.appendf("%%%.2X", c);
  }
  return plat::String(out.c_str());
}

plat::String duoFormBody(DuoParams params) {
  std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) {
    return std::strcmp(a.first.c_str(), b.first.c_str()) < 0;
  });
  plat::DString body;
  for (const auto& [name, value] : params) {
    if (body.length()) body.append("&");
    body.appendf("%s=%s", duoEncode(name).c_str(), duoEncode(value).c_str());
  }
  return plat::String(body.c_str());
}

plat::String duoSignature(const char* secretKey, const char* date, const char* method,
                          const char* host, const char* path, const char* body) {
  plat::SecureString canonical(
      plat::String::format("%s\n%s\n%s\n%s\n%s", date, method, host, path, body));
  crypto::HmacSha mac(160, int(std::strlen(secretKey)), secretKey);
  mac.update(canonical.length(), canonical.c_str());
  unsigned char digest[20];
  mac.final(digest, sizeof digest);
  return plat::binToHex(sizeof digest, digest);
}

http::HttpRequest* startDuoCall(http::HttpClient& client, const DuoApiKeys& keys, const char* path,
                                const DuoParams& params, plat::Time now, int timeoutMs,
                                http::HttpCallback* callback) {
  plat::String url = plat::String::format("https://%s%s", keys.apiHost.c_str(), path);
  std::unique_ptr<http::HttpRequest> request(client.createRequest("POST", url));
  plat::String body = duoFormBody(params);
  plat::String date = http::formatHttpDate(now);
  plat::String signature =
      duoSignature(keys.secretKey.c_str(), date, "POST", keys.apiHost.c_str(), path, body);
  plat::MBuf<unsigned char> bytes(reinterpret_cast<const unsigned char*>(body.c_str()),
                                  body.length());
  request->setBody("application/x-www-form-urlencoded", bytes);
  request->setHeader("Date", date);
  request->setBasicAuth(keys.integrationKey.c_str(), signature);
  if (timeoutMs > 0) request->setTimeout(timeoutMs);
  request->start(callback);
  return request.release();
}

const char* duoOptionalText(const plat::JsonObject& object, const char* name) {
  plat::SharedPtr<plat::JsonValue> v = object.getOptional(name);
  auto* s = v ? dynamic_cast<plat::JsonString*>(v.get()) : nullptr;
  return s ? s->c_str() : nullptr;
}

plat::SharedPtr<plat::JsonObject> duoAnswer(http::HttpRequest& request) {
  plat::SharedPtr<plat::MBuf<unsigned char>> body = request.responseBody();
  const char* type = http::findHeader(request.responseHeaders(), "Content-Type");
  plat::SharedPtr<plat::JsonValue> value = plat::JsonValue::parse(
      body ? body->data() : nullptr, body ? body->length() : 0, type ? type : "");
  plat::SharedPtr<plat::JsonObject> answer = plat::jsonAsObject(value);
  const char* stat = answer->get("stat")->asString().c_str();
  if (std::strcmp(stat, "OK") != 0) {
    const char* message = duoOptionalText(*answer, "message");
    int code = answer->get("code")->asNumber().asInt();
    plat::Exception e(0, "Duo call failed: %s (code=%d", message ? message : "", code);
    if (const char* detail = duoOptionalText(*answer, "message_detail"))
      e.appendf(", %s)", detail);
    else
      e.appendf(")");
    throw e;
  }
  return plat::jsonAsObject(answer->get("response"));
}

}  // namespace intText
