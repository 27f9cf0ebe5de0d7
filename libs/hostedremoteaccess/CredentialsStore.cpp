/*
 * Keeps one BED value as bytes under a single name in a persistent store. write() encodes and
 * stores, read() fetches and decodes, and both mark their byte buffer for wiping because it holds
 * secrets. Reading turns a plat::Exception into an empty result, while writing and erasing let it
 * through to the caller.
 */
#include "libs/hostedremoteaccess/CredentialsStore.h"

#include "kqcore/base/os/PersistentStore.h"

namespace hostedremoteaccess {

const char* const kCredentialsFileName = "CloudCredentials.bed";

// Both pointers name the same store: store_ is the one used, owned_ only decides who deletes it.
// Without `owns` the caller must keep the store alive as long as this object. If building the name
// throws, owned_ already holds the store and frees it.
CredentialsStore::CredentialsStore(os::PersistentStore* store, bool owns, const char* name)
    : owned_(owns ? store : nullptr), store_(store), name_(name ? name : kCredentialsFileName) {}

// Defined here because the header only forward-declares os::PersistentStore, and deleting through
// the unique_ptr needs the complete type.
CredentialsStore::~CredentialsStore() = default;

hosted::BedPtr CredentialsStore::read() {
  plat::MBuf<unsigned char> bytes;
  // Set before the store fills the buffer, so the mark is in place whichever way the function is
  // left.
  bytes.setWipe(true);
  try {
    if (!store_->get(name_.c_str(), bytes)) return hosted::BedPtr();
    hosted::BedReader reader(int(bytes.length()), bytes.data());
    return hosted::decodeBed(reader, nullptr, true);
  } catch (const plat::Exception&) {
    // A damaged file looks the same as a missing one, so callers have a single "no credentials"
    // case to handle.
    return hosted::BedPtr();
  }
}

void CredentialsStore::write(const hosted::BedValue& value) {
  // Encoding comes first, so a value that cannot be encoded throws before the store is touched.
  plat::MBuf<unsigned char> bytes = hosted::encodeBed(value);
  bytes.setWipe(true);
  store_->set(name_.c_str(), bytes);
}

void CredentialsStore::erase() {
  store_->remove(name_.c_str());
}

}  // namespace hostedremoteaccess
