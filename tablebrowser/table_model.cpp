/*
 * Implements the paged TableModel and the ReadGuard that wraps each read from the file. fetchMore
 * reads the page after the last key in positions_ through readPage. wholeValue reads one cell
 * again through readCell at its row's stored key. Both set busy_ and hold a ReadGuard only for the
 * read itself. The guard's SQLite progress handler shows a cancel dialog once a read runs past its
 * delay and pumps the event loop; a nonzero return from it interrupts the statement. A failed read
 * ends paging for this model and is reported through the dialog seam.
 */
#include "table_model.h"

#include <QApplication>
#include <QProgressDialog>
#include <algorithm>
#include <new>

#include "dialog_seam.h"

namespace tablebrowser {

namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Where a column's name is cut, like a cell, after its first kCellChars characters; its size when it is
// not longer.
std::size_t headingCut(const std::string& name) {
    std::size_t chars = 0;
    for (std::size_t at = 0; at < name.size(); ++at) {
        // A character starts at every byte that does not continue one.
        const bool starts = (static_cast<unsigned char>(name[at]) & 0xC0) != 0x80;
        // For example, with kCellChars 3 and the name "abcdef", the fourth character starts at
        // byte 3, so the function returns 3.
        if (starts && chars++ == static_cast<std::size_t>(kCellChars)) return at;
    }
    return name.size();
}

// Every this many virtual machine steps the progress handler looks at the clock.
constexpr int kProgressSteps = 1000;
// How often the event loop runs while a long read goes on.
constexpr std::chrono::milliseconds kEventsEvery(30);

}  // namespace

ReadGuard::ReadGuard(sqlite3* db, QWidget* parent, std::chrono::milliseconds showAfter)
    : db_(db), parent_(parent), showAfter_(showAfter), start_(std::chrono::steady_clock::now()) {
    // The handler is installed only when there is a connection. SQLite calls it about every
    // kProgressSteps virtual machine steps.
    if (db_) sqlite3_progress_handler(db_, kProgressSteps, &ReadGuard::onProgress, this);
}

ReadGuard::~ReadGuard() {
    // The handler is removed before the guard goes, since it points at this object.
    if (db_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    // Deleting the cancel dialog closes it.
    delete dialog_;
}

int ReadGuard::onProgress(void* self) {
    return static_cast<ReadGuard*>(self)->progress();
}

int ReadGuard::progress() {
    // Once cancelled, every later call interrupts the statement again.
    if (cancelled_) return 1;
    const auto now = std::chrono::steady_clock::now();
    // Before showAfter (300 ms by default) nothing happens, and after it the handler acts at most
    // once per 30 ms. For example, at 310 ms the dialog appears, and nothing more happens until
    // 340 ms.
    if (now - start_ < showAfter_ || now - lastEvents_ < kEventsEvery) return 0;
    lastEvents_ = now;
    if (!dialog_) {
        // A range of 0 to 0 shows a busy indicator instead of a percentage.
        dialog_ = new QProgressDialog(QStringLiteral("Reading the table..."), QStringLiteral("Cancel"), 0, 0,
                                      parent_);
        dialog_->setObjectName(QStringLiteral("reading"));
        // Modal, so nothing but the cancel reaches the dialogs while the read goes on.
        dialog_->setWindowModality(Qt::ApplicationModal);
        // A minimum duration of 0 makes the dialog appear at once, since showAfter already
        // supplies the delay.
        dialog_->setMinimumDuration(0);
        dialog_->show();
    }
    // Pending events run for up to 20 ms, so Cancel clicks and repaints get through during the
    // read.
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    cancelled_ = dialog_->wasCanceled();
    return cancelled_ ? 1 : 0;
}

TableModel::TableModel(sqlite3* db, RowSource source, QWidget* window, QObject* parent)
    : QAbstractTableModel(parent), db_(db), source_(std::move(source)), window_(window) {}

int TableModel::rowCount(const QModelIndex& parent) const {
    // The model is a flat table: no index has children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(source_.columns.size());
}

QString TableModel::shownText(const Cell& cell) {
    if (!cell.text) return {};
    QString text = fromUtf8(*cell.text);
    // U+2026 is the "…" character.
    if (cell.cut) text += QChar(0x2026);
    return text;
}

QVariant TableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const Cell& cell = rows_[static_cast<std::size_t>(index.row())][static_cast<std::size_t>(index.column())];
    if (role == Qt::DisplayRole) return shownText(cell);
    // Only a cut cell gets a tool tip.
    if (role == Qt::ToolTipRole && cell.cut)
        return QStringLiteral(
                   "The first %1 of %2 characters or bytes; \"Show whole value\" in the context "
                   "menu shows all of it.")
            .arg(kCellChars)
            .arg(cell.length);
    return {};
}

