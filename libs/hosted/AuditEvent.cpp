/*
 * Builds audit events as BED sequences of name/value maps and encodes them as a request body. Both
 * event builders create a sequence, give it to a BedPtr and add pairs through appendAuditAttribute
 * in the order they are to be sent. encodeAuditBody then puts the finished event under
 * "any/parameters". Binary values become Base64 text, because an attribute value is always a
 * string.
 */
#include "libs/hosted/AuditEvent.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Base64.h"
#include "libs/hosted/HostedConnType.h"

namespace hosted {

namespace {

plat::String base64Of(const plat::MBuf<unsigned char>& bytes) {
  return plat::base64Encode(bytes.length(), bytes.data());
}

}  // namespace

void appendAuditAttribute(BedSeq& event, const char* name, const char* value) {
  auto* entry = new BedMap;
  // Appended before it is filled, so that the sequence already holds the map if setString throws.
  event.append(entry);
  entry->setString("any/name", name);
  entry->setString("any/value", value);
}

BedPtr makeConnSuccessEvent(const AuditConnRecord& record) {
  const char* method = nullptr;
  switch (record.connType) {
    case kConnPeerToPeer:
      method = "peer-to-peer";
      break;
    case kConnUdpRelay:
      method = "turn";
      break;
    case kConnTcpRelay:
      method = "data-relay";
      break;
    default:
      PLAT_ASSERT(false);
  }
  auto* event = new BedSeq;
  BedPtr owner(event);
  appendAuditAttribute(*event, "event", "conn-success-v1");
  appendAuditAttribute(*event, "conn-method", method);
  plat::MBuf<unsigned char> none;
  // A null digest becomes an empty buffer, so "conn-secret-hash" is present in either case.
  const plat::MBuf<unsigned char>& digest =
      record.sharedSecretDigest ? *record.sharedSecretDigest : none;
  appendAuditAttribute(*event, "conn-secret-hash", base64Of(digest).c_str());
  appendAuditAttribute(*event, "conn-rns-principal", record.rnsPrincipal);
  appendAuditAttribute(*event, "conn-cnn-principal", record.cnnPrincipal);
  // Unlike the hash, this attribute is left out when a null pointer or an empty buffer says there
  // is no relay session.
  if (record.relaySessionId && record.relaySessionId->data())
    appendAuditAttribute(*event, "conn-rly-session-id", base64Of(*record.relaySessionId).c_str());
  return owner;
}

plat::String sessionLogConnectionType(int connType, bool vessin) {
  // The peer-to-peer bit wins over relay bits set beside it; either relay type alone gives the
  // data-relay text.
  const char* path = (connType & kConnPeerToPeer) ? "peer_to_peer_connection"
                     : connType != 0              ? "data_relay_connection"
                                                  : "direct_connection";
  return plat::String::format("%s%s", path, vessin ? "_Vessin" : "");
}

BedPtr makeSessionLogEvent(const char* eventName, const SessionLogRecord& record) {
  // The two names are set on a copy, after the caller's attributes, so they replace entries of the
  // same name.
  plat::StringMap attributes = record.attributes;
  attributes[plat::String("eventType")] = plat::String(eventName);
  attributes[plat::String("connectionType")] =
      sessionLogConnectionType(record.connType, record.vessin);
  auto* event = new BedSeq;
  BedPtr owner(event);
  for (const auto& [name, value] : attributes)
    if (!value.isNull()) appendAuditAttribute(*event, name.c_str(), value.c_str());
  return owner;
}

plat::MBuf<unsigned char> encodeAuditBody(const BedPtr& event) {
  BedMap body;
  body.set("any/parameters", event);
  return encodeBed(body);
}

}  // namespace hosted
