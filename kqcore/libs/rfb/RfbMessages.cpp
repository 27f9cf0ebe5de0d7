/*
 * Supplies the translated texts of the RFB library and looks them up by key. The table is handed
 * to the process-wide Localize instance on first use, and rfbText then asks that instance for the
 * text. An entry holds the key followed by German, English, Spanish, French and Portuguese, and a
 * new one has to keep that order. It also has to go in at its place by byte value:
 * "rfb_security_128_AES" stands before "rfb_security_no_encryption" because the digit 1 sorts
 * below the letter n.
 */
#include "kqcore/libs/rfb/RfbMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace rfb {

namespace {

// Keys in ascending byte order.
constexpr loc::CatalogueText kTexts[] = {
    {"rfb_connection_no_keep_alive_response",
     "Zeitüberschreitung beim Warten auf die Antwort auf die \"Keep-Alive\"-Nachricht",
     "Timed out waiting for response to \"keep alive\" message",
     "Se agotó el tiempo de espera de respuesta al mensaje \"keep alive\"",
     "Délai d'attente dépassé pour la réponse au message \"keep alive\"",
     "Tempo limite esgotado ao aguardar a resposta à mensagem \"keep alive\""},
    {"rfb_param_protocolversion",
     "Die höchste unterstützte Versionsnummer des RFB-Protokolls, oder leer für alle.",
     "The maximum version number of the RFB protocol to support, or empty for all.",
     "El número de versión máximo del protocolo RFB que se admite, o vacío para todos.",
     "Numéro de version maximal du protocole RFB à prendre en charge, ou vide pour tous.",
     "O número de versão máximo do protocolo RFB a ser aceito, ou vazio para todos."},
    {"rfb_security_128_AES", "128-Bit-AES-Verschlüsselung", "128-bit AES encryption",
     "Cifrado AES de 128 bits", "Chiffrement AES 128 bits", "Criptografia AES de 128 bits"},
    {"rfb_security_256_AES", "256-Bit-AES-Verschlüsselung", "256-bit AES encryption",
     "Cifrado AES de 256 bits", "Chiffrement AES 256 bits", "Criptografia AES de 256 bits"},
    {"rfb_security_no_encryption", "keine Verschlüsselung", "no encryption", "sin cifrado",
     "aucun chiffrement", "sem criptografia"},
    {"rfb_sprotov4down_no_3_3_sec_type",
     "Kein konfigurierter Sicherheitstyp wird für RFB-Protokoll 3.3 unterstützt",
     "No configured security type is supported for RFB protocol 3.3",
     "Ningún tipo de seguridad configurado es compatible con el protocolo RFB 3.3",
     "Aucun type de sécurité configuré n'est pris en charge pour le protocole RFB 3.3",
     "Nenhum tipo de segurança configurado é aceito para o protocolo RFB 3.3"},
    {"rfb_sprotov4down_no_sec_types",
     "Für dieses Gerät sind keine Sicherheitstypen konfiguriert.  Überprüfen Sie die "
     "Konfiguration, und versuchen Sie es erneut.",
     "This device has no security types configured.  Please check the configuration and try "
     "again.",
     "Este dispositivo no tiene tipos de seguridad configurados.  Compruebe la configuración "
     "e inténtelo de nuevo.",
     "Aucun type de sécurité n'est configuré sur cet appareil.  Vérifiez la configuration et "
     "réessayez.",
     "Este dispositivo não tem tipos de segurança configurados.  Verifique a configuração e "
     "tente novamente."},
    {"rfb_sprotov4down_psk_peerversion",
     "Für diesen Verbindungstyp ist Protokollversion 5.0 oder höher erforderlich. Überprüfen "
     "Sie die Konfiguration des verbindenden Geräts, und versuchen Sie es erneut.",
     "Protocol version 5.0 or higher is required for this connection type. Please check the "
     "connecting device's configuration and try again.",
     "Se requiere la versión de protocolo 5.0 o posterior para este tipo de conexión. "
     "Compruebe la configuración del dispositivo que se conecta e inténtelo de nuevo.",
     "La version 5.0 ou supérieure du protocole est requise pour ce type de connexion. "
     "Vérifiez la configuration de l'appareil qui se connecte et réessayez.",
     "A versão 5.0 ou superior do protocolo é necessária para este tipo de conexão. Verifique "
     "a configuração do dispositivo que está se conectando e tente novamente."},
    {"rfb_sprotov5_nomatchingciphersuites", "Keine übereinstimmenden Cipher-Suites",
     "No matching cipher suites", "No hay conjuntos de cifrado coincidentes",
     "Aucune suite de chiffrement correspondante", "Nenhum conjunto de cifras correspondente"},
};

// Counts the calls of registerRfbMessages. It is constant-initialised, so it already holds 0 if a
// static initialiser in another source file calls in before this one's turn.
std::atomic<unsigned> calls{0};

}  // namespace

// May be called repeatedly. fetch_add returns the value before the increment, so the first call
// sees 0 and adds the catalogue, while the second sees 1 and skips it. The count passed on comes
// from the array's size, so a new entry needs no other change here, and the table has static
// storage, so its address stays valid after the call.
void registerRfbMessages() {
  if (calls.fetch_add(1) == 0)
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof kTexts / sizeof kTexts[0]));
}

// Registers the catalogue first, so a caller can ask for a text without any set-up of its own. The
// path and line passed to translate are those of this function, not of its caller, so they are the
// same for every key.
const char* rfbText(const char* key) {
  registerRfbMessages();
  return loc::Localize::instance().translate(key, PLAT_SRC_PATH, __LINE__);
}

}  // namespace rfb
