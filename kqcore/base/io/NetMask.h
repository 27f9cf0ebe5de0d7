// An IPv4 or IPv6 address with a mask, written address[/prefix] or
// address/mask ("192.168.1.0/24", "10/8", "10.0.0.0/255.0.255.0",
// "fe80::/10"). IPv4 may be short: missing trailing numbers are 0.
#pragma once

#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"

namespace io {

class NetMask {
 public:
  // "Bad IP mask", "Bad IP address/mask" or "Mismatched IP mask"; type empty.
  class Exception : public plat::Exception {
   public:
    explicit Exception(const char* text) : plat::Exception(text) {}
  };

  // The empty mask, which matches every address.
  NetMask() = default;
  // An empty or null text gives the empty mask. Trailing text after the
  // address or the prefix length is an error.
  explicit NetMask(const char* text);

  // The empty mask matches all; otherwise the address must have the mask's
  // length (an IPv4 mask never matches an IPv6 address).
  bool matches(const IpInfo& addr) const;
  // A numeric address text (port 0); its exceptions pass through.
  bool matches(const char* addressText) const;
  // Empty, or every mask byte 0.
  bool matchesAll() const;
  // "" for the empty mask; the address, then "/prefix" or "/mask" unless the
  // mask is all ones.
  plat::String toString() const;

  // 0 (empty), 4 or 16.
  int length() const noexcept { return length_; }
  const unsigned char* address() const noexcept { return address_; }
  const unsigned char* mask() const noexcept { return mask_; }

 private:
  void readAddress(const char* text, unsigned char* out);

  unsigned char address_[16] = {};
  unsigned char mask_[16] = {};
  int length_ = 0;
};

}  // namespace io
