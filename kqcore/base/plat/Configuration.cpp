#include "kqcore/base/plat/Configuration.h"

#include <strings.h>

#include <algorithm>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace plat {

namespace {

// Aliases naming one another would expand for ever.
constexpr int kMaxAliasDepth = 16;

bool sameText(const String& a, const String& b) {
  return a == b;
}

}  // namespace

// ---- Iterator ----

Configuration::Iterator::Iterator(const Configuration& group, bool recursive)
    : recursive_(recursive) {
  pending_.push_back(&group);
  next();
}

ConfigParameter* Configuration::Iterator::next() {
  if (current_) {
    current_ = current_->getNext();
    if (current_) return current_;
  }
  while (!pending_.empty()) {
    group_ = pending_.front();
    pending_.pop_front();
    if (recursive_)
      for (Configuration* c : group_->children_) pending_.push_back(c);
    current_ = group_->first_;
    if (current_) break;
  }
  return current_;
}

// ---- Construction ----

Configuration::Configuration(const char* name, const char* descKey)
    : name_(name), descKey_(descKey) {}

Configuration::Configuration(const Configuration& other)
    : name_(other.name_), descKey_(other.descKey_) {
  copyAliases(other);
  copyFrom(other, true, true);
}

Configuration& Configuration::operator=(const Configuration& other) {
  copyAliases(other);
  copyFrom(other, true, true);
  return *this;
}

Configuration::~Configuration() {
  first_ = nullptr;
  ownedParams_.clear();
}

Configuration& Configuration::global() {
  static Configuration g("Global", "plat_configuration_global_params");
  return g;
}

void Configuration::clear() {
  first_ = nullptr;
  ownedParams_.clear();
}

// ---- Look-up ----

ConfigParameter* Configuration::get(const char* name, bool recurse) const {
  if (!name) return nullptr;
  for (ConfigParameter* p = first_; p; p = p->getNext())
    if (strcasecmp(p->getName(), name) == 0) return p;
  if (recurse)
    for (Configuration* c : children_)
      if (ConfigParameter* p = c->get(name, true)) return p;
  return nullptr;
}

ConfigParameter* Configuration::getParam(const char* name) const {
  ConfigParameter* p = get(name, true);
  if (!p) throw Exception(0, "Parameter %s not found", name ? name : "");
  return p;
}

#define PLAT_TYPED_GETTER(fn, T)                 \
  T* Configuration::fn(const char* name) const { \
    T* p = dynamic_cast<T*>(getParam(name));     \
    PLAT_ASSERT_THROW(p);                        \
    return p;                                    \
  }
PLAT_TYPED_GETTER(getBoolParam, BoolParameter)
PLAT_TYPED_GETTER(getIntParam, IntParameter)
PLAT_TYPED_GETTER(getStringParam, StringParameter)
PLAT_TYPED_GETTER(getEnumParam, EnumParameter)
PLAT_TYPED_GETTER(getBinaryParam, BinaryParameter)
PLAT_TYPED_GETTER(getS64Param, S64Parameter)
#undef PLAT_TYPED_GETTER

bool Configuration::getBool(const char* name, bool def) const {
  try {
    return getBoolParam(name)->getValue();
  } catch (Exception&) {
    return def;
  }
}

// ---- Setting by name ----

bool Configuration::set(const char* name, const char* value, int priority) {
  return setDepth(name, value, priority, 0);
}

bool Configuration::set(const char* name, int nameLen, const char* value, int priority) {
  String n = strDup(name, nameLen);
  return setDepth(n, value, priority, 0);
}

String Configuration::whyRefused(const char* name) const {
  if (!name) name = "";
  if (const ConfigParameter* p = get(name, true))
    return String::format("Invalid value for parameter '%s'", p->getName());
  std::vector<const Configuration*> groups{this};
  for (size_t i = 0; i < groups.size(); i++) {
    if (groups[i]->aliases_.count(name))
      return String::format("Invalid value for parameter '%s'", name);
    groups.insert(groups.end(), groups[i]->children_.begin(), groups[i]->children_.end());
  }
  return String::format("The parameter '%s' does not exist", name);
}

bool Configuration::setDepth(const char* name, const char* value, int priority, int depth) {
  if (!name) return false;
  auto a = aliases_.find(name);
  if (a == aliases_.end()) return setOwn(name, value, priority, depth);
  if (depth >= kMaxAliasDepth) return false;
  ParamValueMap expanded;
  if (!a->second->expand(name, value, expanded)) return false;
  if (expanded.empty()) return true;
  bool any = false;
  for (auto& [target, v] : expanded)
    if (setDepth(target, v, priority, depth + 1)) any = true;
  return any;
}

bool Configuration::setOwn(const char* name, const char* value, int priority, int depth) {
  for (ConfigParameter* p = first_; p; p = p->getNext())
    if (strcasecmp(p->getName(), name) == 0) return p->setParam(value, priority);
  for (Configuration* c : children_)
    if (c->setDepth(name, value, priority, depth)) return true;
  return false;
}

// ---- Structure ----

