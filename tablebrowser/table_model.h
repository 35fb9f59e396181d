#pragma once
// The rows the table list dialog shows, read from the file a page at a time as the view asks for more,
// each cell cut to a few hundred characters (the whole value is read again on demand), each heading cut
// the same way (the whole name is its tool tip). A read that takes long offers a cancel and keeps the
// windows painting; a read that runs out of memory stops with a message instead of ending the program.

#include <sqlite3.h>

#include <QAbstractTableModel>
#include <QString>
#include <chrono>
#include <optional>
#include <vector>

#include "db_reader.h"

class QProgressDialog;
class QWidget;

namespace tablebrowser {

// Rows per page.
inline constexpr int kPageRows = 256;

// Installs a progress handler on the connection for one read. After `showAfter` it shows a modal
// "Cancel" dialog and lets the event loop run between steps of the statement; a cancel interrupts it.
class ReadGuard {
  public:
    ReadGuard(sqlite3* db, QWidget* parent,
              std::chrono::milliseconds showAfter = std::chrono::milliseconds(300));
    ~ReadGuard();
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

    bool cancelled() const { return cancelled_; }

  private:
    static int onProgress(void* self);
    int progress();

    sqlite3* db_;
    QWidget* parent_;
    std::chrono::milliseconds showAfter_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastEvents_;
    QProgressDialog* dialog_ = nullptr;
    bool cancelled_ = false;
};

class TableModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    // `window` parents the cancel dialog and the messages.
    TableModel(sqlite3* db, RowSource source, QWidget* window, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent = QModelIndex()) const override;
    void fetchMore(const QModelIndex& parent = QModelIndex()) override;

    // True while a read runs (the event loop may run inside it).
    bool busy() const { return busy_; }
    // The whole value of a cell (up to kWholeValueChars), read from the file now; nothing after a
    // message said why it could not be read.
    std::optional<QString> wholeValue(const QModelIndex& index);
    // The text a cell shows: its first part, "…" when there is more.
    static QString shownText(const Cell& cell);

  private:
    void report(ReadStatus status);

    sqlite3* db_;
    RowSource source_;
    QWidget* window_;
    std::vector<long long> positions_;
    std::vector<std::vector<Cell>> rows_;
    bool atEnd_ = false;
    bool busy_ = false;
};

}  // namespace tablebrowser
