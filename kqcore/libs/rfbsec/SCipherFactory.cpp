/*
 * Maps suite numbers to the factories that build their ciphers and filters them by what the
 * transport's flags demand. Factories register while being constructed and leave when destroyed;
 * both sides hold raw pointers, so whichever goes first clears itself from the other. Listing,
 * availability and creation go through findFactory, so a suite the flags rule out is neither
 * offered nor created.
 */
#include "kqcore/libs/rfbsec/SCipherFactory.h"

#include <algorithm>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace rfbsec {

SCipherFactory::SCipherFactory(SCipherFactoryMgr* m, int first, int second) : mgr(m) {
  if (!mgr) return;
  if (first) mgr->setFactory(first, this);
  if (second) mgr->setFactory(second, this);
}

SCipherFactory::~SCipherFactory() {
  if (mgr) mgr->removeFactory(this);
}

SCipherFactoryMgr::~SCipherFactoryMgr() {
  // The mgr field is public, so a factory that now points at another manager is left as it is.
  for (rfbsec::SCipherFactory* f : registered)
    if (f->mgr == this) f->mgr = nullptr;
}

void SCipherFactoryMgr::setFactory(int suite, rfbsec::SCipherFactory* factory) {
  if (factory) {
    factories[suite] = factory;
    registered.insert(factory);
  } else {
    factories.erase(suite);
  }
}

void SCipherFactoryMgr::removeFactory(rfbsec::SCipherFactory* factory) {
  registered.erase(factory);
  // One factory can sit under several suites, so the whole map is walked. Entries that a later
  // registration took over belong to another factory and stay.
  for (auto it = factories.begin(); it != factories.end();)
    it = it->second == factory ? factories.erase(it) : std::next(it);
}

rfbsec::SCipherFactory* SCipherFactoryMgr::findFactory(int suite, const io::IoFlag& flags) {
  auto it = factories.find(suite);
  if (it == factories.end()) return nullptr;
  rfb::CipherSuite id = rfb::CipherSuite(suite);
  // 0x0204 counts as having no GCM key bits, so requiresEnc drops it even though its cipher starts
  // out encrypting.
  if (flags.count("requiresEnc") && rfb::cipherSuiteGcmKeyBits(id) == 0) return nullptr;
  if (flags.count("requiresPsk") && !rfb::cipherSuiteUsesPsk(id)) return nullptr;
  // Suites without record protection only run over a secure transport.
  if (!flags.count("secureTransport") && rfb::cipherSuiteKeyBits(id) < 1) return nullptr;
  return it->second;
}

void SCipherFactoryMgr::getCipherSuites(std::vector<int>& out, const io::IoFlag& flags) {
  for (int s : cipherSuites)
    if (findFactory(s, flags)) out.push_back(s);
}

bool SCipherFactoryMgr::isAvailable(int suite, const std::vector<rfb::PskEntry>& entries,
                                    rfb::SConnection* conn) {
  rfbsec::SCipherFactory* f = findFactory(suite, conn->getIoFlags());
  return f && f->isAvailable(suite, entries, conn);
}

std::unique_ptr<rfb::SCipher> SCipherFactoryMgr::create(int suite, rfb::SConnection* conn) {
  rfbsec::SCipherFactory* f = findFactory(suite, conn->getIoFlags());
  if (!f) throw plat::Exception(0, "Cipher suite %d not supported", suite);
  // findFactory does not look at the configured list, so a registered suite the owner left out is
  // caught here.
  if (std::find(cipherSuites.begin(), cipherSuites.end(), suite) == cipherSuites.end())
    throw plat::Exception(0, "Cipher suite %s not configured",
                          rfb::cipherSuiteName(rfb::CipherSuite(suite)).c_str());
  return f->create(suite, conn);
}

bool cipherFactoriesOfferSecureTransport(rfb::SCipherFactoryMgr* mgr) {
  io::IoFlag flags;
  flags.insert(plat::String("secureTransport"));
  std::vector<int> suites;
  mgr->getCipherSuites(suites, flags);
  return !suites.empty();
}

}  // namespace rfbsec