void Configuration::setChild(Configuration* group, bool add) {
  auto it = std::find(children_.begin(), children_.end(), group);
  if (add) {
    if (it == children_.end()) children_.push_back(group);
  } else {
    children_.erase(std::remove(children_.begin(), children_.end(), group), children_.end());
  }
}

void Configuration::addAlias(const char* name, ParameterAlias* alias) {
  auto it = aliases_.find(name);
  if (it != aliases_.end()) aliases_.erase(it);
  aliases_.emplace(String(name), alias);
}

void Configuration::copyAliases(const Configuration& other) {
  for (auto& [n, a] : other.aliases_)
    if (!aliases_.count(n)) aliases_.emplace(n, a);
}

void Configuration::adopt(ConfigParameter* param) {
  ownedParams_.emplace_back(param);
}

BoolParameter* Configuration::addBoolParam(const char* name, const char* locDesc, bool def,
                                           bool advanced, const char* flags) {
  auto* p = new BoolParameter(name, LocDesc(locDesc), def, advanced, this, flags);
  adopt(p);
  return p;
}

IntParameter* Configuration::addIntParam(const char* name, const char* locDesc, int def,
                                         bool advanced, int min, int max, const char* flags) {
  auto* p = new IntParameter(name, LocDesc(locDesc), def, advanced, this, min, max, flags);
  adopt(p);
  return p;
}

StringParameter* Configuration::addStringParam(const char* name, const char* locDesc,
                                               const char* def, bool advanced, const char* flags) {
  auto* p = new StringParameter(name, LocDesc(locDesc), def, advanced, this, flags);
  adopt(p);
  return p;
}

EnumParameter* Configuration::addEnumParam(const char* name, const char* locDesc, const char* def,
                                           const char* const* options, bool advanced,
                                           const char* flags) {
  auto* p = new EnumParameter(name, LocDesc(locDesc), def, options, advanced, this, flags);
  adopt(p);
  return p;
}

BinaryParameter* Configuration::addBinaryParam(const char* name, const char* locDesc, int defLen,
                                               const unsigned char* defBytes, bool advanced,
                                               const char* flags) {
  auto* p = new BinaryParameter(name, LocDesc(locDesc), defLen, defBytes, advanced, this, flags);
  adopt(p);
  return p;
}

S64Parameter* Configuration::addS64Param(const char* name, const char* locDesc, int64_t def,
                                         bool advanced, const char* flags) {
  auto* p = new S64Parameter(name, LocDesc(locDesc), def, advanced, this, flags);
  adopt(p);
  return p;
}

// ---- Copying and comparing ----

void Configuration::copyFrom(const Configuration& other, bool createMissing, bool recurse) {
  // Collected first: clones join this group's list while we walk.
  std::vector<ConfigParameter*> params;
  for (Iterator it(other, recurse); it.get(); it.next()) params.push_back(it.get());
  for (ConfigParameter* q : params) {
    if (ConfigParameter* r = get(q->getName(), recurse)) {
      r->copyValues(q);
    } else if (createMissing) {
      adopt(q->clone(this));
    }
  }
}

void Configuration::applyDifferences(const Configuration& changed, const Configuration& base) {
  std::vector<ConfigParameter*> params;
  for (Iterator it(changed, true); it.get(); it.next()) params.push_back(it.get());
  for (ConfigParameter* c : params) {
    ConfigParameter* b = base.get(c->getName(), true);
    if (!b) continue;
    String cv = c->getValueStr();
    if (!sameText(cv, b->getValueStr())) set(c->getName(), cv, c->getPriority());
  }
}

bool Configuration::sameValues(const Configuration& a, const Configuration& b) {
  for (Iterator it(a, true); it.get(); it.next()) {
    ConfigParameter* q = b.get(it.get()->getName(), true);
    if (!q || !sameText(it.get()->getValueStr(), q->getValueStr())) return false;
  }
  return true;
}

void Configuration::listDifferences(DString& out, const Configuration& a, const Configuration& b) {
  out.clear();
  bool first = true;
  for (Iterator it(a, true); it.get(); it.next()) {
    ConfigParameter* q = b.get(it.get()->getName(), true);
    if (!q || sameText(it.get()->getValueStr(), q->getValueStr())) continue;
    if (!first) out.append(",");
    out.append(it.get()->getName());
    first = false;
  }
}

void Configuration::getValuesAtPriority(int priority, ParamValueMap& out) const {
  for (Iterator it(*this, true); it.get(); it.next()) {
    ConfigParameter* p = it.get();
    if (!p->hasPriority(priority)) continue;
    out[String(p->getName())] = p->getValues()[priority];
  }
}

// ---- Rewriting stored settings ----

void Configuration::canonicalize(CanonicalizeCallback& store) {
  for (auto& [name, alias] : aliases_) {
    String v;
    if (!store.getValue(name, &v)) continue;
    ParamValueMap expanded;
    if (alias->expand(name, v, expanded)) {
      for (auto& [target, value] : expanded) {
        String existing;
        if (!store.getValue(target, &existing)) store.setValue(target, value);
      }
    }
    store.removeValue(name);
  }
  for (Configuration* c : children_) c->canonicalize(store);
}

}  // namespace plat
