// The bound on connections that have not authenticated yet. Each holds a
// descriptor (the event loop watches only those below 1024) until
// `AuthTimeout`, so without a bound connections that never log in, held
// from enough addresses, take them all and lock out the viewers who have
// the password.
//
// A connection counts from its arrival until it authenticates or ends,
// keyed by its peer's address text (io::Io::peerAddress): an IPv4 address
// by itself (every loopback address on its own), an IPv6 address by its /64
// and in aggregate by its /56 (one customer's delegation), any other text
// (a cloud peer's name) as written. The newcomer is always let in; to keep
// within the bounds the oldest counted connection is to be closed: of the
// newcomer's own address or /64 past kMaxPerHost, of its /56 past
// kMaxPerPrefix, and past kMaxTotal of the source that holds the most (an
// IPv4 address or an IPv6 /56), so that a flood from a few sources closes
// its own connections, and a viewer that comes while idle connections fill
// the table gets in.
//
// Connections are the owner's pointers, never looked into. Used on the
// thread of the event loop that owns the connections; no lock.
#pragma once

#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace io {

class UnauthenticatedLimit {
 public:
  // A quarter of the descriptors select() watches: the rest stays for the
  // authenticated viewers, the server's own channels and its helpers, and
  // it is far more logins at once than a desktop sees.
  static constexpr int kMaxTotal = 256;
  // The users behind one NAT or tunnel share an address; the blacklist lets
  // one host have fewer open at its default threshold.
  static constexpr int kMaxPerHost = 32;
  // Two hosts' worth for all the /64s of one /56.
  static constexpr int kMaxPerPrefix = 64;

  struct Limits {
    int total;
    int perHost;
    int perPrefix;
  };

  struct Admission {
    // The connections to close, oldest first; they no longer count.
    std::vector<const void*> close;
    // The first bound that was reached: "server-wide", "per address
    // 192.0.2.7", "per address 2001:db8::/64", "per prefix 2001:db8::/56";
    // empty when none was.
    std::string limit;
  };

  UnauthenticatedLimit() : UnauthenticatedLimit({kMaxTotal, kMaxPerHost, kMaxPerPrefix}) {}
  // Each limit at least 1 (a fatal assertion otherwise).
  explicit UnauthenticatedLimit(const Limits& limits);

  // Counts `conn` (a second call for it is a fatal assertion), coming from
  // `peer`.
  Admission admit(const void* conn, const char* peer);
  // Stops counting `conn`; nothing when it does not count.
  void remove(const void* conn);
  bool counts(const void* conn) const { return index_.count(conn) != 0; }
  int size() const noexcept { return int(entries_.size()); }

 private:
  struct Entry {
    const void* conn;
    // The address or /64, and the source the server-wide bound weighs (the
    // address, or the /56).
    std::string host;
    std::string source;
  };
  using Entries = std::list<Entry>;

  // Closes the oldest entry whose `field` is `key`.
  void closeOldest(std::string Entry::*field, const std::string& key, Admission& a);
  void erase(Entries::iterator it);

  Limits limits_;
  Entries entries_;
  std::unordered_map<const void*, Entries::iterator> index_;
  std::map<std::string, int> hosts_;
  std::map<std::string, int> sources_;
};

}  // namespace io
