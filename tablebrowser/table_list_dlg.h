#pragma once
// The table list dialog: the file's tables, the columns and rows of the one the operator shows, and for
// the gateway's device table a find by device address. It only reads; the connection stays the caller's.

#include <sqlite3.h>

#include <QDialog>
#include <QString>

class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTableWidget;

namespace tablebrowser {

struct ResultTable;

class CTableListDlg : public QDialog {
    Q_OBJECT

  public:
    // Lists the tables of `db` at once; with none, says "THERE HAS NO DATA" and stays empty.
    CTableListDlg(sqlite3* db, const QString& dbName, QWidget* parent = nullptr);

    // Shows the columns and rows of the selected table; nothing without a selection.
    void OnBnClickedShow();
    // Shows the rows of the device table whose "dev_ip" equals the edit's text.
    void OnBnClickedFind();

  private:
    void clearDataView();
    void addColumns(const QString& table);
    void fillRows(const ResultTable& result);
    // Every column as wide as the larger of its content and its heading.
    void autoSizeColumns();

    sqlite3* m_db;
    QString m_dbName;
    QString m_findTable;

    QLabel* m_name = nullptr;
    QPushButton* m_show = nullptr;
    QLabel* m_devIpLabel = nullptr;
    QLineEdit* m_devIp = nullptr;
    QPushButton* m_find = nullptr;
    QGroupBox* m_tableGroup = nullptr;
    QListWidget* m_tableList = nullptr;
    QGroupBox* m_dataGroup = nullptr;
    QTableWidget* m_dataView = nullptr;
};

}  // namespace tablebrowser