QVariant TableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headings and out-of-range sections give nothing.
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    const std::string& name = source_.columns[static_cast<std::size_t>(section)];
    const std::size_t cut = headingCut(name);
    if (role == Qt::DisplayRole)
        return shownText(Cell{.text = name.substr(0, cut), .cut = cut < name.size()});
    if (role == Qt::ToolTipRole && cut < name.size()) return fromUtf8(name);
    return {};
}

bool TableModel::canFetchMore(const QModelIndex& parent) const {
    // busy_ keeps the view from starting a second read from inside the event loop the guard runs.
    return !parent.isValid() && !atEnd_ && !busy_;
}

void TableModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent)) return;
    // With no columns there is nothing to read, so paging ends at once.
    if (source_.columns.empty()) {
        atEnd_ = true;
        return;
    }
    busy_ = true;
    Page page;
    ReadStatus status;
    {
        // The guard's scope ends before busy_ is cleared, so the handler and the cancel dialog are
        // gone first.
        ReadGuard guard(db_, window_);
        std::optional<long long> after;
        // The first page has no key, and each later page starts after the last position read.
        if (!positions_.empty()) after = positions_.back();
        status = readPage(db_, source_, after, kPageRows, kCellChars, page);
    }
    busy_ = false;
    if (status != ReadStatus::Done) {
        // No more reads of this table: the rows read so far stay.
        atEnd_ = true;
        report(status);
        return;
    }
    // A short page means the table has ended. For example, 100 rows is fewer than 256, so paging
    // stops.
    if (page.rows.size() < static_cast<std::size_t>(kPageRows)) atEnd_ = true;
    if (page.rows.empty()) return;
    // Room first, so a failure leaves the rows as they were and the view in step with them.
    const std::size_t need = rows_.size() + page.rows.size();
    try {
        if (rows_.capacity() < need) {
            // Capacity at least doubles, so repeated pages do not reallocate every time.
            rows_.reserve(std::max(need, rows_.capacity() * 2));
            // positions_ is given the same capacity, since it grows in step with rows_.
            positions_.reserve(rows_.capacity());
        }
    } catch (const std::bad_alloc&) {
        atEnd_ = true;
        report(ReadStatus::NoMemory);
        return;
    }
    const int first = rowCount();
    // For example, 256 new rows after 512 existing ones insert rows 512 to 767.
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(page.rows.size()) - 1);
    positions_.insert(positions_.end(), page.positions.begin(), page.positions.end());
    rows_.insert(rows_.end(), std::make_move_iterator(page.rows.begin()),
                 std::make_move_iterator(page.rows.end()));
    endInsertRows();
}

std::optional<QString> TableModel::wholeValue(const QModelIndex& index) {
    // No read starts while another is running, or for an index outside the rows.
    if (busy_ || !index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    busy_ = true;
    Cell cell;
    ReadStatus status;
    {
        ReadGuard guard(db_, window_);
        // The row's stored key finds the row again in the file.
        status = readCell(db_, source_, positions_[static_cast<std::size_t>(index.row())],
                          static_cast<std::size_t>(index.column()), kWholeValueChars, cell);
    }
    busy_ = false;
    if (status != ReadStatus::Done) {
        report(status);
        return {};
    }
    try {
        // A cell with no text gives an empty string.
        QString text = cell.text ? fromUtf8(*cell.text) : QString();
        if (cell.cut)
            text += QStringLiteral("\n[the first %1 of %2 characters or bytes]")
                        .arg(kWholeValueChars)
                        .arg(cell.length);
        return text;
    } catch (const std::bad_alloc&) {
        report(ReadStatus::NoMemory);
        return {};
    }
}

void TableModel::report(ReadStatus status) {
    // Done shows no message; every other status shows one message, parented to the window.
    switch (status) {
        case ReadStatus::Done:
            return;
        case ReadStatus::Cancelled:
            dialogSeam().showMessage(window_, QStringLiteral("Reading was cancelled."));
            return;
        case ReadStatus::NoMemory:
            dialogSeam().showMessage(window_, QStringLiteral("There is not enough memory to read this."));
            return;
        case ReadStatus::Failed:
            dialogSeam().showMessage(window_, QStringLiteral("The table could not be read."));
            return;
    }
}

}  // namespace tablebrowser
