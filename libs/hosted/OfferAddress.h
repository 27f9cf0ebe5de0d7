// The address records of a brokered connection's offer and answer: where one
// end can be reached (a host name or raw address bytes and a port), under
// which transport, and, for an address on a relay, which relay it passes
// through and where the relay forwards to. Each record reads from and
// writes into a BED map.
//
// Address bytes come from the peer: only 4 (IPv4) or 16 (IPv6) bytes make a
// usable address; a record with bytes of any other length is not valid and
// never becomes an io::IpInfo.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"
#include "libs/hosted/Bed.h"

namespace hosted {

class OfferAddress {
 public:
  // No name, no bytes, no port: not valid.
  OfferAddress() = default;
  OfferAddress(const plat::MBuf<unsigned char>& ipAddress, int port);
  OfferAddress(const char* dnsName, int port);
  // The value must be a map (else BedBadType). "any/dns-name" wins over
  // "any/ip-address"; "any/port" keeps the low 32 bits of its integer.
  explicit OfferAddress(const BedPtr& value);
  explicit OfferAddress(BedMap& map);

  // A name, or bytes of 4 or 16, and a port.
  bool isValid() const;
  // With a name "name:port"; with usable bytes the io::IpInfo endpoint text
  // of the bytes and port; else null.
  plat::String endpointText() const;
  // Writes the keys into the map `value` holds (BedBadType otherwise).
  void write(const BedPtr& value) const;
  void write(BedMap& map) const;

  // Whether the bytes are an IPv4 or IPv6 address.
  bool hasUsableAddress() const { return ipAddress.length() == 4 || ipAddress.length() == 16; }

  plat::String dnsName;
  plat::MBuf<unsigned char> ipAddress;
  int port = -1;
};

class OfferTransport {
 public:
  OfferTransport() = default;
  OfferTransport(const plat::MBuf<unsigned char>& ipAddress, int port, const char* transport);
  OfferTransport(const char* dnsName, int port, const char* transport);
  explicit OfferTransport(const BedPtr& value);
  explicit OfferTransport(BedMap& map);

  // A valid address and a transport name.
  bool isValid() const;
  void write(const BedPtr& value) const;
  void write(BedMap& map) const;

  OfferAddress address;
  plat::String transport;
};

class RelayedPath {
 public:
  // The empty path of a direct address.
  RelayedPath() = default;
  RelayedPath(OfferAddress to, OfferAddress via, const char* transport, int64_t transferBandwidth);
  // "rns/to-address" and "rns/via-address" are required (BedException when
  // missing).
  explicit RelayedPath(const BedPtr& value);
  explicit RelayedPath(BedMap& map);

  // Both addresses valid.
  bool isValid() const;
  void write(const BedPtr& value) const;
  void write(BedMap& map) const;

  OfferAddress to;
  OfferAddress via;
  plat::String transport;
  int64_t transferBandwidth = -1;
};

class PeerAddress {
 public:
  static constexpr int kDirect = 1;
  static constexpr int kRelayed = 2;

  PeerAddress() = default;
  PeerAddress(OfferTransport transport, RelayedPath relayed);
  explicit PeerAddress(const BedPtr& value);
  explicit PeerAddress(BedMap& map);

  // Whether the reachable address is valid.
  bool isValid() const { return transport.isValid(); }
  // kRelayed when the relayed path is valid, else kDirect.
  int kind() const { return relayed.isValid() ? kRelayed : kDirect; }
  // "rns/relayed" only for a valid path.
  void write(const BedPtr& value) const;
  void write(BedMap& map) const;

  OfferTransport transport;
  RelayedPath relayed;
};

}  // namespace hosted
