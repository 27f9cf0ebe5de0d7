// The offer address records: reading the peer's maps (with the bytes that
// cannot make an address), validity, kinds, endpoint texts and the written
// form read back through the BED encoding.
#include "libs/hosted/OfferAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace hosted {
namespace {

// The bytes count up from `first`: four from 192 give 192.193.194.195. The longest use, 64 bytes
// from 192, ends exactly at 255, so no value wraps.
BedPtr bytesValue(int n, unsigned char first = 192) {
  plat::MBuf<unsigned char> b(n);
  for (int i = 0; i < n; i++) b[i] = (unsigned char)(first + i);
  return BedPtr(new BedOpaque(std::move(b)));
}

// The entries' handles are copied, not the values behind them, so one BedPtr can sit in several
// maps; the tests below reuse address maps this way.
BedPtr mapOf(std::initializer_list<std::pair<const char*, BedPtr>> entries) {
  auto* m = new BedMap;
  for (auto& e : entries) m->set(e.first, e.second);
  return BedPtr(m);
}

BedPtr intValue(int64_t v) {
  return BedPtr(new BedInt(v));
}
BedPtr text(const char* s) {
  return BedPtr(new BedString(s));
}

// Encodes the value and decodes it again, as a peer would see it.
BedPtr throughWire(const BedPtr& v) {
  plat::MBuf<unsigned char> wire = encodeBed(*v);
  // The reader works on the bytes of `wire`, which therefore has to live until decodeBed() has
  // returned.
  BedReader reader(wire.length(), wire.data());
  return decodeBed(reader, nullptr, true);
}

// Each map is read as an OfferTransport and again as a PeerAddress, and both must agree on
// validity. None of the maps has "rns/relayed", so the kind is kDirect even where the record is
// invalid.
TEST(OfferAddress, ReadsTransportEntriesAndJudgesThem) {
  struct Case {
    const char* what;
    BedPtr map;
    bool valid;
    int port;
    const char* endpoint;  // null: none; empty: not checked
  } cases[] = {
      {"IPv4 bytes",
       mapOf({{"any/ip-address", bytesValue(4)},
              {"any/port", intValue(5900)},
              {"any/transport", text("TRTC2-UDP")}}),
       true, 5900, "192.193.194.195::5900"},
      {"IPv6 bytes",
       mapOf({{"any/ip-address", bytesValue(16, 0x20)},
              {"any/port", intValue(1)},
              {"any/transport", text("TRTC2-UDP")}}),
       true, 1, "[2021:2223:2425:2627:2829:2a2b:2c2d:2e2f]::1"},
      {"name wins over bytes",
       mapOf({{"any/dns-name", text("relay.example")},
              {"any/ip-address", bytesValue(4)},
              {"any/port", intValue(443)},
              {"any/transport", text("t")}}),
       true, 443, "relay.example:443"},
      {"no port", mapOf({{"any/ip-address", bytesValue(4)}, {"any/transport", text("t")}}), false,
       -1, ""},
      {"no transport name", mapOf({{"any/ip-address", bytesValue(4)}, {"any/port", intValue(9)}}),
       false, 9, "192.193.194.195::9"},
      {"low 32 bits of the port",
       mapOf({{"any/ip-address", bytesValue(4)},
              {"any/port", intValue(0x100000000LL + 5901)},
              {"any/transport", text("t")}}),
       true, 5901, "192.193.194.195::5901"},
      {"empty map", mapOf({}), false, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OfferTransport t(c.map);
    EXPECT_EQ(c.valid, t.isValid());
    EXPECT_EQ(c.port, t.address.port);
    plat::String e = t.address.endpointText();
    // The null test has to come first, because the next branch dereferences the pointer to tell ""
    // from a real text.
    if (!c.endpoint) {
      EXPECT_TRUE(e.isNull());
    } else if (*c.endpoint) {
      EXPECT_STREQ(c.endpoint, e.get());
    }
    PeerAddress p(c.map);
    EXPECT_EQ(c.valid, p.isValid());
    EXPECT_EQ(PeerAddress::kDirect, p.kind());
  }
}

// A peer's bytes of any length other than 4 or 16 make an invalid record
// and never an io::IpInfo (whose constructor would abort).
TEST(OfferAddress, BytesOfAnotherLengthAreNoAddress) {
  // 3, 5, 15 and 17 are the direct neighbours of the two accepted lengths; 0 stands for an entry
  // that is present but empty.
  for (int n : {0, 1, 3, 5, 15, 17, 64}) {
    SCOPED_TRACE(n);
    // Port and transport name are both given, so the length of the bytes alone decides the
    // outcome.
    BedPtr m = mapOf({{"any/ip-address", bytesValue(n)},
                      {"any/port", intValue(5900)},
                      {"any/transport", text("TRTC2-UDP")}});
    PeerAddress p(m);
    EXPECT_FALSE(p.isValid());
    EXPECT_TRUE(p.transport.address.endpointText().isNull());
    // As a relay's or a forwarding address it spoils the path too.
    BedPtr path = mapOf({{"rns/to-address", m}, {"rns/via-address", m}});
    // Reading does not throw here, since both required keys hold maps; the bad bytes show only in
    // isValid(). The extra "any/transport" inside `m` is ignored by OfferAddress.
    RelayedPath r(path);
    EXPECT_FALSE(r.isValid());
    EXPECT_TRUE(r.via.endpointText().isNull());
  }
}

TEST(OfferAddress, ReadsRelayedPaths) {
  BedPtr to = mapOf({{"any/ip-address", bytesValue(4, 10)}, {"any/port", intValue(4000)}});
  BedPtr via = mapOf({{"any/dns-name", text("turn.example")}, {"any/port", intValue(3478)}});
  // The bandwidth of 1 << 40 does not fit in 32 bits, so the check below fails if it is ever cut
  // down the way a port is.
  BedPtr full = mapOf({{"any/ip-address", bytesValue(4)},
                       {"any/port", intValue(5000)},
                       {"any/transport", text("TRTC2-UDP")},
                       {"rns/relayed", mapOf({{"any/transport", text("TURN/UDP")},
                                              {"stn/transfer-bandwidth", intValue(1LL << 40)},
                                              {"rns/to-address", to},
                                              {"rns/via-address", via}})}});
  PeerAddress p(full);
  EXPECT_TRUE(p.isValid());
  EXPECT_EQ(PeerAddress::kRelayed, p.kind());
  EXPECT_STREQ("TURN/UDP", p.relayed.transport);
  EXPECT_EQ(1LL << 40, p.relayed.transferBandwidth);
  EXPECT_STREQ("10.11.12.13::4000", p.relayed.to.endpointText().get());
  EXPECT_STREQ("turn.example:3478", p.relayed.via.endpointText().get());

  // A relayed map without its relay address cannot be read.
  BedPtr noVia = mapOf({{"any/ip-address", bytesValue(4)},
                        {"any/port", intValue(5000)},
                        {"rns/relayed", mapOf({{"rns/to-address", to}})}});
  // The braces matter: PeerAddress(noVia) as a statement would declare a default-constructed
  // variable named noVia and throw nothing. The exception comes from the lookup of
  // "rns/via-address", before validity is ever asked.
  EXPECT_THROW(PeerAddress{noVia}, BedException);
  // Neither can a value that is not a map, or an address of the wrong type.
  EXPECT_THROW(PeerAddress{text("x")}, BedBadType);
  // The map itself is fine here; asOpaque() on the string value is what throws.
  EXPECT_THROW(OfferAddress{mapOf({{"any/ip-address", text("1.2.3.4")}})}, BedBadType);
}

TEST(OfferAddress, WritesWhatItReadsBack) {
  // The length is passed explicitly because the address contains zero bytes, at which a C string
  // would end.
  plat::MBuf<unsigned char> ip4(reinterpret_cast<const unsigned char*>("\x7f\x00\x00\x01"), 4);
  // `keys` lists the top-level keys in the order the write() methods set them: port, then name or
  // bytes, then transport, then the relayed path. Reordering those calls changes the expected
  // strings.
  struct Case {
    const char* what;
    PeerAddress record;
    std::string keys;
    int kind;
  } cases[] = {
      {"direct", PeerAddress(OfferTransport(ip4, 5900, "TRTC2-UDP"), RelayedPath()),
       "any/port any/ip-address any/transport", PeerAddress::kDirect},
      {"relayed",
       PeerAddress(OfferTransport(ip4, 5900, "TRTC2-UDP"),
                   RelayedPath(OfferAddress(ip4, 4000), OfferAddress("turn.example", 3478),
                               "TURN/UDP", 1000)),
       "any/port any/ip-address any/transport rns/relayed", PeerAddress::kRelayed},
      // A relay address without a port makes the path invalid: not written.
      {"via without port",
       PeerAddress(
           OfferTransport(ip4, 5900, "TRTC2-UDP"),
           RelayedPath(OfferAddress(ip4, 4000), OfferAddress("turn.example", -1), "TURN/UDP", -1)),
       "any/port any/ip-address any/transport", PeerAddress::kDirect},
      // A name and bytes: only the name is written.
      {"name and bytes", PeerAddress(OfferTransport("host.example", 1, "t"), RelayedPath()),
       "any/port any/dns-name any/transport", PeerAddress::kDirect},
  };
  // No constructor sets both a name and bytes, so the bytes are added here. The index refers to
  // the "name and bytes" case and must follow it if cases are inserted before it.
  cases[3].record.transport.address.ipAddress = ip4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BedPtr m(new BedMap);
    c.record.write(m);
    std::string keys;
    for (auto& e : m->asMap().value) keys += (keys.empty() ? "" : " ") + std::string(e.key);
    EXPECT_EQ(c.keys, keys);
    // Goes through the encoded bytes, not the map in memory, so the values must also survive
    // encoding.
    PeerAddress back(throughWire(m));
    EXPECT_EQ(c.kind, back.kind());
    EXPECT_TRUE(back.isValid());
    // For the case with name and bytes both texts come from the name, "host.example:1", so the
    // bytes lost in writing make no difference.
    EXPECT_STREQ(c.record.transport.address.endpointText().get(),
                 back.transport.address.endpointText().get());
    // A direct record reads back with default addresses in its path, whose endpoint texts are
    // null, so these checks apply to the relayed case only.
    if (c.kind == PeerAddress::kRelayed) {
      EXPECT_STREQ("turn.example:3478", back.relayed.via.endpointText().get());
      EXPECT_STREQ("127.0.0.1::4000", back.relayed.to.endpointText().get());
      EXPECT_EQ(1000, back.relayed.transferBandwidth);
    }
  }
}

TEST(OfferAddress, PathWithoutTransportNameIsWrittenWithAnEmptyOne) {
  // Both addresses are valid, so the null name and the -1 bandwidth are the only unset parts. The
  // name still gets its key, with "", while the bandwidth key is left out and a reader falls back
  // to -1.
  RelayedPath r(OfferAddress("a", 1), OfferAddress("b", 2), nullptr, -1);
  BedPtr m(new BedMap);
  r.write(m);
  EXPECT_STREQ("", m->asMap().get("any/transport").asString().value.c_str());
  EXPECT_EQ(m->asMap().find("stn/transfer-bandwidth"), m->asMap().end());
}

}  // namespace
}  // namespace hosted
