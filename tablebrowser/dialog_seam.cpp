/*
 * Supplies the real Qt dialogs behind DialogSeam and a process-wide switch to a replacement.
 * dialogSeam() hands back whatever setDialogSeam last stored, or the built-in SystemDialogs object
 * while that pointer is null. The callers shown fetch the seam at each use, so a swap takes effect
 * at the next dialog.
 */
#include "dialog_seam.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace tablebrowser {

namespace {

class SystemDialogs : public DialogSeam {
  public:
    std::optional<QString> chooseFile(QWidget* parent, const QString& filter) override {
        QString path = QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
        // QFileDialog gives an empty path when the chooser is cancelled, and that becomes nullopt
        // here.
        if (path.isEmpty()) return std::nullopt;
        return path;
    }
    void showMessage(QWidget* parent, const QString& text) override {
        // The title is the application name that main sets before any dialog opens.
        QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, QMessageBox::Ok, parent);
        box.exec();
    }
    void showText(QWidget* parent, const QString& title, const QString& text) override {
        QDialog dialog(parent);
        dialog.setWindowTitle(title);
        // The children are parented to the stack dialog, so they are destroyed with it when the
        // method returns.
        auto* view = new QPlainTextEdit(&dialog);
        view->setReadOnly(true);
        view->setPlainText(text);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
        // Close emits rejected; without this connection the button would not close the window.
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(view);
        layout->addWidget(buttons);
        dialog.resize(640, 420);
        dialog.exec();
    }
};

SystemDialogs g_systemDialogs;
// Null means the real dialogs are in use.
DialogSeam* g_seam = nullptr;

}  // namespace

DialogSeam& dialogSeam() {
    return g_seam ? *g_seam : g_systemDialogs;
}

void setDialogSeam(DialogSeam* seam) {
    g_seam = seam;
}

}  // namespace tablebrowser
