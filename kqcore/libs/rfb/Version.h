// An RFB protocol version.
#pragma once

namespace rfb {

struct Version {
  int major = 0;
  int minor = 0;

  constexpr Version() = default;
  constexpr Version(int maj, int min) : major(maj), minor(min) {}
  constexpr bool isZero() const { return major == 0 && minor == 0; }
  constexpr bool operator==(const Version&) const = default;
  constexpr bool operator>(const Version& o) const {
    return major > o.major || (major == o.major && minor > o.minor);
  }
  // Below 4.1: the strings of the wire are Latin-1 unless configured.
  constexpr bool below41() const { return major < 4 || (major == 4 && minor < 1); }
};

}  // namespace rfb
