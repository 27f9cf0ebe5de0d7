/*
 * Finds authentication method factories by number and passes create and offer calls on to them. A
 * factory enters its manager when constructed and leaves it when destroyed; the manager keeps
 * plain pointers and owns none of them. Before a negotiation starts, getFlows narrows the
 * configured flows to those whose steps can be served, and createNoneSession supplies the session
 * for a flow without steps.
 */
#include "kqcore/libs/kqauth/SAuthFactory.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/kqauth/SAuth.h"
#include "kqcore/libs/kqauth/SSession.h"

namespace kqauth {

SAuthFactory::SAuthFactory(SAuthFactoryMgr* mgr, int method) : mgr(mgr) {
  if (mgr && method) mgr->registerFactory(method, this);
}

SAuthFactory::~SAuthFactory() {
  if (mgr) mgr->removeFactory(this);
}

bool SAuthFactory::writeRequestData(int, SConn*, rdr::OutStream&) {
  return true;
}

// The manager is itself a factory, but with a null manager and number 0, so it is not registered
// anywhere.
SAuthFactoryMgr::SAuthFactoryMgr() : SAuthFactory(nullptr, 0) {}

SAuthFactoryMgr::~SAuthFactoryMgr() {
  // Factories that outlive the manager must not reach back into it.
  for (auto& f : factories)
    if (f.second->getMgr() == this) f.second->mgr = nullptr;
}

std::unique_ptr<SAuth> SAuthFactoryMgr::create(int method, SConn* conn, int dataLength,
                                               const uint8_t* data) {
  SAuthFactory* f = getFactory(method);
  if (!f) throw plat::Exception(0, "Auth method %d not supported", method);
  return f->create(method, conn, dataLength, data);
}

bool SAuthFactoryMgr::writeRequestData(int method, SConn* conn, rdr::OutStream& out) {
  SAuthFactory* f = getFactory(method);
  // A method without a factory yields false here, which drops it from the offer, whereas create
  // throws.
  return f && f->writeRequestData(method, conn, out);
}

void SAuthFactoryMgr::getFlows(SAuthFlows& out, const io::IoFlag& flags) {
  const SAuthFlows& src = flags.count("skipAuth") ? skipAuthFlows : flows;
  bool requiresAuth = flags.count("requiresAuth") != 0;
  for (const AuthFlow& flow : src) {
    bool usable;
    if (flow.empty()) {
      usable = noneFactory && !requiresAuth;
    } else {
      usable = true;
      // One step without a factory rules out the whole flow: with factories for 1 and 2, {1, 2}
      // stays and {3} goes.
      for (const AuthStep& s : flow)
        if (!getFactory(int(s.method))) usable = false;
    }
    if (usable) out.push_back(flow);
  }
}

std::unique_ptr<SSession> SAuthFactoryMgr::createNoneSession() {
  if (!noneFactory) throw plat::Exception("None auth method not supported");
  return noneFactory->create("None");
}

void SAuthFactoryMgr::registerFactory(int method, SAuthFactory* factory) {
  if (factory)
    factories[method] = factory;
  else
    factories.erase(method);
}

void SAuthFactoryMgr::removeFactory(SAuthFactory* factory) {
  // Walks the whole map because one factory may stand under several numbers; erase returns the
  // next valid iterator.
  for (auto it = factories.begin(); it != factories.end();)
    it = it->second == factory ? factories.erase(it) : std::next(it);
}

SAuthFactory* SAuthFactoryMgr::getFactory(int method) const {
  auto it = factories.find(method);
  return it == factories.end() ? nullptr : it->second;
}

}  // namespace kqauth
