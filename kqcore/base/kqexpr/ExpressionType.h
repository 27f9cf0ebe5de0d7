// Small typed values (booleans, integers, secret-safe strings, regular
// expression texts) that compare with each other, and the response set that
// carries them over a stream: an id per prompt, a typed value per id.
//
// Wire form of a response set (big-endian): U16 count, then per response a
// U8-length id, a U8 type code (1 boolean, 2 integer, 3 string) and the
// value: U8 (non-zero = true), U32, or U16 length L (at most 4096), the L
// bytes and zero padding up to the smallest multiple of 32 that is at least
// max(L, 1).
#pragma once

#include <map>
#include <utility>

#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace kqexpr {

class ExpressionType {
 public:
  static constexpr int kBool = 1;
  static constexpr int kNum = 2;
  static constexpr int kStr = 3;
  static constexpr int kRegex = 4;

  virtual ~ExpressionType() = default;
  virtual bool asBool() const = 0;
  virtual int asNum() const = 0;
  virtual bool equals(const ExpressionType& other) const = 0;
  virtual int typeId() const = 0;

 protected:
  ExpressionType() = default;
  ExpressionType(const ExpressionType&) = default;
  ExpressionType& operator=(const ExpressionType&) = default;
};

using ExpressionPtr = plat::SharedPtr<ExpressionType>;

class ExpressionBool : public ExpressionType {
 public:
  explicit ExpressionBool(bool value) noexcept : value_(value) {}

  bool asBool() const override { return value_; }
  int asNum() const override { return value_ ? 1 : 0; }
  // Equal when the other's asBool() is this value, whatever its class.
  bool equals(const ExpressionType& other) const override;
  int typeId() const override { return kBool; }

  // The process-wide shared values that every boolean read from a stream
  // shares.
  static const ExpressionPtr& sharedTrue();
  static const ExpressionPtr& sharedFalse();

 private:
  bool value_;
};

class ExpressionNum : public ExpressionType {
 public:
  explicit ExpressionNum(int value) noexcept : value_(value) {}

  bool asBool() const override { return value_ != 0; }
  int asNum() const override { return value_; }
  // Another number of the same value, or a boolean of the same truth.
  bool equals(const ExpressionType& other) const override;
  int typeId() const override { return kNum; }

 private:
  int value_;
};

// The text is zero-filled when the value goes.
class ExpressionStr : public ExpressionType {
 public:
  // Copies the text (null stays null).
  explicit ExpressionStr(const char* text) : text_(text) {}
  explicit ExpressionStr(plat::SecureString&& text) noexcept : text_(std::move(text)) {}

  // Not null and not empty.
  bool asBool() const override { return !text_.empty(); }
  // The number of characters (an invalid sequence counts as one).
  int asNum() const override;
  // Another string of the same bytes (null equals only null), or a boolean
  // of the same truth.
  bool equals(const ExpressionType& other) const override;
  int typeId() const override { return kStr; }

  const char* text() const noexcept { return text_.get(); }

 private:
  plat::SecureString text_;
};

// A pattern text; never sent on the wire.
class ExpressionRegex : public ExpressionType {
 public:
  explicit ExpressionRegex(const char* pattern) : pattern_(pattern) {}

  bool asBool() const override { return true; }
  int asNum() const override { return 0; }
  // Only a boolean true.
  bool equals(const ExpressionType& other) const override;
  int typeId() const override { return kRegex; }

  const char* pattern() const noexcept { return pattern_.get(); }

 private:
  plat::String pattern_;
};

// Not empty, a letter first, then letters, digits and "_"; null is invalid.
bool isValidId(const char* id);

// Responses by element id, in byte order of the ids.
using ResponseMap = std::map<plat::String, ExpressionPtr, plat::StringLess>;

class ResponseSet {
 public:
  using Map = ResponseMap;

  // Fills the map from `in`, refusing more than `maxResponses`. Resumable:
  // when the stream runs out inside a response its exception leaves the
  // responses read so far, and the next call (after the caller rewinds the
  // stream to its checkpoint) goes on with the next response. Throws
  // plat::ProtocolError for a bad count, id or type code and
  // rdr::StringTooLongException for a string above 4096 bytes.
  void read(rdr::InStream& in, int maxResponses);
  // The whole set, in id order. An ExpressionRegex is a fatal assertion.
  void write(rdr::OutStream& out) const;

  const Map& responses() const noexcept { return responses_; }
  Map& responses() noexcept { return responses_; }
  // The value of `id`, or an empty handle.
  ExpressionPtr get(const char* id) const;
  // Responses still to be read in the current read; -1 when none is under
  // way.
  int pending() const noexcept { return pending_; }

  static constexpr int kMaxStringLength = 4096;

 private:
  Map responses_;
  int pending_ = -1;
};

// The reader state of a response list kept between partial reads: the map
// built so far and the count still to read (-1 when idle).
using ResponseReaderState = ResponseSet;

// ResponseSet::read into `state`.
void readResponseList(ResponseReaderState& state, rdr::InStream& in, int maxResponses);
// The wire form of `responses` in id order; texts cut at 4096 bytes.
void writeResponseList(const ResponseMap& responses, rdr::OutStream& out);

}  // namespace kqexpr
