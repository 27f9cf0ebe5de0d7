// The crypto configuration parameters `PasswordHashRounds` (20000, 1000 to
// 20000000) and `RsaModulusBits` (2048, 512 to 8192; alias `RSA_Modulus_Bits`).
#pragma once

namespace crypto {

// The values in force.
int passwordHashRounds();
int rsaModulusBits();
// Set at the preference priority (10); false when out of range.
bool setPasswordHashRounds(int rounds);
bool setRsaModulusBits(int bits);

}  // namespace crypto
