/*
 * Checks the RADIUS settings and describes what is wrong with them as translated text for display.
 * The settings are read afresh on each call and tried out with the parsers themselves, whose
 * exceptions become list items. An empty result means that no problem was found.
 */
#include "libs/intText/radius/RadiusConfig.h"

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/intText/radius/RadiusClient.h"
#include "libs/intText/radius/RadiusMessages.h"
#include "libs/intText/radius/RadiusParams.h"

namespace intText {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Stricter than the client, which skips a bad entry: here one bad entry fails the whole list.
bool serversUsable() {
  std::vector<plat::String> entries = radiusServerEntries(radiusServerParam().c_str());
  if (entries.empty()) return false;
  for (const plat::String& e : entries) {
    try {
      plat::String host;
      int port = 0;
      io::parseEndpoint(e, host, &port, RadiusClient::kDefaultPort, 0);
    } catch (plat::Exception&) {
      return false;
    }
  }
  return true;
}

bool secretUsable() {
  plat::MBuf<unsigned char> stored(0, true);
  radiusSecretParam().getBinary(stored);
  stored.setWipe(true);
  try {
    plat::SecureString secret = plat::deobfuscatePassword(stored);
    // An empty secret counts the same as one that cannot be decoded.
    return !secret.empty();
  } catch (plat::Exception&) {
    return false;
  }
}

}  // namespace

// Blank entries vanish: " a, ,b" gives "a" and "b", and null gives an empty list.
std::vector<plat::String> radiusServerEntries(const char* text) {
  std::vector<plat::String> out;
  if (!text) return out;
  const char* p = text;
  for (;;) {
    const char* end = p;
    while (*end && *end != ',') end++;
    const char* a = p;
    const char* b = end;
    while (a < b && isBlank(*a)) a++;
    while (b > a && isBlank(b[-1])) b--;
    if (b > a) out.push_back(plat::strDup(a, int(b - a)));
    if (!*end) break;
    p = end + 1;
  }
  return out;
}

plat::String radiusConfigProblems() {
  registerRadiusTranslations();
  plat::DString list;
  auto add = [&list](const char* key) {
    // The line break goes before each item but the first, so the text never ends in one.
    list.appendf("%s- %s", list.c_str()[0] ? "\n" : "", LOC_TRANSLATE(key));
  };
  if (!serversUsable()) add("intText_radius_event_misconfigured_addr");
  if (!secretUsable()) add("intText_radius_event_misconfigured_secret");
  const char* address = radiusAddressParam().c_str();
  if (!*address) {
    // A request needs a NAS identifier or a bind address, so a missing address matters only when
    // both are empty.
    if (!*radiusNasIdParam().c_str()) add("intText_radius_event_misconfigured_missing_bind");
  } else {
    try {
      io::IpInfo ip(address, 0);
    } catch (plat::Exception&) {
      add("intText_radius_event_misconfigured_invalid_bind");
    }
  }
  return plat::String(list.c_str());
}

}  // namespace intText
