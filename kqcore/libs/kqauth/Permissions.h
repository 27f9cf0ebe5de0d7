// Permission sets: for each letter a-z granted, denied or unset, with the
// text form administrators write ("d", "f!q", "sk-p!c") and a canonical text.
// Letters and their groups are registered at run time.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"

namespace kqauth {

class Permissions {
 public:
  static constexpr int kLetters = 26;
  enum State : uint32_t { kUnset = 0, kGranted = 1, kDenied = 2 };

  // "Invalid permissions string: %s", type "PermissionsParse".
  class ParseException : public plat::Exception {
   public:
    explicit ParseException(const char* text);
  };

  Permissions();
  // Throws ParseException on a bad text.
  explicit Permissions(const char* text);
  Permissions(const Permissions&) = default;
  Permissions& operator=(const Permissions&) = default;

  // Replaces the set by the one the text describes; null gives the empty set.
  void parse(const char* text);
  void clear();
  // The stored text, else the canonical text (cached). Never null.
  const char* toString() const;
  void canonicalise();

  State state(char letter) const;
  bool isGranted(char letter) const { return state(letter) == kGranted; }
  bool anyGranted() const;
  bool allowsInput() const { return isGranted('k') || isGranted('p'); }

  // Grants accumulate and denials win.
  void add(const Permissions& other);
  // Keeps only what the other set also grants and takes over its denials.
  void restrictTo(const Permissions& other);

  bool operator==(const Permissions& other) const;
  bool sameGrants(const Permissions& other) const;
  bool textEquals(const Permissions& other) const;
  bool isCoveredBy(const Permissions& other) const;
  bool textIsExplicit() const noexcept { return textExplicit_; }

  // The translated name of a well-known set, or null.
  const char* getDescription() const;
  // That name for a permission text, else "Custom (<text>)".
  static plat::String describe(const char* text);

 private:
  plat::String canonicalText() const;
  // After a combining operation that changed the states.
  void adoptText(const Permissions& other, bool needExplicit);

  uint32_t state_[kLetters];
  mutable plat::String text_;
  bool textExplicit_ = false;
};

struct PermissionDefn {
  char letter;
  plat::String description;
  std::vector<plat::String> relatedParams;
};

// Defines a letter with its (translated) description, the group letters it
// belongs to (e.g. "fdi") and a comma-separated list of related parameters.
// An invalid or duplicate letter is a fatal assertion.
void registerPermissionDefn(char letter, const char* description, const char* groups,
                            const char* relatedParams);
void unregisterPermissionDefn(char letter);
const PermissionDefn* lookupPermissionDefn(char letter);
// In list order; 'q' stays last.
const std::vector<PermissionDefn>& permissionDefns();
// The member letters of a group letter, empty for a letter that is no group.
plat::String permissionGroupMembers(char group);

// Registers a letter for the life of the object (static objects of the
// libraries that own a right).
class PermissionRegistration {
 public:
  PermissionRegistration(char letter, const char* description, const char* groups,
                         const char* relatedParams);
  ~PermissionRegistration();
  PermissionRegistration(const PermissionRegistration&) = delete;
  PermissionRegistration& operator=(const PermissionRegistration&) = delete;

 private:
  char letter_;
};

}  // namespace kqauth
