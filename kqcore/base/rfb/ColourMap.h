// Colour maps: the colours behind the pixel values of a palette format.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/MBuf.h"

namespace rfb {

// Each component 0 to 255.
struct ColourEntry {
  uint32_t r = 0, g = 0, b = 0;
  bool operator==(const ColourEntry& o) const = default;
};

class ColourMap {
 public:
  virtual ~ColourMap() = default;
  // Leaves `c` untouched when the index has no entry.
  virtual void getColour(uint32_t index, ColourEntry* c) const = 0;
  virtual int size() const = 0;
  // Index of the nearest entry (squared distance; ties to the lowest index).
  virtual uint32_t lookup(const ColourEntry& c) const;
  // True when an index is the sum of independent red, green and blue parts.
  virtual bool isOrthogonal() const { return false; }
};

class ColourMapRW : public ColourMap {
 public:
  virtual void setColour(uint32_t index, const ColourEntry& c) = 0;
  // Copies as many entries of `other` as this map has room for.
  virtual void copyFrom(const ColourMap& other);
};

// A map that owns its entries; the owner sets the count with resize().
class ManagedColourMap : public ColourMapRW {
 public:
  explicit ManagedColourMap(int n = 0, bool wipe = false) : entries_(n, wipe) {}

  void getColour(uint32_t index, ColourEntry* c) const override;
  int size() const override { return entries_.length(); }
  // Writing never grows the map.
  void setColour(uint32_t index, const ColourEntry& c) override;

  // New entries are black.
  void resize(int n);
  plat::MBuf<ColourEntry>& entries() { return entries_; }
  const plat::MBuf<ColourEntry>& entries() const { return entries_; }

 private:
  plat::MBuf<ColourEntry> entries_;
};

}  // namespace rfb
