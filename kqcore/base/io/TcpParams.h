// The log sources of the TCP transport, its connectors and its listener
// manager. They are statically stored and exist before main runs; the
// accessors make them on first use, so code run from other static
// initialisers finds them too.
#pragma once

namespace plat {
class LogSrc;
}

namespace io {

// "TcpIo": the transport.
plat::LogSrc& tcpIoLog();
// "TcpAddrConnector": the connector for one resolved address.
plat::LogSrc& tcpAddrConnectorLog();
// "TcpConnector": the resolve-then-connect connector.
plat::LogSrc& tcpConnectorLog();
// "TcpListenerManager": listening on the configured addresses.
plat::LogSrc& tcpListenerManagerLog();

}  // namespace io
