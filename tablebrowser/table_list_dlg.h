#pragma once
// The table list dialog: the file's tables, the columns and rows of the one the operator shows, and for
// the gateway's device table a find by device address. It only reads; the connection stays the caller's.
// Rows come a page at a time as the view scrolls; generated and hidden columns are not shown or read.

#include <sqlite3.h>

#include <QDialog>
#include <QString>
#include <vector>

class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QModelIndex;
class QTableView;

namespace tablebrowser {

struct RowSource;
class TableModel;

// The widest a column gets from its content.
inline constexpr int kMaxColumnWidth = 480;

class CTableListDlg : public QDialog {
    Q_OBJECT

  public:
    // Lists the tables of `db` at once; with none, says "THERE HAS NO DATA" and stays empty.
    CTableListDlg(sqlite3* db, const QString& dbName, QWidget* parent = nullptr);

    // Shows the columns and rows of the selected table; nothing without a selection.
    void OnBnClickedShow();
    // Shows the rows of the device table whose "dev_ip" equals the edit's text.
    void OnBnClickedFind();

    // Opens a window with the whole value of one shown cell (also from the cell's context menu and a
    // double click).
    void showWholeValue(const QModelIndex& index);

    // The view's model: the rows of the last show or find, read as the view needs them.
    TableModel* model() const { return m_model; }

  private:
    void showRows(RowSource source);
    // Widens columns to the rows first..last just read and to their headings, each up to
    // kMaxColumnWidth; a column never narrows while its rows come in.
    void autoSizeColumns(int first, int last);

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
    QTableView* m_dataView = nullptr;
    TableModel* m_model = nullptr;
    std::vector<int> m_widths;  // of the shown columns, from what was read so far
};

}  // namespace tablebrowser
