/*
 * Compares typed values across classes and moves sets of them between an ordered map and a byte
 * stream. Reading can stop and go on: the set keeps the count still to read, and the stream's
 * checkpoint moves only past a count or a response that has been taken in completely. The writer
 * uses the same padding rule as the reader, so both agree on where the next response starts.
 */
#include "kqcore/base/kqexpr/ExpressionType.h"

#include <cctype>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/Utf8.h"

namespace kqexpr {

namespace {

constexpr int kPadUnit = 32;

// L plus its padding: the smallest multiple of 32 that is at least max(L, 1).
int paddedLength(int len) {
  // Gives 32 for lengths 0, 5 and 32, and 64 for 33.
  return ((len > 0 ? len : 1) + kPadUnit - 1) / kPadUnit * kPadUnit;
}

}  // namespace

// ---- Values ----

const ExpressionPtr& ExpressionBool::sharedTrue() {
  static const ExpressionPtr value(new ExpressionBool(true));
  return value;
}

const ExpressionPtr& ExpressionBool::sharedFalse() {
  static const ExpressionPtr value(new ExpressionBool(false));
  return value;
}

bool ExpressionBool::equals(const ExpressionType& other) const {
  return value_ == other.asBool();
}

bool ExpressionNum::equals(const ExpressionType& other) const {
  if (other.typeId() == kNum) return value_ == other.asNum();
  // Equality is not transitive because of this: 7 equals true and true equals "x", yet 7 does not
  // equal "x".
  if (other.typeId() == kBool) return asBool() == other.asBool();
  return false;
}

int ExpressionStr::asNum() const {
  int count = 0;
  const char* p = text_.get();
  while (p && *p) {
    auto lead = static_cast<unsigned char>(*p++);
    // Moves p past the bytes that belong to the lead byte, so that C3 A9 adds one to the count,
    // not two.
    if (lead >= 0x80) plat::utf8DecodeNext(lead, &p, 4);
    count++;
  }
  return count;
}

bool ExpressionStr::equals(const ExpressionType& other) const {
  if (other.typeId() == kStr) {
    const char* a = text_.get();
    const char* b = static_cast<const ExpressionStr&>(other).text();
    // strcmp must not get a null pointer, so nulls are settled first.
    if (!a || !b) return !a && !b;
    return std::strcmp(a, b) == 0;
  }
  if (other.typeId() == kBool) return asBool() == other.asBool();
  return false;
}

bool ExpressionRegex::equals(const ExpressionType& other) const {
  return other.typeId() == kBool && other.asBool();
}

bool isValidId(const char* id) {
  // An empty id is refused here, before the loop would start behind its terminator. The casts
  // matter because isalpha and isalnum are undefined for negative char values.
  if (!id || !std::isalpha(static_cast<unsigned char>(id[0]))) return false;
  for (const char* p = id + 1; *p; p++)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  return true;
}

// ---- ResponseSet ----

ExpressionPtr ResponseSet::get(const char* id) const {
  auto it = responses_.find(id);
  return it == responses_.end() ? ExpressionPtr() : it->second;
}

void ResponseSet::read(rdr::InStream& in, int maxResponses) {
  // Any other value means that a list is under way: its count is not read again and maxResponses
  // is not looked at.
  if (pending_ == -1) {
    int count = in.readU16();
    if (count > maxResponses) {
      // pending stays -1: a later read must start with a new count, not
      // take the rest of this refused set for its responses.
      throw plat::ProtocolError("too many responses");
    }
    pending_ = count;
    responses_.clear();
    // A rewind from here on lands on the first response, so the count is not mistaken for an id.
    in.setCheckpoint();
  }
  while (pending_ > 0) {
    plat::String id = in.readString8(true);
    if (!isValidId(id)) throw plat::ProtocolError("invalid id");
    int code = in.readU8();
    ExpressionPtr value;
    switch (code) {
      case ExpressionType::kBool:
        value = in.readU8() ? ExpressionBool::sharedTrue() : ExpressionBool::sharedFalse();
        break;
      case ExpressionType::kNum:
        value.reset(new ExpressionNum(int(in.readU32())));
        break;
      case ExpressionType::kStr: {
        int len = in.readU16();
        if (len > kMaxStringLength) throw rdr::StringTooLongException();
        // The text is a secret: the copy is zero-filled when it goes.
        plat::MBuf<char> buf(len, true);
        // A length of 0 thus gives an empty string, not a null one.
        const char* bytes = "";
        if (len > 0) bytes = reinterpret_cast<const char*>(in.readBytes(buf.data(), len));
        plat::SecureString text(plat::fixUtf8(bytes, bytes + len));
        in.skip(paddedLength(len) - len);
        value.reset(new ExpressionStr(std::move(text)));
        break;
      }
      default:
        throw plat::ProtocolError("unexpected Expression response code %d", code);
    }
    // try_emplace leaves id unmoved when the key is already there, so the message can still use
    // it.
    if (!responses_.try_emplace(std::move(id), value).second)
      throw plat::ProtocolError("duplicate id '%s'", id.c_str());
    // The checkpoint and the count move together, after the value is stored. If data runs out
    // earlier in a response, a rewind rereads it from its id, and the id is not yet in the map to
    // count as a duplicate.
    in.setCheckpoint();
    pending_--;
  }
  pending_ = -1;
}

void ResponseSet::write(rdr::OutStream& out) const {
  writeResponseList(responses_, out);
}

void readResponseList(ResponseReaderState& state, rdr::InStream& in, int maxResponses) {
  state.read(in, maxResponses);
}

void writeResponseList(const ResponseMap& responses, rdr::OutStream& out) {
  static const char kZeros[kPadUnit] = {};
  out.writeU16(uint16_t(responses.size()));
  for (const auto& [id, value] : responses) {
    int type = value->typeId();
    // A regular expression has no wire form.
    if (type != ExpressionType::kBool && type != ExpressionType::kNum &&
        type != ExpressionType::kStr)
      PLAT_ASSERT(false);
    out.writeString8(id);
    out.writeU8(uint8_t(type));
    if (type == ExpressionType::kBool) {
      out.writeU8(value->asBool() ? 1 : 0);
    } else if (type == ExpressionType::kNum) {
      out.writeU32(uint32_t(value->asNum()));
    } else {
      const char* text = static_cast<const ExpressionStr&>(*value).text();
      int len = plat::strNLen(text, ResponseSet::kMaxStringLength);
      out.writeU16(uint16_t(len));
      if (len > 0) out.writeBytes(text, len);
      // The padding is 0 to 32 bytes, so kZeros is long enough: length 0 takes all 32, length 32
      // takes none.
      out.writeBytes(kZeros, paddedLength(len) - len);
    }
  }
}

}  // namespace kqexpr
