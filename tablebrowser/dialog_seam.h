#pragma once
// The system dialogs the browser asks the operator through: the file chooser, the message box and the
// viewer of one long text.
// Tests put their own answers in place of them.

#include <QString>
#include <optional>

class QWidget;

namespace tablebrowser {

class DialogSeam {
  public:
    virtual ~DialogSeam() = default;
    // The full path of the file the operator picked; nothing when the chooser was cancelled.
    virtual std::optional<QString> chooseFile(QWidget* parent, const QString& filter) = 0;
    // A message with an OK button; returns when it has been closed.
    virtual void showMessage(QWidget* parent, const QString& text) = 0;
    // A long text (one cell's whole value) in a window of its own; returns when it has been closed.
    virtual void showText(QWidget* parent, const QString& title, const QString& text) = 0;
};

// The seam in use: the real dialogs unless a test set its own.
DialogSeam& dialogSeam();
// Null goes back to the real dialogs. The seam must outlive its use.
void setDialogSeam(DialogSeam* seam);

}  // namespace tablebrowser
