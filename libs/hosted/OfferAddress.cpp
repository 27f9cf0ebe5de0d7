/*
 * Converts address records to BED maps and back. The constructors and writers that take a BedPtr
 * only fetch its map and pass it on. An OfferTransport and its OfferAddress share one flat map,
 * while a RelayedPath is a nested map holding two more address maps. An optional key that is
 * absent leaves the member's default in place, so reading still succeeds and isValid() tells
 * afterwards whether the record can be used.
 */
#include "libs/hosted/OfferAddress.h"

#include <utility>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/IpInfo.h"

namespace hosted {

namespace {

const char kPort[] = "any/port";
const char kDnsName[] = "any/dns-name";
const char kIpAddress[] = "any/ip-address";
const char kTransport[] = "any/transport";
const char kBandwidth[] = "stn/transfer-bandwidth";
const char kToAddress[] = "rns/to-address";
const char kViaAddress[] = "rns/via-address";
const char kRelayedKey[] = "rns/relayed";

// The value under `key`, or null when the map has none.
BedValue* optional(BedMap& map, const char* key) {
  auto it = map.find(key);
  return it == map.value.end() ? nullptr : it->value.get();
}

}  // namespace

OfferAddress::OfferAddress(const plat::MBuf<unsigned char>& ip, int p) : ipAddress(ip), port(p) {}

OfferAddress::OfferAddress(const char* name, int p) : dnsName(name), port(p) {}

OfferAddress::OfferAddress(const BedPtr& value) : OfferAddress(value->asMap()) {}

OfferAddress::OfferAddress(BedMap& map) {
  // With a name present the bytes are not even looked up, so their type goes unchecked and
  // ipAddress stays empty.
  if (BedValue* v = optional(map, kDnsName))
    dnsName = plat::String(v->asString().value.c_str());
  else if (BedValue* b = optional(map, kIpAddress))
    ipAddress = b->asOpaque().value;
  // The unsigned casts drop the upper half: 0x100000000 + 5901 gives 5901. 0xFFFFFFFF becomes -1
  // and so reads as no port.
  if (BedValue* v = optional(map, kPort)) port = int32_t(uint32_t(uint64_t(v->asInt().value)));
}

bool OfferAddress::isValid() const {
  return (!dnsName.isNull() || hasUsableAddress()) && port != -1;
}

plat::String OfferAddress::endpointText() const {
  if (!dnsName.isNull()) return io::formatEndpoint(dnsName, port, -1, 0);
  // Bytes of another length would be a fatal assertion in io::IpInfo.
  if (!hasUsableAddress()) return plat::String();
  return plat::String(io::IpInfo(ipAddress, port).endpointText());
}

void OfferAddress::write(const BedPtr& value) const {
  write(value->asMap());
}

void OfferAddress::write(BedMap& map) const {
  if (port != -1) map.setInt(kPort, port);
  // Same precedence as in the reading constructor: a record with both name and bytes writes the
  // name alone.
  if (!dnsName.isNull())
    map.setString(kDnsName, dnsName);
  else if (!ipAddress.empty())
    map.set(kIpAddress, BedPtr(new BedOpaque(ipAddress.data(), ipAddress.length())));
}

OfferTransport::OfferTransport(const plat::MBuf<unsigned char>& ip, int port, const char* name)
    : address(ip, port), transport(name) {}

OfferTransport::OfferTransport(const char* dnsName, int port, const char* name)
    : address(dnsName, port), transport(name) {}

OfferTransport::OfferTransport(const BedPtr& value) : OfferTransport(value->asMap()) {}

OfferTransport::OfferTransport(BedMap& map) : address(map) {
  if (BedValue* v = optional(map, kTransport))
    transport = plat::String(v->asString().value.c_str());
}

bool OfferTransport::isValid() const {
  return address.isValid() && !transport.isNull();
}

void OfferTransport::write(const BedPtr& value) const {
  write(value->asMap());
}

void OfferTransport::write(BedMap& map) const {
  address.write(map);
  if (!transport.isNull()) map.setString(kTransport, transport);
}

RelayedPath::RelayedPath(OfferAddress t, OfferAddress v, const char* name, int64_t bandwidth)
    : to(std::move(t)), via(std::move(v)), transport(name), transferBandwidth(bandwidth) {}

RelayedPath::RelayedPath(const BedPtr& value) : RelayedPath(value->asMap()) {}

// get() throws for a missing key where optional() returns null. An address map that is there but
// lacks a port is read without error and only makes isValid() false.
RelayedPath::RelayedPath(BedMap& map)
    : to(map.get(kToAddress).asMap()), via(map.get(kViaAddress).asMap()) {
  if (BedValue* v = optional(map, kTransport))
    transport = plat::String(v->asString().value.c_str());
  if (BedValue* v = optional(map, kBandwidth)) transferBandwidth = v->asInt().value;
}

bool RelayedPath::isValid() const {
  return to.isValid() && via.isValid();
}

void RelayedPath::write(const BedPtr& value) const {
  write(value->asMap());
}

void RelayedPath::write(BedMap& map) const {
  // Set even for a null name, which c_str() turns into "", unlike OfferTransport::write(), which
  // leaves the key out.
  map.setString(kTransport, transport.c_str());
  if (transferBandwidth != -1) map.setInt(kBandwidth, transferBandwidth);
  // Both maps are filled before the moves below give their handles away.
  BedPtr toMap(new BedMap), viaMap(new BedMap);
  to.write(toMap);
  via.write(viaMap);
  map.set(kToAddress, std::move(toMap));
  map.set(kViaAddress, std::move(viaMap));
}

PeerAddress::PeerAddress(OfferTransport t, RelayedPath r)
    : transport(std::move(t)), relayed(std::move(r)) {}

PeerAddress::PeerAddress(const BedPtr& value) : PeerAddress(value->asMap()) {}

PeerAddress::PeerAddress(BedMap& map) : transport(map) {
  if (BedValue* v = optional(map, kRelayedKey)) relayed = RelayedPath(v->asMap());
}

void PeerAddress::write(const BedPtr& value) const {
  write(value->asMap());
}

void PeerAddress::write(BedMap& map) const {
  transport.write(map);
  // Without the key the reader keeps the default path, so kind() is kDirect on both ends.
  if (relayed.isValid()) {
    BedPtr path(new BedMap);
    relayed.write(path);
    map.set(kRelayedKey, std::move(path));
  }
}

}  // namespace hosted
