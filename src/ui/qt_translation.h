#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// Qt's own texts (file dialogs, the overwrite question, edit context menus,
// standard buttons) in Polish, as the rest of the interface.
#include <QString>

class QCoreApplication;

namespace brevon::ui {

// Where Qt's Polish catalogue is looked for (Qt's translations directory).
QString QtPolishCatalogueDirectory();

// Makes Polish the program's default locale (numbers, sizes, dates) and
// installs Qt's Polish catalogue (qtbase_pl) on the application whatever the
// user's locale; false when the catalogue cannot be loaded (Qt then stays
// English). The translator lives as long as the application.
bool InstallQtPolishTranslation(QCoreApplication& app);

}  // namespace brevon::ui
