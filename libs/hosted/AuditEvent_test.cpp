/*
 * Checks the two audit event builders by reading their events back as (name, value) pairs. The
 * connection event also goes through encodeAuditBody and the decoder, so its order and encoding
 * are tested together; the session-log event is inspected without encoding.
 */
#include "libs/hosted/AuditEvent.h"

#include <gtest/gtest.h>

#include "libs/hosted/AuditEventTestUtil_test.h"
#include "libs/hosted/HostedConnType.h"

namespace hosted {
namespace {

using test::AuditPairs;

TEST(AuditEventTest, ConnSuccessEventPerConnectionType) {
  // The bytes 0xfb 0xff 0x00 encode to "+/8A", which shows the standard Base64 alphabet and not
  // the URL one, and a length of 16 makes the text end in "==".
  const unsigned char digest[16] = {0xfb, 0xff, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  plat::MBuf<unsigned char> hash(digest, 16);
  const unsigned char session[5] = {'r', 'e', 'l', 'a', 'y'};
  plat::MBuf<unsigned char> relay(session, 5);
  plat::MBuf<unsigned char> noRelay;
  struct Case {
    int connType;
    // A null pointer and an empty buffer both stand for no relay session, and neither may produce
    // "conn-rly-session-id".
    const plat::MBuf<unsigned char>* relay;
    AuditPairs pairs;
  };
  const Case cases[] = {
      {kConnPeerToPeer,
       &noRelay,
       {{"event", "conn-success-v1"},
        {"conn-method", "peer-to-peer"},
        {"conn-secret-hash", "+/8AAQIDBAUGBwgJCgsMDQ=="},
        {"conn-rns-principal", "rns:alice"},
        {"conn-cnn-principal", "cnn:bob"}}},
      {kConnUdpRelay,
       nullptr,
       {{"event", "conn-success-v1"},
        {"conn-method", "turn"},
        {"conn-secret-hash", "+/8AAQIDBAUGBwgJCgsMDQ=="},
        {"conn-rns-principal", "rns:alice"},
        {"conn-cnn-principal", "cnn:bob"}}},
      {kConnTcpRelay,
       &relay,
       {{"event", "conn-success-v1"},
        {"conn-method", "data-relay"},
        {"conn-secret-hash", "+/8AAQIDBAUGBwgJCgsMDQ=="},
        {"conn-rns-principal", "rns:alice"},
        {"conn-cnn-principal", "cnn:bob"},
        {"conn-rly-session-id", "cmVsYXk="}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connType);
    AuditConnRecord record;
    record.connType = c.connType;
    record.sharedSecretDigest = &hash;
    record.rnsPrincipal = "rns:alice";
    record.cnnPrincipal = "cnn:bob";
    record.relaySessionId = c.relay;
    plat::MBuf<unsigned char> body = encodeAuditBody(makeConnSuccessEvent(record));
    EXPECT_EQ(test::auditBodyPairs(body.length(), body.data()), c.pairs);
  }
}

TEST(AuditEventTest, ConnSuccessWithAnUnknownTypeIsAProgrammingError) {
  AuditConnRecord record;
  // The switch compares whole values, so two bits together match no case and reach the assertion,
  // whose expression "false" is the text expected from the dying process.
  record.connType = kConnPeerToPeer | kConnTcpRelay;
  EXPECT_DEATH(makeConnSuccessEvent(record), "false");
}

TEST(AuditEventTest, SessionLogConnectionTypeText) {
  struct Case {
    int connType;
    bool vessin;
    const char* text;
  };
  // Combined bits are accepted here, unlike in makeConnSuccessEvent: peer-to-peer with TCP relay
  // still gives the peer-to-peer text.
  const Case cases[] = {
      {kConnPeerToPeer, true, "peer_to_peer_connection_Vessin"},
      {kConnPeerToPeer | kConnTcpRelay, false, "peer_to_peer_connection"},
      {kConnUdpRelay, false, "data_relay_connection"},
      {kConnTcpRelay, true, "data_relay_connection_Vessin"},
      {0, false, "direct_connection"},
      {0, true, "direct_connection_Vessin"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(sessionLogConnectionType(c.connType, c.vessin).c_str(), c.text)
        << c.connType << " " << c.vessin;
}

TEST(AuditEventTest, SessionLogEventSortsAttributesDropsNullsAndOverridesItsOwn) {
  SessionLogRecord record;
  record.connType = kConnUdpRelay;
  record.attributes[plat::String("viewerIp")] = plat::String("192.0.2.7");
  record.attributes[plat::String("serverId")] = plat::String("srv-1");
  // A default-constructed String is null, so "email" must vanish, whereas the empty but non-null
  // value of "Zeta" below must be kept.
  record.attributes[plat::String("email")] = plat::String();
  record.attributes[plat::String("eventType")] = plat::String("forged");
  record.attributes[plat::String("connectionType")] = plat::String("forged");
  record.attributes[plat::String("Zeta")] = plat::String("");
  BedPtr event = makeSessionLogEvent("connection_fail", record);
  // Names sort by byte, so the capital Z (0x5A) of "Zeta" comes before the small c (0x63) of
  // "connectionType". Both "forged" values must have been replaced.
  const AuditPairs want = {{"Zeta", ""},
                           {"connectionType", "data_relay_connection"},
                           {"eventType", "connection_fail"},
                           {"serverId", "srv-1"},
                           {"viewerIp", "192.0.2.7"}};
  EXPECT_EQ(test::auditPairs(*event), want);
  // The caller's record is read, not changed.
  EXPECT_STREQ(record.attributes.at(plat::String("eventType")).c_str(), "forged");
}

}  // namespace
}  // namespace hosted
