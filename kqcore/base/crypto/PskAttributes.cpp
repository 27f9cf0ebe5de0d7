/*
 * Carries pre-shared keys as prefixed hex texts inside a set of transport flags, and reads them
 * back. makePskAttributes encodes through addFlag; readPskAttributes finds and decodes each text
 * through decodeFlag and fails as a whole if the set does not fit what the caller asked for. The
 * display functions recognise the key texts by the same prefixes.
 */
#include "kqcore/base/crypto/PskAttributes.h"

#include <cstring>
#include <utility>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"

namespace crypto {

namespace {

const char kMyPsk[] = "myPsk=";
const char kPeerPsk[] = "peerPsk=";
const char kPeerRsaHash[] = "peerRsaHash=";

void addFlag(plat::StringSet& flags, const char* prefix, int len, const unsigned char* value) {
  plat::SecureString hex(plat::binToHex(len, value));
  plat::DString text;
  // Room for the whole text is reserved first, so that the appends need not regrow a buffer
  // holding key digits.
  text.reserve(int(strlen(prefix)) + hex.length() + 1);
  text.append(prefix);
  text.append(hex.c_str());
  plat::String flag = plat::String::adopt(text.release());
  flags.insert(std::move(flag));
}

// The first text with the prefix in the set's order, or null.
const char* findFlag(const plat::StringSet& flags, const char* prefix) {
  // A text starting with the prefix sorts at or after the prefix itself, so the first match, if
  // there is one, is exactly at lower_bound. With both "myPsk=00" and "myPsk=01" present, only the
  // first is used.
  auto it = flags.lower_bound(prefix);
  if (it == flags.end() || !plat::strStartsWith(*it, prefix)) return nullptr;
  return it->c_str();
}

bool decodeFlag(const plat::StringSet& flags, const char* prefix, plat::MBuf<unsigned char>& out) {
  const char* flag = findFlag(flags, prefix);
  if (!flag) return false;
  plat::MBuf<unsigned char> bytes(0, true);
  if (!plat::hexToBin(flag + strlen(prefix), &bytes)) return false;
  bytes.setWipe(true);
  out.setWipe(true);
  out = std::move(bytes);
  return true;
}

}  // namespace

void makePskAttributes(plat::StringSet& flags, int myLen, const unsigned char* myKey, int peerLen,
                       const unsigned char* peerKey, int rsaHashLen,
                       const unsigned char* peerRsaHash) {
  addFlag(flags, kMyPsk, myLen, myKey);
  addFlag(flags, kPeerPsk, peerLen, peerKey);
  if (rsaHashLen > 0) addFlag(flags, kPeerRsaHash, rsaHashLen, peerRsaHash);
}

void readPskAttributes(const plat::StringSet& flags, plat::MBuf<unsigned char>& myKey,
                       plat::MBuf<unsigned char>& peerKey, plat::MBuf<unsigned char>* peerRsaHash) {
  // Decoding goes into locals, so a failure throws before the caller's buffers are touched.
  plat::MBuf<unsigned char> mine(0, true), peer(0, true), hash(0, true);
  bool ok = decodeFlag(flags, kMyPsk, mine) && decodeFlag(flags, kPeerPsk, peer);
  if (ok) {
    bool haveHash = decodeFlag(flags, kPeerRsaHash, hash);
    ok = peerRsaHash ? haveHash : !haveHash;
  }
  if (!ok) throw plat::Exception("PSK not available for connection");
  myKey.setWipe(true);
  peerKey.setWipe(true);
  myKey = std::move(mine);
  peerKey = std::move(peer);
  if (peerRsaHash) {
    peerRsaHash->setWipe(true);
    *peerRsaHash = std::move(hash);
  }
}

bool isSecretIoFlag(const char* flag) {
  // A further secret prefix has to be added both here and in ioFlagDisplayText, which tests the
  // prefixes itself.
  return plat::strStartsWith(flag, kMyPsk) || plat::strStartsWith(flag, kPeerPsk);
}

plat::String ioFlagDisplayText(const char* flag) {
  if (plat::strStartsWith(flag, kMyPsk)) return plat::String::format("%s<hidden>", kMyPsk);
  if (plat::strStartsWith(flag, kPeerPsk)) return plat::String::format("%s<hidden>", kPeerPsk);
  return plat::strDup(flag);
}

}  // namespace crypto
