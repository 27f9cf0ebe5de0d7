/*
 * Derives two keys from a peer's address text and counts the connections held under each. Entries
 * sit in a list in order of arrival, so the first match from the front is the oldest. `admit`
 * first evicts until the newcomer fits, handing the evicted pointers back for the caller to close,
 * and only then records it. The list, the index and both count maps describe the same connections,
 * so they must change together, as they do in `erase` and at the end of `admit`.
 */
#include "kqcore/base/io/UnauthenticatedLimit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "kqcore/base/plat/Assert.h"

namespace io {

namespace {

struct Keys {
  std::string host;
  std::string source;
  // An IPv6 address: the source is its /56, bounded on its own.
  bool prefixed = false;
};

// Copies whole bytes only, so `bits` must be a multiple of 8. For 2001:db8:0:1::1 and 56 bits, 7
// bytes are kept, the rest stay zero, and the text is "2001:db8::/56".
std::string prefixText(const unsigned char* address, int bits) {
  unsigned char masked[16] = {};
  memcpy(masked, address, size_t(bits / 8));
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, masked, text, sizeof text);
  return std::string(text) + "/" + std::to_string(bits);
}

Keys keysOf(const char* peer) {
  Keys k;
  std::string text = peer ? peer : "";
  std::string bare = text;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  // A link-local address's zone names no other host.
  bare = bare.substr(0, bare.find('%'));
  unsigned char bin[16];
  if (inet_pton(AF_INET6, bare.c_str(), bin) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Without this case the mapped IPv4 peers would all share the key "::/64".
    if (memcmp(bin, mapped, sizeof mapped) == 0) {
      char v4[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, bin + 12, v4, sizeof v4);
      k.host = k.source = v4;
      return k;
    }
    k.host = prefixText(bin, 64);
    k.source = prefixText(bin, 56);
    k.prefixed = true;
    return k;
  }
  // Text that is no address keeps its brackets and zone. Null peers share the empty key.
  k.host = k.source = inet_pton(AF_INET, bare.c_str(), bin) == 1 ? bare : text;
  return k;
}

}  // namespace

UnauthenticatedLimit::UnauthenticatedLimit(const Limits& limits) : limits_(limits) {
  PLAT_ASSERT(limits.total >= 1 && limits.perHost >= 1 && limits.perPrefix >= 1);
}

void UnauthenticatedLimit::erase(Entries::iterator it) {
  // A key leaves its map at zero, so the maps hold live keys only. The list node goes last, since
  // the lines before it read its fields.
  if (--hosts_[it->host] == 0) hosts_.erase(it->host);
  if (--sources_[it->source] == 0) sources_.erase(it->source);
  index_.erase(it->conn);
  entries_.erase(it);
}

void UnauthenticatedLimit::closeOldest(std::string Entry::*field, const std::string& key,
                                       Admission& a) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.*field == key; });
  // Callers come here only while the key's count is at least 1, which limits of at least 1
  // guarantee.
  PLAT_ASSERT(it != entries_.end());
  a.close.push_back(it->conn);
  erase(it);
}

UnauthenticatedLimit::Admission UnauthenticatedLimit::admit(const void* conn, const char* peer) {
  PLAT_ASSERT(!counts(conn));
  Keys k = keysOf(peer);
  Admission a;
  auto reached = [&](const std::string& limit) {
    if (a.limit.empty()) a.limit = limit;
  };
  auto count = [](const std::map<std::string, int>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  };
  // Evictions here also lower the source count and the total, so the later loops often have
  // nothing left to do.
  while (count(hosts_, k.host) >= limits_.perHost) {
    reached("per address " + k.host);
    closeOldest(&Entry::host, k.host, a);
  }
  while (k.prefixed && count(sources_, k.source) >= limits_.perPrefix) {
    reached("per prefix " + k.source);
    closeOldest(&Entry::source, k.source, a);
  }
  while (size() >= limits_.total) {
    reached("server-wide");
    // The oldest of the sources that hold the most.
    int most = 0;
    for (const auto& [source, n] : sources_) most = std::max(most, n);
    // With a total of 5 and sources holding 1, 2 and 2, `most` is 2 and the first entry from
    // either of the larger two goes.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return sources_[e.source] == most; });
    a.close.push_back(it->conn);
    erase(it);
  }
  entries_.push_back(Entry{conn, k.host, k.source});
  index_[conn] = std::prev(entries_.end());
  hosts_[k.host]++;
  sources_[k.source]++;
  return a;
}

void UnauthenticatedLimit::remove(const void* conn) {
  auto it = index_.find(conn);
  if (it != index_.end()) erase(it->second);
}

}  // namespace io
