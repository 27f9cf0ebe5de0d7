/*
 * Answers questions about a security type from its number, and passes session and completion calls
 * on through the protocol object.
 */
#include "kqcore/libs/rfb/SSecType.h"

#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SecTypes.h"

namespace rfb {

SSecType::SSecType(int number, SProto* proto) : number(number), proto(proto) {
  // secTypeName returns a temporary string, so the name is copied; getName can then return a
  // pointer that lasts as long as this object.
  plat::strCopy(name_, secTypeName(number).c_str(), sizeof name_);
}

bool SSecType::isEncrypting() {
  return secTypeIsEncrypting(number);
}

int SSecType::getKeyBits() {
  return secTypeAesBits(number);
}

const char* SSecType::getName() {
  return name_;
}

const char* SSecType::getSecurityText() {
  return secTypeSecurityText(number);
}

SConnection* SSecType::getConnection() {
  return proto->getSConnection();
}

kqauth::SSession* SSecType::getSession() {
  return getConnection()->getSession();
}

void SSecType::setSession(std::unique_ptr<kqauth::SSession> s) {
  getConnection()->setSession(std::move(s));
}

void SSecType::securityComplete() {
  proto->securityComplete();
}

}  // namespace rfb
