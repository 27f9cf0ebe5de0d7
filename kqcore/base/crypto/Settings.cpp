/*
 * Keeps both parameters as function-local statics behind accessor functions, so that each is built
 * on first use, however early in start-up that comes. Getters and setters go through the same
 * accessors and therefore see one shared value, and the parameter object itself checks the range.
 */
#include "kqcore/base/crypto/Settings.h"

#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace crypto {

namespace {

constexpr int kPreference = 10;

plat::IntParameter& hashRoundsParam() {
  static plat::IntParameter param(
      "PasswordHashRounds", "Number of rounds to use when generating hashes for new passwords",
      20000, true, nullptr, 1000, 20000000);
  return param;
}

plat::IntParameter& modulusBitsParam() {
  static plat::IntParameter param(
      "RsaModulusBits", "Total number of bits to use when generating public and private keys", 2048,
      true, nullptr, 512, 8192);
  // Takes the address of param, so it is declared after it and is destroyed before it.
  static plat::ParameterAlias alias("RSA_Modulus_Bits", &param);
  return param;
}

// Registered before main runs, so that they can be set from the command line.
[[maybe_unused]] const bool settingsRegistered = (hashRoundsParam(), modulusBitsParam(), true);

}  // namespace

int passwordHashRounds() {
  return hashRoundsParam().getValue();
}

int rsaModulusBits() {
  return modulusBitsParam().getValue();
}

bool setPasswordHashRounds(int rounds) {
  return hashRoundsParam().setValue(rounds, kPreference);
}

bool setRsaModulusBits(int bits) {
  return modulusBitsParam().setValue(bits, kPreference);
}

}  // namespace crypto
