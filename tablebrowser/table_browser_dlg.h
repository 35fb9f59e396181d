#pragma once
// The browser's main dialog: the operator picks a database file and connects, which opens the table
// list dialog on a connection of its own; the About dialog is reached from its button.

#include <QDialog>
#include <QIcon>
#include <QString>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tablebrowser {

inline constexpr const char* kDefaultPath = "./gwstore.db";

// The program's icon (the main and the About dialog show it).
QIcon browserIcon();

class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

class CTableBrowserDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CTableBrowserDlg(QWidget* parent = nullptr);

    // Lets the operator pick a file; a picked file's path goes into the path edit.
    void OnBnClickedOpen();
    // Opens the file in the path edit and runs the table list dialog on it; closes the file afterwards.
    void OnBnClickedConnect();
    // Shows the About dialog modally.
    void OnAbout();

  private:
    QString m_path;

    QGroupBox* m_group = nullptr;
    QPushButton* m_open = nullptr;
    QLabel* m_pathLabel = nullptr;
    QLineEdit* m_pathEdit = nullptr;
    QPushButton* m_connect = nullptr;
    QPushButton* m_about = nullptr;
};

}  // namespace tablebrowser
