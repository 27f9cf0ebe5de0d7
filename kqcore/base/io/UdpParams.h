// The log sources and tuning parameters of the UDP socket (io::UdpDgram) and
// the UDP listener. All statically stored, registered in the global group
// before main runs; the accessors make them on first use, so code run from
// other static initialisers finds them too.
#pragma once

namespace plat {
class IntParameter;
class LogSrc;
}  // namespace plat

namespace io {

// "UdpDgram": the UDP socket (buffer sizes, MTU look-ups...).
plat::LogSrc& udpDgramLog();
// "UdpListener".
plat::LogSrc& udpListenerLog();

// `_UdpLossRate` (hidden, 0..100, default 0): percentage of datagrams a new
// socket drops on send and receive; 0 drops nothing. Read at creation.
plat::IntParameter& udpLossRateParam();
// `_UdpMtu` (hidden, 100..2147483647, default 2147483647): a new socket
// drops datagrams longer than this without a word. Read at creation.
plat::IntParameter& udpMtuParam();
// `UdpRcvBuf` (1500..2147483647, default 1536000): receive-buffer size
// requested when a socket connects to its peer and for listener sockets.
plat::IntParameter& udpRcvBufParam();
// `UdpSndBuf` (1500..2147483647, default 768000): send-buffer size,
// requested at the same moments after the receive buffer.
plat::IntParameter& udpSndBufParam();

}  // namespace io
