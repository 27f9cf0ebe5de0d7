/*
 * Maps security type numbers to factories and decides from the configured lists and the
 * connection's flags which types are offered and may be created. The manager holds plain pointers
 * and owns no factory, so both destructors unlink the two sides and either may go first. Listing
 * and creation share findFactory() for the flag checks, and creation then also tests the number
 * against the configured list.
 */
#include "kqcore/libs/rfbsec/SSecTypeFactory.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SecTypes.h"

namespace rfbsec {

SSecTypeFactory::SSecTypeFactory(SSecTypeFactoryMgr* m, int first, int second) : mgr(m) {
  if (!mgr) return;
  if (first) mgr->setFactory(first, this);
  if (second) mgr->setFactory(second, this);
}

SSecTypeFactory::~SSecTypeFactory() {
  if (mgr) mgr->removeFactory(this);
}

SSecTypeFactoryMgr::~SSecTypeFactoryMgr() {
  // A factory that outlives the manager gets a null mgr, so its own destructor does not call back
  // into a destroyed registry.
  for (auto& f : factories)
    if (f.second->mgr == this) f.second->mgr = nullptr;
}

void SSecTypeFactoryMgr::setFactory(int number, rfbsec::SSecTypeFactory* factory) {
  if (factory)
    factories[number] = factory;
  else
    factories.erase(number);
}

void SSecTypeFactoryMgr::removeFactory(rfbsec::SSecTypeFactory* factory) {
  // One factory can stand under several numbers, so the whole map is scanned. Numbers since taken
  // over by another factory stay.
  for (auto it = factories.begin(); it != factories.end();)
    it = it->second == factory ? factories.erase(it) : std::next(it);
}

// With requiresPsk nothing is found, whatever the number. With requiresEnc a type needs a non-zero
// AES strength: 5 passes, 6 does not.
rfbsec::SSecTypeFactory* SSecTypeFactoryMgr::findFactory(int number, const io::IoFlag& flags) {
  auto it = factories.find(number);
  if (it == factories.end()) return nullptr;
  if (flags.count("requiresPsk")) return nullptr;
  if (flags.count("requiresEnc") && rfb::secTypeAesBits(number) == 0) return nullptr;
  if (!it->second->isAvailable(number, flags)) return nullptr;
  return it->second;
}

// Appends to out in configured order without clearing it, while names is overwritten with the full
// configured list, whatever the flags filtered out.
void SSecTypeFactoryMgr::getSecTypes(std::vector<int>& out, std::vector<plat::String>* names,
                                     const io::IoFlag& flags) {
  bool skipAuth = flags.count("skipAuth") != 0;
  const std::vector<int>& list = skipAuth ? skipAuthSecTypes : secTypes;
  bool requiresAuth = flags.count("requiresAuth") != 0;
  for (int n : list) {
    if (n == rfb::kSecTypeNone && requiresAuth) continue;
    if (findFactory(n, flags)) out.push_back(n);
  }
  if (names) *names = skipAuth ? skipAuthAuthNames : authNames;
}

std::unique_ptr<rfb::SSecType> SSecTypeFactoryMgr::create(int number, rfb::SProto* proto) {
  const io::IoFlag& flags = proto->getSConnection()->getIoFlags();
  rfbsec::SSecTypeFactory* f = findFactory(number, flags);
  if (!f) throw plat::Exception(0, "Security type %d not supported", number);
  const std::vector<int>& list = flags.count("skipAuth") ? skipAuthSecTypes : secTypes;
  bool accepted = false;
  // A transferred connection needs only equal AES strength: with 133 configured, 129 is accepted
  // because both are 256-bit, but with only 5 configured it is refused. An empty list accepts
  // nothing in either branch.
  if (flags.count("connTransfer")) {
    for (int n : list) accepted = accepted || rfb::secTypeAesBits(n) == rfb::secTypeAesBits(number);
  } else {
    for (int n : list) accepted = accepted || n == number;
  }
  if (!accepted)
    throw plat::Exception(0, "Security type %s not configured", rfb::secTypeName(number).c_str());
  return f->create(number, proto);
}

}  // namespace rfbsec
