// The fixed salts of the keys that both ends of a brokered connection derive
// alike. The server and the reference viewer take them from here and from
// nowhere else.
#pragma once

namespace hosted {

// Connectivity-check messages: six ASCII bytes (the terminating NUL is not
// part of the salt).
inline constexpr char kIceCheckSalt[] = "KQICE2";
inline constexpr int kIceCheckSaltLength = 6;
static_assert(sizeof kIceCheckSalt == kIceCheckSaltLength + 1);

// The hash by which the cloud and the viewer name a connection's secret
// (HostedIo::hashSecret): ten ASCII bytes.
inline constexpr char kSecretHashSalt[] = "KQSECRET01";
inline constexpr int kSecretHashSaltLength = 10;
static_assert(sizeof kSecretHashSalt == kSecretHashSaltLength + 1);

}  // namespace hosted
