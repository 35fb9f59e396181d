#include "dialog_seam.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace tablebrowser {

namespace {

class SystemDialogs : public DialogSeam {
  public:
    std::optional<QString> chooseFile(QWidget* parent, const QString& filter) override {
        QString path = QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
        if (path.isEmpty()) return std::nullopt;
        return path;
    }
    void showMessage(QWidget* parent, const QString& text) override {
        QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, QMessageBox::Ok, parent);
        box.exec();
    }
};

SystemDialogs g_systemDialogs;
DialogSeam* g_seam = nullptr;

}  // namespace

DialogSeam& dialogSeam() {
    return g_seam ? *g_seam : g_systemDialogs;
}

void setDialogSeam(DialogSeam* seam) {
    g_seam = seam;
}

}  // namespace tablebrowser
