/*
 * Turns one of three peer-to-peer failure codes into its detail text and hands both, with the
 * Peer-to-Peer kind, to the base exception.
 */
#include "libs/hosted/HostedIoException.h"

#include <cstring>

namespace hosted {

const char* const kCodeP2PNoAddresses = "P2PNoAddresses";
const char* const kCodeP2PNoConnectivity = "P2PNoConnectivity";
const char* const kCodeP2PNoRelayRequest = "P2PNoRelayRequest";

namespace {

const char* detailOf(const char* code) {
  // Codes are matched by their text; a null or unknown one gives no detail.
  if (!code) return nullptr;
  if (!strcmp(code, kCodeP2PNoAddresses)) return "The machine has no IP addresses";
  if (!strcmp(code, kCodeP2PNoConnectivity)) return "Connectivity could not be established";
  if (!strcmp(code, kCodeP2PNoRelayRequest)) return "Did not receive a relay request";
  return nullptr;
}

}  // namespace

HostedIoException::HostedIoException(const char* code)
    : HostedException(kPeerToPeer, code, detailOf(code)) {}

}  // namespace hosted
