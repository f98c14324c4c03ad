#include "ui/qt_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace brevon::ui {

QString QtPolishCatalogueDirectory() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath); }

bool InstallQtPolishTranslation(QCoreApplication& app) {
    // Numbers, sizes and dates follow the interface's language too (the file
    // dialog's columns, decimal commas), not the user's LANG.
    QLocale::setDefault(QLocale(QLocale::Polish, QLocale::Poland));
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
