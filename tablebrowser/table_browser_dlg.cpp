/*
 * Builds the main window and the About box, and handles the main window's three buttons. Open asks
 * the dialog seam for a file and only writes the path edit. Connect reads the path edit, opens the
 * file through openExisting and runs a modal CTableListDlg on that handle, which is released when
 * the handler returns. About runs CAboutDlg modally. The path edit starts at kDefaultPath, so
 * Connect works without Open.
 */
#include "table_browser_dlg.h"

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <optional>

#include "db_reader.h"
#include "dialog_seam.h"
#include "table_list_dlg.h"

namespace tablebrowser {

QIcon browserIcon() {
    // QApplication::style() needs the application object to exist, so this must run after main has
    // created it.
    return QApplication::style()->standardIcon(QStyle::SP_FileDialogDetailedView);
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("关于 TableBrowser"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon_128"));
    icon->setPixmap(browserIcon().pixmap(32, 32));
    auto* text = new QLabel(QStringLiteral("TableBrowser，1.0 版"), this);
    text->setObjectName(QStringLiteral("version_text"));
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("ok_1"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addSpacing(12);
    top->addWidget(text, 1, Qt::AlignTop);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(ok);
    auto* root = new QVBoxLayout(this);
    root->addLayout(top);
    root->addLayout(bottom);
    // The size is fixed at the layout's preferred size, raised to at least 255 by 100, so the box
    // cannot be resized.
    setFixedSize(sizeHint().expandedTo(QSize(255, 100)));
}

CTableBrowserDlg::CTableBrowserDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("TableBrowser"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowIcon(browserIcon());

    // Created in the order the operator tabs through them.
    m_open = new QPushButton(QStringLiteral("open"), this);
    m_open->setObjectName(QStringLiteral("open_1000"));
    m_pathLabel = new QLabel(QStringLiteral("Path:"), this);
    m_pathLabel->setObjectName(QStringLiteral("path_label"));
    m_pathEdit = new QLineEdit(this);
    m_pathEdit->setObjectName(QStringLiteral("path_1001"));
    m_group = new QGroupBox(QStringLiteral("Sqlite"), this);
    m_group->setObjectName(QStringLiteral("sqlite_group"));
    m_connect = new QPushButton(QStringLiteral("connect"), this);
    m_connect->setObjectName(QStringLiteral("connect_1002"));
    m_about = new QPushButton(QStringLiteral("关于 TableBrowser(&A)..."), this);
    m_about->setObjectName(QStringLiteral("about_16"));

    // Focus moves from the label to the path edit.
    m_pathLabel->setBuddy(m_pathEdit);
    m_pathEdit->setMinimumWidth(230);
    // Enter connects with the path as it stands.
    m_open->setAutoDefault(false);
    m_about->setAutoDefault(false);
    m_connect->setDefault(true);

    auto* grid = new QGridLayout(m_group);
    grid->setContentsMargins(24, 18, 24, 18);
    grid->setVerticalSpacing(16);
    grid->addWidget(m_open, 0, 0, 1, 2, Qt::AlignLeft);
    grid->addWidget(m_pathLabel, 1, 0);
    grid->addWidget(m_pathEdit, 1, 1);
    grid->addWidget(m_connect, 2, 1, Qt::AlignRight);
    grid->setRowStretch(3, 1);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(m_about);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 16, 20, 12);
    root->addWidget(m_group, 1);
    root->addLayout(bottom);
    // The size is fixed in the same way: the preferred size, but at least 430 by 290.
    setFixedSize(sizeHint().expandedTo(QSize(430, 290)));

    connect(m_open, &QPushButton::clicked, this, &CTableBrowserDlg::OnBnClickedOpen);
    connect(m_connect, &QPushButton::clicked, this, &CTableBrowserDlg::OnBnClickedConnect);
    connect(m_about, &QPushButton::clicked, this, &CTableBrowserDlg::OnAbout);

    // Set last, so Connect works at once on the default file.
    m_pathEdit->setText(QString::fromUtf8(kDefaultPath));
}

void CTableBrowserDlg::OnBnClickedOpen() {
    std::optional<QString> path =
        dialogSeam().chooseFile(this, QStringLiteral("Describe File(*.db);;All Files(*.*)"));
    // A cancelled chooser leaves the edit as it was.
    if (path) m_pathEdit->setText(*path);
}

void CTableBrowserDlg::OnBnClickedConnect() {
    // m_path keeps the text of the last connect attempt, whether it opened or not.
    m_path = m_pathEdit->text();
    // The edit's text goes to openExisting as UTF-8 bytes.
    const std::string path = m_path.toUtf8().toStdString();
    DbHandle db = openExisting(path);
    // When the handle tests false, the operator sees only a message and no table list opens.
    if (!db) {
        dialogSeam().showMessage(this, QStringLiteral("THERE HAS NO DATABASE OR OPEN DATABASE FAILED"));
        return;
    }
    // The dialog borrows db's raw handle while db keeps owning it. The name the dialog shows comes
    // from displayName(path).
    CTableListDlg tableList(db.get(), QString::fromStdString(displayName(path)), this);
    tableList.exec();
    // The dialog is gone before its connection closes.
}

void CTableBrowserDlg::OnAbout() {
    // The dialog is a stack object parented to this window, so it is modal over it and is
    // destroyed when the handler returns.
    CAboutDlg about(this);
    about.exec();
}

}  // namespace tablebrowser
