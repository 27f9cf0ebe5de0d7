/*
 * Turns permission texts into one state per letter, combines and compares such sets, and keeps the
 * process-wide registry of letters and groups. A group letter is expanded when a text is parsed,
 * so a set holds plain letters only, and later registrations do not change it. The constructors
 * and the public registry functions first make sure that the built-in letters exist. Beside its
 * states a set keeps a text, which the combining operations keep, adopt or drop to match the
 * result.
 */
#include "kqcore/libs/kqauth/Permissions.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"

namespace kqauth {

namespace {

constexpr char minCode = 'a';
constexpr int nCodes = Permissions::kLetters;

struct GroupMembers {
  bool member[nCodes] = {};
};

struct Registry {
  std::vector<PermissionDefn> defns;
  std::map<char, GroupMembers> permissionGroupDefns;
};

Registry& registry() {
  // Allocated once and never deleted, so that static PermissionRegistration objects can still
  // unregister their letters while the process exits.
  static Registry* r = new Registry;
  return *r;
}

// The pointer leads into the vector, so it must not be kept across a registration or removal.
const PermissionDefn* findDefn(char code) {
  for (const PermissionDefn& d : registry().defns)
    if (d.letter == code) return &d;
  return nullptr;
}

void addDefn(char code, const char* description, const char* groups, const char* params) {
  Registry& r = registry();
  auto& permissionGroupDefns = r.permissionGroupDefns;
  // parse looks for a group before a plain letter. A permission that shared its letter with a
  // group could not be set by itself, so such a code is refused.
  PLAT_ASSERT(code >= minCode && code < minCode + nCodes &&
              permissionGroupDefns.find(code) == permissionGroupDefns.end());
  PLAT_ASSERT(!lookupPermissionDefn(code));
  PermissionDefn d{code, plat::String(description ? description : ""), {}};
  if (params) {
    const char* p = params;
    // Splits at the commas; the last or only name is passed with length -1.
    // "AcceptCutText,SendCutText" gives two entries.
    for (;;) {
      const char* comma = strchr(p, ',');
      d.relatedParams.push_back(plat::strDup(p, comma ? int(comma - p) : -1));
      if (!comma) break;
      p = comma + 1;
    }
  }
  // New letters go in front of 'q' to keep it last. Until 'q' is defined the search yields the
  // end, and the letter is appended.
  auto q = std::find_if(r.defns.begin(), r.defns.end(),
                        [](const PermissionDefn& e) { return e.letter == 'q'; });
  r.defns.insert(q, std::move(d));
  for (const char* g = groups; g && *g; g++)
    r.permissionGroupDefns[*g].member[code - minCode] = true;
}

// The letters this library owns; once per process.
void ensureBuiltins() {
  static bool done = false;
  if (done) return;
  // Set before the definitions are added: addDefn calls lookupPermissionDefn, which comes back
  // here and would otherwise recurse without end.
  done = true;
  registerKqauthMessages();
  // The descriptions are looked up this one time, in the language of the thread that gets here
  // first.
  addDefn('s', kqauthText("kqauth_permissions_view_desc"), "fdv", nullptr);
  addDefn('k', kqauthText("kqauth_permissions_keyevents_desc"), "fdi", "AcceptKeyEvents");
  addDefn('p', kqauthText("kqauth_permissions_ptrevents_desc"), "fdi", "AcceptPointerEvents");
  addDefn('c', kqauthText("kqauth_permissions_cuttext_desc"), "fdi", "AcceptCutText,SendCutText");
  addDefn('q', kqauthText("kqauth_permissions_noquery_desc"), "f", nullptr);
}

int index(char letter) {
  return (letter >= minCode && letter < minCode + nCodes) ? letter - minCode : -1;
}

}  // namespace

Permissions::ParseException::ParseException(const char* text)
    : plat::Exception(0, "Invalid permissions string: %s", text ? text : "") {
  setType("PermissionsParse");
}

Permissions::Permissions() {
  ensureBuiltins();
  std::fill(state_, state_ + kLetters, uint32_t(kUnset));
}

Permissions::Permissions(const char* text) : Permissions() {
  parse(text);
}

void Permissions::clear() {
  std::fill(state_, state_ + kLetters, uint32_t(kUnset));
  text_.reset();
  textExplicit_ = false;
}

void Permissions::parse(const char* text) {
  // Clearing first means that a bad text leaves the empty set behind, not the former rights. The
  // new states are collected in a local array and stored only after the whole text has been
  // accepted.
  clear();
  if (!text) return;
  // The mode only moves forward, from grant to unset to deny, and '-' may be left out. "s-k!p"
  // grants s, leaves k unset and denies p.
  enum Mode { kGrant, kUnsetMode, kDeny } mode = kGrant;
  bool plusSeen = false;
  uint32_t parsed[kLetters];
  std::fill(parsed, parsed + kLetters, uint32_t(kUnset));
  for (const char* p = text; *p; p++) {
    char c = *p;
    if (c == '+') {
      if (mode != kGrant || plusSeen) throw ParseException(text);
      plusSeen = true;
    } else if (c == '-') {
      if (mode != kGrant) throw ParseException(text);
      mode = kUnsetMode;
    } else if (c == '!') {
      if (mode == kDeny) throw ParseException(text);
      mode = kDeny;
    } else if (c == '0') {
    } else if (index(c) >= 0) {
      uint32_t v = mode == kGrant ? kGranted : mode == kDeny ? kDenied : kUnset;
      // Later letters overwrite earlier ones: in "f!q" the group f grants q with its other
      // members, then q turns to denied. A letter that is no group is accepted even when it has no
      // definition.
      auto g = registry().permissionGroupDefns.find(c);
      if (g != registry().permissionGroupDefns.end()) {
        for (int i = 0; i < kLetters; i++)
          if (g->second.member[i]) parsed[i] = v;
      } else {
        parsed[index(c)] = v;
      }
    } else {
      throw ParseException(text);
    }
  }
  std::copy(parsed, parsed + kLetters, state_);
  text_ = plat::String(text);
  textExplicit_ = true;
}

plat::String Permissions::canonicalText() const {
  // Large enough, since a letter is either granted or denied and appears once at most: 26 letters,
  // one '!' and the end mark.
  char buf[kLetters * 2 + 2];
  int n = 0;
  for (int i = 0; i < kLetters; i++)
    if (state_[i] == kGranted) buf[n++] = char(minCode + i);
  bool bang = false;
  for (int i = 0; i < kLetters; i++) {
    if (state_[i] != kDenied) continue;
    if (!bang) buf[n++] = '!';
    bang = true;
    buf[n++] = char(minCode + i);
  }
  buf[n] = '\0';
  return plat::String(buf);
}

const char* Permissions::toString() const {
  // The cached canonical text does not count as explicit, which add looks at when it chooses a
  // text.
  if (text_.isNull()) text_ = canonicalText();
  return text_.c_str();
}

void Permissions::canonicalise() {
  text_ = canonicalText();
  textExplicit_ = true;
}

Permissions::State Permissions::state(char letter) const {
  int i = index(letter);
  return i < 0 ? kUnset : State(state_[i]);
}

bool Permissions::anyGranted() const {
  return std::any_of(state_, state_ + kLetters, [](uint32_t s) { return s == kGranted; });
}

void Permissions::adoptText(const Permissions& other, bool needExplicit) {
  // When the result equals the other set, its shorter text is taken over: an empty set plus "d"
  // reads "d" and not the list of members. Otherwise the text is dropped and toString builds the
  // canonical one.
  if (*this == other && !other.text_.isNull() && (other.textExplicit_ || !needExplicit)) {
    if (!(text_ == other.text_)) text_ = other.text_;
    textExplicit_ = true;
  } else {
    text_.reset();
    textExplicit_ = false;
  }
}

void Permissions::add(const Permissions& other) {
  Permissions before(*this);
  for (int i = 0; i < kLetters; i++) {
    // A grant fills only an unset letter, while a denial replaces whatever is there. So "k" plus
    // "s!k" grants s and denies k, and "!k" plus "k" stays denied.
    if (other.state_[i] == kGranted && state_[i] == kUnset) state_[i] = kGranted;
    if (other.state_[i] == kDenied) state_[i] = kDenied;
  }
  // With no state changed the set keeps its own wording; "sk" plus "k" still reads "sk" and not
  // "ks".
  if (*this == before) return;
  adoptText(other, true);
}

void Permissions::restrictTo(const Permissions& other) {
  Permissions before(*this);
  for (int i = 0; i < kLetters; i++) {
    // Letters that only the other set grants are not added. "skp" restricted to "s!p" keeps s,
    // unsets k and denies p.
    if (other.state_[i] == kUnset && state_[i] == kGranted) state_[i] = kUnset;
    if (other.state_[i] == kDenied) state_[i] = kDenied;
  }
  if (*this == before) return;
  adoptText(other, false);
}

bool Permissions::operator==(const Permissions& other) const {
  return std::equal(state_, state_ + kLetters, other.state_);
}

// Denied and unset count as the same here, unlike in operator==.
bool Permissions::sameGrants(const Permissions& other) const {
  for (int i = 0; i < kLetters; i++)
    if ((state_[i] == kGranted) != (other.state_[i] == kGranted)) return false;
  return true;
}

bool Permissions::textEquals(const Permissions& other) const {
  return strcmp(toString(), other.toString()) == 0;
}

// Each grant and each denial of this set must be found in the other, which may hold more of both.
bool Permissions::isCoveredBy(const Permissions& other) const {
  for (int i = 0; i < kLetters; i++) {
    if (state_[i] == kGranted && other.state_[i] != kGranted) return false;
    if (state_[i] == kDenied && other.state_[i] != kDenied) return false;
  }
  return true;
}

const char* Permissions::getDescription() const {
  static const struct {
    const char* text;
    const char* key;
  } kKnown[] = {{"", "kqauth_permissions_desc_noaccess"},
                {"f", "kqauth_permissions_desc_full"},
                {"d", "kqauth_permissions_desc_defaults"},
                {"v", "kqauth_permissions_desc_viewonly"},
                {"i", "kqauth_permissions_desc_inputonly"}};
  // The known texts are parsed anew on each call, because their groups can gain or lose letters.
  // Only grants are compared, so "f!q" matches "d".
  for (const auto& k : kKnown)
    if (sameGrants(Permissions(k.text))) return kqauthText(k.key);
  return nullptr;
}

plat::String Permissions::describe(const char* text) {
  try {
    Permissions p(text);
    if (const char* d = p.getDescription()) return plat::String(d);
  } catch (ParseException&) {
  }
  return plat::String::format("%s (%s)", kqauthText("kqauth_permissions_desc_custom"),
                              text ? text : "");
}

void registerPermissionDefn(char letter, const char* description, const char* groups,
                            const char* relatedParams) {
  ensureBuiltins();
  addDefn(letter, description, groups, relatedParams);
}

void unregisterPermissionDefn(char letter) {
  ensureBuiltins();
  Registry& r = registry();
  r.defns.erase(std::remove_if(r.defns.begin(), r.defns.end(),
                               [&](const PermissionDefn& d) { return d.letter == letter; }),
                r.defns.end());
  int i = index(letter);
  if (i < 0) return;
  // The group entry stays even when its last member goes, so its letter still parses as a group
  // and cannot become a permission.
  for (auto& g : r.permissionGroupDefns) g.second.member[i] = false;
}

const PermissionDefn* lookupPermissionDefn(char letter) {
  ensureBuiltins();
  return findDefn(letter);
}

const std::vector<PermissionDefn>& permissionDefns() {
  ensureBuiltins();
  return registry().defns;
}

plat::String permissionGroupMembers(char group) {
  ensureBuiltins();
  char buf[nCodes + 1];
  int n = 0;
  auto g = registry().permissionGroupDefns.find(group);
  if (g != registry().permissionGroupDefns.end())
    for (int i = 0; i < nCodes; i++)
      if (g->second.member[i]) buf[n++] = char(minCode + i);
  buf[n] = '\0';
  return plat::String(buf);
}

PermissionRegistration::PermissionRegistration(char letter, const char* description,
                                               const char* groups, const char* relatedParams)
    : letter_(letter) {
  registerPermissionDefn(letter, description, groups, relatedParams);
}

PermissionRegistration::~PermissionRegistration() {
  unregisterPermissionDefn(letter_);
}

}  // namespace kqauth
