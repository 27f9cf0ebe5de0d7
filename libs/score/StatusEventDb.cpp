/*
 * Reads status events back out of database nodes and hands recovery requests to registered
 * resolvers. acceptNode tests a node's severity, recovery and resolver; toEvent, which getEvent
 * and getAllEvents share, relies on the same limits and asserts the two ranges. Resolvers enter
 * the map by name when constructed, and resolve looks there for the name an event carries.
 */
#include "libs/score/StatusEventDb.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/plat/Assert.h"

namespace score {

namespace {

bool isValidSeverity(uint32_t sev) {
  return sev <= StatusEvent::kMaxSeverity;
}
bool isValidRecovery(uint32_t rec) {
  return rec <= StatusEvent::kMaxRecovery;
}

// A plain decimal number within u32; false for anything else.
bool parseDecimal(const char* text, uint32_t* value) {
  // strtoul itself would skip leading spaces and take a sign, turning "-1" into a huge value, so
  // the first character must be a digit.
  if (!text || *text < '0' || *text > '9') return false;
  // strtoul sets errno on overflow but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  // Where unsigned long has 64 bits, 4294967296 converts without an error, so the range is tested
  // too.
  if (errno || *end || v > 0xFFFFFFFFul) return false;
  *value = uint32_t(v);
  return true;
}

uint32_t decimalAttr(const StatusDb::Node& node, const char* name) {
  uint32_t v = 0;
  // Missing or malformed text leaves v at 0.
  parseDecimal(node.getAttr(name), &v);
  return v;
}

}  // namespace

StatusEventDb::Resolver::Resolver(StatusEventDb* db, const char* name) : name_(name), db_(db) {
  // The map holds a bare pointer, and the destructor uses the database again, so the database must
  // outlive the resolver.
  db_->resolvers_[name_.c_str()] = this;
}

StatusEventDb::Resolver::~Resolver() {
  auto it = db_->resolvers_.find(name_.c_str());
  if (it != db_->resolvers_.end()) db_->resolvers_.erase(it);
}

std::unique_ptr<StatusEvent> StatusEventDb::toEvent(const Node& node) {
  uint32_t sev = node.getOrder();
  PLAT_ASSERT_MSG(isValidSeverity(sev), "Out of range severity value %d", int(sev));
  auto ev = std::make_unique<StatusEvent>(node.getName(), sev, node.getAttr("title"),
                                          node.getAttr("description"), node.getAttr("solution"));
  if (node.getAttr("recovery")) {
    uint32_t rec = decimalAttr(node, "recovery");
    PLAT_ASSERT_MSG(isValidRecovery(rec), "Out of range recovery value %d", int(rec));
    ev->setRecovery(rec, node.getAttr("resolver"), decimalAttr(node, "recFlags"));
  }
  return ev;
}

bool StatusEventDb::acceptNode(const Node& node) const {
  if (!isValidSeverity(node.getOrder())) return false;
  const char* recText = node.getAttr("recovery");
  if (!recText) return true;
  uint32_t rec = 0, flags = 0;
  if (!parseDecimal(recText, &rec) || !isValidRecovery(rec)) return false;
  const char* flagText = node.getAttr("recFlags");
  if (flagText && !parseDecimal(flagText, &flags)) return false;
  const char* resolver = node.getAttr("resolver");
  // setRecovery would throw for these, so the node is refused here.
  return !((rec == 1 || rec == 2) && (!resolver || !*resolver));
}

std::unique_ptr<StatusEvent> StatusEventDb::getEvent(const char* id) const {
  Node* node = findNode(id);
  if (!node || !id || std::strchr(id, '/')) return nullptr;
  return toEvent(*node);
}

std::vector<std::unique_ptr<StatusEvent>> StatusEventDb::getAllEvents() const {
  std::vector<std::unique_ptr<StatusEvent>> out;
  for (const auto& c : root().children()) out.push_back(toEvent(*c));
  return out;
}

uint32_t StatusEventDb::worstSeverity(int* count) const {
  uint32_t worst = 0;
  int n = 0;
  for (const auto& c : root().children()) {
    // The first node is taken whatever its order, so severity 0 is counted too: orders 1, 2, 0, 2
    // give 2 with a count of 2.
    if (n == 0 || c->getOrder() > worst) {
      worst = c->getOrder();
      n = 1;
    } else if (c->getOrder() == worst) {
      n++;
    }
  }
  if (count) *count = n;
  return worst;
}

bool StatusEventDb::hasResolver(const char* name) const {
  return name && resolvers_.count(name) != 0;
}

void StatusEventDb::resolve(const StatusEvent& event) {
  if (event.resolver.isNull()) return;
  auto it = resolvers_.find(event.resolver.c_str());
  // An event whose resolver is not registered is ignored.
  if (it != resolvers_.end()) it->second->resolve(event.id.c_str());
}

}  // namespace score
