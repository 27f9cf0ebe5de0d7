/*
 * Translates between authentication method numbers and their names, and moves the request list
 * over a stream. The list functions write or read a 16-bit count and leave each record to
 * AuthRequest, so both directions must keep the same field order. Nothing is kept between calls.
 */
#include "kqcore/libs/kqauth/AuthMethod.h"

#include <strings.h>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace kqauth {

namespace {
// Entry i names method i + 1, so the order must follow the AuthMethod enum: "PublicKey" at index 2
// is number 3.
const char* const kNames[] = {"UserPasswd", "InteractiveText", "PublicKey", "SingleSignOn",
                              "PeerToken"};
constexpr uint32_t kCount = sizeof kNames / sizeof kNames[0];
}  // namespace

plat::String authMethodName(uint32_t method) {
  if (method >= 1 && method <= kCount) return plat::String(kNames[method - 1]);
  return plat::String::format("[unknown authMethod %d]", int(method));
}

uint32_t authMethodFromName(const char* name) {
  if (!name) return 0;
  for (uint32_t i = 0; i < kCount; i++)
    if (strcasecmp(name, kNames[i]) == 0) return i + 1;
  return 0;
}

void AuthRequest::write(rdr::OutStream& out) const {
  // The length travels in 16 bits. A longer block would send a cut-off length, and the reader
  // would take the rest of the data for the next record.
  PLAT_ASSERT(data.length() < 65536);
  out.writeU16(uint16_t(method));
  out.writeU16(uint16_t(data.length()));
  out.writeBytes(data.data(), data.length());
}

void AuthRequest::read(rdr::InStream& in) {
  method = in.readU16();
  int len = in.readU16();
  plat::MBuf<unsigned char> buf(len);
  const uint8_t* p = in.readBytes(buf.data(), len);
  // readBytes may hand back a pointer other than the buffer it was given; only then do the bytes
  // still have to be copied.
  if (len && p != buf.data()) plat::copyBytes(buf.data(), p, uint64_t(len));
  data = std::move(buf);
}

void writeAuthRequests(rdr::OutStream& out, const AuthRequests& requests) {
  PLAT_ASSERT(requests.size() < 65536);
  out.writeU16(uint16_t(requests.size()));
  for (const AuthRequest& r : requests) r.write(out);
}

void readAuthRequests(rdr::InStream& in, AuthRequests& requests) {
  int n = in.readU16();
  requests.clear();
  requests.reserve(size_t(n));
  for (int i = 0; i < n; i++) {
    AuthRequest r;
    r.read(in);
    requests.push_back(std::move(r));
  }
}

const AuthRequest* findAuthRequest(const AuthRequests& requests, uint32_t method) {
  for (const AuthRequest& r : requests)
    if (r.method == method) return &r;
  return nullptr;
}

}  // namespace kqauth
