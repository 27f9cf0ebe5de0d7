// The texts of the product library.
#include "kqcore/base/loc/Localize.h"
#include "kqcore/libs/product/Product.h"

namespace product {

namespace {

// Ascending byte order of the keys.
const loc::CatalogueText kTexts[] = {
    {"product_about_fmt", "Über Halvorn %S", "About Halvorn %S", "Acerca de Halvorn %S",
     "À propos de Halvorn %S", "Sobre o Halvorn %S"},
    {"product_ack_intro", "Danksagungen an Drittanbieter finden Sie unter:",
     "For third party acknowledgements see:", "Para ver los agradecimientos a terceros, consulte:",
     "Pour les remerciements aux tiers, consultez :",
     "Para ver os agradecimentos a terceiros, consulte:"},
    {"product_copyright", "Copyright © Korvane Ltd. Alle Rechte vorbehalten.",
     "Copyright © Korvane Ltd. All rights reserved.",
     "Copyright © Korvane Ltd. Todos los derechos reservados.",
     "Copyright © Korvane Ltd. Tous droits réservés.",
     "Copyright © Korvane Ltd. Todos os direitos reservados."},
    {"product_further_info",
     "Weitere Informationen zu Tvq finden Sie unter https://www.korvane.com.",
     "See https://www.korvane.com for information on Tvq.",
     "Para obtener información sobre Tvq, visite https://www.korvane.com.",
     "Pour plus d'informations sur Tvq, consultez https://www.korvane.com.",
     "Para obter informações sobre o Tvq, acesse https://www.korvane.com."},
    {"product_info_marked_up_fmt",
     "<div>Weitere Informationen zu Tvq finden Sie unter "
     "<a href=\"https://www.korvane.com\">www.korvane.com</a>.</div>"
     "<div>Danksagungen an Drittanbieter finden Sie <a href=\"%S\">hier</a>.</div>",
     "<div>See <a href=\"https://www.korvane.com\">www.korvane.com</a> for more information "
     "on Tvq.</div>"
     "<div>For third party acknowledgements see <a href=\"%S\">here</a>.</div>",
     "<div>Para obtener más información sobre Tvq, visite "
     "<a href=\"https://www.korvane.com\">www.korvane.com</a>.</div>"
     "<div>Los agradecimientos a terceros se encuentran <a href=\"%S\">aquí</a>.</div>",
     "<div>Pour plus d'informations sur Tvq, consultez "
     "<a href=\"https://www.korvane.com\">www.korvane.com</a>.</div>"
     "<div>Les remerciements aux tiers se trouvent <a href=\"%S\">ici</a>.</div>",
     "<div>Para obter mais informações sobre o Tvq, acesse "
     "<a href=\"https://www.korvane.com\">www.korvane.com</a>.</div>"
     "<div>Os agradecimentos a terceiros estão <a href=\"%S\">aqui</a>.</div>"},
    {"product_patents",
     "Diese Software ist durch Patente oder Patentanmeldungen von Korvane Ltd. geschützt.",
     "This software is protected by patents or patent applications of Korvane Ltd.",
     "Este software está protegido por patentes o solicitudes de patente de Korvane Ltd.",
     "Ce logiciel est protégé par des brevets ou des demandes de brevet de Korvane Ltd.",
     "Este software é protegido por patentes ou pedidos de patente da Korvane Ltd."},
    {"product_trademarks",
     "Halvorn® und Tvq™ sind Marken von Korvane Ltd., die in einigen Ländern eingetragen sind.",
     "Halvorn® and Tvq™ are trademarks of Korvane Ltd., registered in some countries.",
     "Halvorn® y Tvq™ son marcas comerciales de Korvane Ltd., registradas en algunos países.",
     "Halvorn® et Tvq™ sont des marques de Korvane Ltd., déposées dans certains pays.",
     "Halvorn® e Tvq™ são marcas comerciais da Korvane Ltd., registradas em alguns países."},
};

// Registered while static initialisers run.
[[maybe_unused]] const bool productTranslationsRegistered = (registerTranslations(), true);

}  // namespace

// Called both by the static initialiser above and by init, in whichever order they come, and the
// first call adds the table. init calls it before anything is translated, so the version and about
// texts find their keys. The table has static storage, so it stays valid for the rest of the run
// after being handed over.
void registerTranslations() {
  // Initialised with a constant, so it is already zero before any static initialiser runs, and a
  // call from another file's initialiser counts correctly too. The increment is not synchronised,
  // so calls belong to the time before other threads exist.
  static unsigned counter = 0;
  // The old value is tested: the first call sees 0 and adds the catalogue, the second sees 1 and
  // does nothing. The row count comes from the array itself, at present 7, so a new text needs
  // only its row, put at its place in the key order and with its languages in the same column
  // order as the others.
  if (counter++ == 0)
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof(kTexts) / sizeof(kTexts[0])));
}

}  // namespace product
