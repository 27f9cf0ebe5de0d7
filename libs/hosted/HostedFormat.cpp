#include "libs/hosted/HostedFormat.h"

#include <cstring>

#include "kqcore/base/plat/JsonValue.h"
#include "libs/hosted/Bed.h"

namespace hosted {

namespace {

const char* const kSecretFields[] = {"stn/password",         "stn/mac-key",
                                     "stn/att-access-token", "rns/shared-secret",
                                     "rly/shared-secret",    "any/rfb-psk"};

BedFormatCallback bedFormatter;
JsonFormatCallback jsonFormatter;

// The length of a secret value as it travels; -1 for a composite one.
int bedSecretLength(BedValue& v) {
  if (auto* s = dynamic_cast<BedString*>(&v)) return s->value.length();
  if (auto* o = dynamic_cast<BedOpaque*>(&v)) return o->value.length();
  return -1;
}

void hideJsonSecrets(plat::JsonValue& value) {
  if (auto* object = dynamic_cast<plat::JsonObject*>(&value)) {
    for (const plat::JsonMember& m : object->members()) {
      if (!isSecretField(m.name)) {
        hideJsonSecrets(*m.value);
        continue;
      }
      int length = -1;
      if (auto* s = dynamic_cast<plat::JsonString*>(m.value.get())) length = s->length();
      // set() replaces the value in place, so the member list keeps its shape.
      object->set(m.name,
                  plat::SharedPtr<plat::JsonValue>(new plat::JsonString(hiddenSecretText(length))));
    }
  } else if (auto* array = dynamic_cast<plat::JsonArray*>(&value)) {
    for (const auto& e : array->elements()) hideJsonSecrets(*e);
  }
}

}  // namespace

HostedFormatCallback* const bedFormatCallback = &bedFormatter;
HostedFormatCallback* const jsonFormatCallback = &jsonFormatter;

bool isSecretField(const char* name) {
  if (!name) return false;
  for (const char* secret : kSecretFields)
    if (std::strcmp(name, secret) == 0) return true;
  return false;
}

plat::String hiddenSecretText(int length) {
  if (length < 0) return plat::String("<hidden>");
  return plat::String::format("<hidden, %d bytes>", length);
}

namespace {

void hideBedSecretsAt(BedValue& value, int depth);

// Application data is a BED map of its own, which may carry secrets: its
// bytes are replaced by those of the map with its secrets hidden. Bytes
// that cannot be read so (not BED, nested too deep) are hidden whole.
BedPtr hideApplicationData(BedOpaque& data, int depth) {
  try {
    BedReader reader(data.value.length(), data.value.data());
    reader.depth = depth;
    BedPtr nested = decodeBed(reader, bedContentType, true);
    hideBedSecretsAt(*nested, depth + 1);
    return BedPtr(new BedOpaque(encodeBed(*nested)));
  } catch (const plat::Exception&) {
    return BedPtr(new BedString(hiddenSecretText(data.value.length())));
  }
}

// `depth`: the nesting of `value` as the decoder counts it.
void hideBedSecretsAt(BedValue& value, int depth) {
  if (auto* map = dynamic_cast<BedMap*>(&value)) {
    for (BedMapEntry& e : map->value) {
      if (!e.value) continue;
      auto* opaque = dynamic_cast<BedOpaque*>(e.value.get());
      if (isSecretField(e.key))
        e.value = BedPtr(new BedString(hiddenSecretText(bedSecretLength(*e.value))));
      else if (opaque && e.key == bedApplicationDataKey)
        e.value = hideApplicationData(*opaque, depth + 1);
      else
        hideBedSecretsAt(*e.value, depth + 1);
    }
  } else if (auto* seq = dynamic_cast<BedSeq*>(&value)) {
    for (BedPtr& e : seq->value)
      if (e) hideBedSecretsAt(*e, depth + 1);
  } else if (auto* unknown = dynamic_cast<BedUnknown*>(&value)) {
    for (BedPtr& e : unknown->children)
      if (e) hideBedSecretsAt(*e, depth + 1);
  }
}

}  // namespace

void hideBedSecrets(BedValue& value) {
  hideBedSecretsAt(value, 1);
}

plat::String BedFormatCallback::format(const char* contentType,
                                       const plat::MBuf<unsigned char>& body) {
  // The dump is made from the tree with its secrets replaced; the original
  // bytes are never dumped.
  try {
    BedReader reader(body.length(), body.data());
    BedPtr tree = decodeBed(reader, contentType, true);
    hideBedSecrets(*tree);
    plat::MBuf<unsigned char> hidden = encodeBed(*tree);
    return dumpBed(hidden.length(), hidden.data(), bedContentType);
  } catch (const plat::Exception& e) {
    return plat::String::format("<not BED-encoded data: %s>", e.str());
  }
}

plat::String JsonFormatCallback::format(const char* contentType,
                                        const plat::MBuf<unsigned char>& body) {
  if (contentType && !std::strstr(contentType, "json"))
    return bedFormatter.format(contentType, body);
  try {
    auto tree = plat::JsonValue::parse(body.data(), body.length(), contentType);
    hideJsonSecrets(*tree);
    return plat::JsonValue::toString(*tree);
  } catch (const plat::Exception& e) {
    return plat::String::format("<not JSON-encoded data: %s>", e.str());
  }
}

}  // namespace hosted
