// The peer's inflater for the deflating streams' tests, fed whatever has
// arrived; raw for bare deflate data without the zlib header.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace rdr {

class ZlibPeerInflater {
 public:
  explicit ZlibPeerInflater(bool raw = false) {
    EXPECT_EQ(raw ? inflateInit2(&zs, -15) : inflateInit(&zs), Z_OK);
  }
  ~ZlibPeerInflater() { inflateEnd(&zs); }
  ZlibPeerInflater(const ZlibPeerInflater&) = delete;
  ZlibPeerInflater& operator=(const ZlibPeerInflater&) = delete;

  // What the bytes inflate to; "error" and zlib's code when they do not.
  std::string feed(const std::string& in) {
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = unsigned(in.size());
    do {
      char buf[4096];
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      int rc = inflate(&zs, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return "error " + std::to_string(rc);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_in > 0 || zs.avail_out == 0);
    return out;
  }

 private:
  z_stream zs{};
};

}  // namespace rdr
