/*
 * Maps security-type numbers to names, key sizes and texts, and turns the list syntax of the
 * settings into numbers. parseSecTypeList tries each part as a single type's name and then as a
 * family, which appendFamily expands by key size. checkSecTypeList is a separate step, so a parsed
 * list is not yet known to fit on the wire.
 */
#include "kqcore/libs/rfb/SecTypes.h"

#include <strings.h>

#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/libs/rfb/RfbMessages.h"

namespace rfb {

namespace {

// In the order names are searched.
const struct {
  int number;
  const char* name;
} kNames[] = {
    {1, "None"},       {2, "TvqAuth"},    {5, "RA2_128"},     {13, "RA2r_128"},   {6, "RA2ne_128"},
    {129, "RA2_256"},  {133, "RA2r_256"}, {130, "RA2ne_256"}, {11, "SSO_128"},    {14, "SSOr_128"},
    {12, "SSOne_128"}, {131, "SSO_256"},  {134, "SSOr_256"},  {132, "SSOne_256"}, {7, "SSPI"},
    {8, "SSPIne"},     {9, "Ticket"},     {10, "Ticketne"},   {3, "S3"},          {4, "S3ne"},
    {15, "KvmMgmt"},   {30, "Ard"},
};

const struct {
  const char* name;
  int members[4];
} kFamilies[] = {
    {"RA2", {13, 133, 5, 129}},  {"RA2r", {13, 133}}, {"RA2ne", {6, 130}},
    {"SSO", {14, 134, 11, 131}}, {"SSOr", {14, 134}}, {"SSOne", {12, 132}},
};

// Adds the family's members in table order. A plain size must match exactly and a trailing plus
// also admits larger keys: RA2 with 256 gives 133 and 129, while RA2r with 128+ gives 13 and 133.
void appendFamily(const char* family, const char* size, std::vector<int>& out) {
  int bits = 0;
  const char* c = size;
  // The size must begin with a digit, so an empty or signed size adds nothing.
  if (!(*c >= '0' && *c <= '9') || !plat::strToInt(bits, &c)) return;
  bool orMore = strcmp(c, "+") == 0;
  if (*c && !orMore) return;
  for (const auto& f : kFamilies) {
    if (strcasecmp(f.name, family) != 0) continue;
    for (int m : f.members) {
      // Families with fewer than four members are padded with zeros.
      if (!m) break;
      int k = secTypeKeyBits(m);
      if (k == bits || (orMore && k > bits)) out.push_back(m);
    }
  }
}

}  // namespace

int secTypeKeyBits(int t) {
  if (t >= 3 && t <= 14) return 128;
  if (t >= 129 && t <= 134) return 256;
  return 0;
}

int secTypeAesBits(int t) {
  // Odd numbers encrypt, and so do the even 14 and 134: 5 gives 128 and 6 gives 0. Types 1 and 15
  // are odd but have no key size, so they give 0 too.
  return (t % 2 == 1 || t == 14 || t == 134) ? secTypeKeyBits(t) : 0;
}

bool secTypeIsNeOrReverse(int t) {
  switch (t) {
    case 6:
    case 12:
    case 13:
    case 14:
    case 130:
    case 132:
    case 133:
    case 134:
      return true;
    default:
      return false;
  }
}

const char* secTypeSecurityText(int t) {
  switch (secTypeAesBits(t)) {
    case 128:
      return rfbText("rfb_security_128_AES");
    case 256:
      return rfbText("rfb_security_256_AES");
    default:
      return rfbText("rfb_security_no_encryption");
  }
}

plat::String secTypeName(int t) {
  for (const auto& n : kNames)
    if (n.number == t) return plat::String(n.name);
  return plat::String::format("[unknown secType %d]", t);
}

int secTypeFromName(const char* name) {
  if (!name) return 0;
  for (const auto& n : kNames)
    if (strcasecmp(n.name, name) == 0) return n.number;
  return 0;
}

void parseSecTypeList(const char* text, std::vector<int>& out) {
  if (!text) return;
  // Splitting at commas and cutting at the colon both write into the text, so they work on a copy.
  plat::String copy(text);
  char* cursor = copy.data();
  while (cursor) {
    char* part = plat::strTok(&cursor, ',');
    if (!part || !*part) continue;
    // A full name wins over a family: RA2_256 adds just 129, while RA2 alone falls through with
    // size 0+ and adds 13, 133, 5 and 129.
    if (int n = secTypeFromName(part)) {
      out.push_back(n);
      continue;
    }
    char* colon = strchr(part, ':');
    const char* size = "0+";
    if (colon) {
      *colon = '\0';
      size = colon + 1;
    }
    appendFamily(part, size, out);
  }
}

void checkSecTypeList(const std::vector<int>& list) {
  if (int(list.size()) > kMaxSecTypesOffered)
    throw plat::Exception(0, "Too many security types configured (%d, at most %d)",
                          int(list.size()), kMaxSecTypesOffered);
  for (int t : list)
    if (t < 1 || t > 255)
      throw plat::Exception(0, "Security type %d cannot be offered (1 to 255 only)", t);
}

}  // namespace rfb
