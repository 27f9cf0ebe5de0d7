// A list of security-type numbers (duplicates allowed, order kept), with its
// wire form: U16 count, then each number as a U16 (big-endian).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace kqutil {

class SecNums : public std::vector<uint32_t> {
 public:
  SecNums() = default;
  SecNums(std::initializer_list<uint32_t> numbers) : std::vector<uint32_t>(numbers) {}

  bool contains(uint32_t number) const;
  // Replaces the list; stream errors (end of data) pass on.
  void read(rdr::InStream& in);
  // 65536 or more entries is a fatal assertion "size() < 65536". A number
  // above 65535 has no wire form: plat::Exception "Security type %u out of
  // range" before anything is written.
  void write(rdr::OutStream& out) const;
};

}  // namespace kqutil
