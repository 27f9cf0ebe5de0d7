/*
 * Adds the crypto message texts to loc::Localize during static initialisation, and only once
 * however often registerTranslations is called.
 */
#include "kqcore/base/crypto/CryptoTranslations.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace crypto {

namespace {

// Ascending byte order of the keys.
const loc::CatalogueText kTexts[] = {
    {"crypto_param_rsaprivatekeyfile", "Datei, die den privaten RSA-Schlüssel enthält.",
     "File containing the RSA private key.", "Archivo que contiene la clave privada RSA.",
     "Fichier contenant la clé privée RSA.", "Arquivo contendo a chave RSA privada."},
    {"crypto_rsastore_generatingkey", "Privater Schlüssel wird generiert...",
     "Generating private key...", "Generando clave privada...", "Génération de la clé privée...",
     "Gerando chave privada..."},
    {"crypto_rsastore_generatingkeydone", "fertig", "done", "Terminado", "terminé", "concluído"},
};

// Constant-initialised, so the count is already valid when another unit's static initialiser calls
// registerTranslations before this unit's initialisers have run.
std::atomic<unsigned> calls{0};

// Registered while static initialisers run, before any key store.
[[maybe_unused]] const bool cryptoTranslationsRegistered = (registerTranslations(), true);

}  // namespace

void registerTranslations() {
  // fetch_add returns the count before the call, so 0 marks the first caller.
  if (calls.fetch_add(1) == 0)
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof(kTexts) / sizeof(kTexts[0])));
}

}  // namespace crypto
