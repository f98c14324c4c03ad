#include "ui/file_dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QFileDialog>
#include <QHeaderView>
#include <QSplitter>
#include <QTreeView>

namespace brevon::ui {
namespace {

// Wide enough for the name, size, type and date columns of the detail view.
constexpr int kDialogWidth = 820;
constexpr int kDialogHeight = 480;
constexpr int kSideBarWidth = 150;

// Qt's file model writes sizes and dates in the system locale (LANG); the
// program's default locale is Polish, and so are these columns.
class DefaultLocaleColumns final : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role == Qt::DisplayRole && files && (index.column() == kSizeColumn || index.column() == kDateColumn)) {
            const QFileInfo info = files->fileInfo(mapToSource(index));
            if (index.column() == kSizeColumn) return info.isDir() ? QString() : QLocale().formattedDataSize(info.size());
            return QLocale().toString(info.lastModified(), QLocale::ShortFormat);
        }
        return QIdentityProxyModel::data(index, role);
    }

private:
    static constexpr int kSizeColumn = 1;
    static constexpr int kDateColumn = 3;
};

void PrepareCommon(QFileDialog& dialog, const QString& fileName) {
    dialog.setDefaultSuffix(QStringLiteral("bvp"));
    dialog.setOption(QFileDialog::ReadOnly, false);
    // Qt's own dialog on every platform, so its texts come from Qt's Polish
    // catalogue and it behaves the same under every desktop.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setProxyModel(new DefaultLocaleColumns(&dialog));
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(kDialogWidth, kDialogHeight);
    // Size, type and date as wide as their texts, the name takes the rest;
    // the side bar wide enough for its places.
    if (auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = tree->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    if (auto* splitter = dialog.findChild<QSplitter*>(QStringLiteral("splitter")))
        splitter->setSizes({kSideBarWidth, kDialogWidth - kSideBarWidth});
    // Without a name yet the dialog starts in the working directory, where
    // the program keeps its seed file too.
    // A project without a file of its own brings the folder of the last one.
    if (fileName.isEmpty())
        dialog.setDirectory(QDir::currentPath());
    else if (QFileInfo(fileName).isDir())
        dialog.setDirectory(fileName);
    else
        dialog.selectFile(fileName);
}

std::optional<QString> Run(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

}  // namespace

void PrepareOpenDialog(QFileDialog& dialog, const QString& fileName) {
    dialog.setObjectName(QStringLiteral("OpenDialog"));
    dialog.setWindowTitle(QStringLiteral("Odczyt pliku projektu:"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // The open dialog's second name once began with a blank; Qt trims it.
    dialog.setNameFilters({QStringLiteral("Pliki projektu (*.bvp)"), QStringLiteral("Wszystkie pliki (*)")});
    PrepareCommon(dialog, fileName);
}

void PrepareSaveDialog(QFileDialog& dialog, const QString& fileName) {
    dialog.setObjectName(QStringLiteral("SaveDialog"));
    dialog.setWindowTitle(QStringLiteral("Zapisz jako"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.setNameFilters({QStringLiteral("Pliki projektu (*.bvp)"), QStringLiteral("Wszystkie pliki (*)")});
    PrepareCommon(dialog, fileName);
}

std::optional<QString> QtFileDialogs::openProjectFile(QWidget* owner, const QString& fileName) {
    QFileDialog dialog(owner);
    PrepareOpenDialog(dialog, fileName);
    return Run(dialog);
}

std::optional<QString> QtFileDialogs::saveProjectFile(QWidget* owner, const QString& fileName) {
    QFileDialog dialog(owner);
    PrepareSaveDialog(dialog, fileName);
    return Run(dialog);
}

}  // namespace brevon::ui
