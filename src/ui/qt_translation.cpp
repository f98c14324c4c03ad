#include "ui/qt_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace brevon::ui {

QString QtPolishCatalogueDirectory() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath); }

bool InstallQtPolishTranslation(QCoreApplication& app) {
    auto* translator = new QTranslator(&app);
    // The interface is Polish under every locale, so the catalogue is chosen
    // by name, not from the user's languages.
    if (!translator->load(QStringLiteral("qtbase_pl"), QtPolishCatalogueDirectory())) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

}  // namespace brevon::ui
