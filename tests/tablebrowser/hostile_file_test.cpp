// Files made to hurt the browser: generated columns that cost seconds or hundreds of megabytes per row,
// cells of megabytes, a million rows, a find that runs for ever. The browser must stay small, answer
// its window, and say what it could not do.

#include <QHeaderView>
#include <QPainter>
#include <QProgressDialog>
#include <QProxyStyle>
#include <QStyleOptionHeader>
#include <fstream>
#include <map>
#include <sstream>

#include "browser_fixture.h"
#include "db_reader.h"
#include "table_list_dlg.h"
#include "table_model.h"

namespace tbtest {
namespace {

using tablebrowser::CTableListDlg;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureMemory = false;  // a sanitizer's allocator holds freed memory back
#else
constexpr bool kMeasureMemory = true;
#endif

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// The peak resident size from now on, in kB (the kernel's high-water mark starts again at the current size).
long resetPeakKb() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKb("VmHWM:");
}

// Keeps the text of every heading label the header draws, by section.
class HeadingRecorder : public QProxyStyle {
  public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        if (const auto* h = qstyleoption_cast<const QStyleOptionHeader*>(option);
            h && element == CE_HeaderLabel) {
            drawn[h->section] = h->text;
            bold[h->section] = painter->font().bold() || (h->state & State_On);
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    mutable std::map<int, QString> drawn;
    mutable std::map<int, bool> bold;
};

class HostileFileTest : public TableBrowserTest {
  protected:
    std::string makeFile(const std::string& name, const std::string& sql) {
        const std::string path = dir_.file(name);
        testutil::writeFile(path, "");
        testutil::RawSqlite raw(path);
        EXPECT_EQ(raw.exec(sql), SQLITE_OK) << sqlite3_errmsg(raw.get());
        return path;
    }
};

// Generated columns are not listed by the file's column list: they are neither shown nor computed.
TEST_F(HostileFileTest, GeneratedColumnsAreNeitherShownNorComputed) {
    const std::string path =
        makeFile("generated.db",
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT,"
                 " slow TEXT GENERATED ALWAYS AS (length(hex(zeroblob(20000000))) || name) VIRTUAL,"
                 " huge BLOB GENERATED ALWAYS AS (zeroblob(200000000)) VIRTUAL);"
                 "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 40)"
                 " INSERT INTO t(id, name) SELECT x, 'row ' || x FROM n;");
    ShownList list(path);
    ASSERT_TRUE(list.ready());
    auto* view = child<QTableView>(list.dlg, "data_1008");
    const long before = resetPeakKb();
    showTable(list.dlg, "t");
    EXPECT_EQ(headings(view), (std::vector<QString>{"id", "name"}));
    ASSERT_EQ(allRows(view), 40);
    EXPECT_EQ(cell(view, 39, 1), "row 40");
    if (kMeasureMemory) {
        EXPECT_LT(statusKb("VmHWM:") - before, 16 * 1024) << "kB more at the peak";
    }
    EXPECT_TRUE(dialogs_.messages.empty());
}

// A cell of megabytes shows its first kilobyte with "…", its length in the tool tip, in a column no wider
// than the limit; the whole value comes on demand, and when SQLite runs out of memory for it, a message.
TEST_F(HostileFileTest, HugeCellsAreCutAndShownWholeOnDemand) {
    const std::string path = makeFile(
        "huge.db",
        "CREATE TABLE big(id INTEGER PRIMARY KEY, txt TEXT, bin BLOB, n INTEGER);"
        "INSERT INTO big VALUES (1, replace(hex(zeroblob(1500000)), '0', 'x'), zeroblob(3000000), 7),"
        " (2, 'short', NULL, 8);");
    ShownList list(path);
    ASSERT_TRUE(list.ready());
    auto* view = child<QTableView>(list.dlg, "data_1008");
    showTable(list.dlg, "big");
    ASSERT_EQ(allRows(view), 2);
    EXPECT_EQ(cell(view, 0, 1), QString(tablebrowser::kCellChars, 'x') + QChar(0x2026));
    EXPECT_EQ(cell(view, 0, 2).size(), tablebrowser::kCellChars + 1);
    EXPECT_EQ(cell(view, 1, 1), "short");
    EXPECT_EQ(cell(view, 1, 2), "");
    EXPECT_EQ(cell(view, 0, 3), "7");
    EXPECT_TRUE(
        view->model()->data(view->model()->index(0, 1), Qt::ToolTipRole).toString().contains("3000000"));
    EXPECT_FALSE(view->model()->data(view->model()->index(1, 1), Qt::ToolTipRole).isValid());
    for (int c = 0; c < 4; ++c) EXPECT_LE(view->columnWidth(c), tablebrowser::kMaxColumnWidth) << c;
    EXPECT_GT(view->columnWidth(1), view->columnWidth(3));  // fitted to what was read

    list.dlg.showWholeValue(view->model()->index(0, 1));
    ASSERT_EQ(dialogs_.texts.size(), 1u);
    EXPECT_EQ(dialogs_.texts[0].first, "txt");
    EXPECT_EQ(dialogs_.texts[0].second, QString(3000000, 'x'));
    EXPECT_TRUE(dialogs_.messages.empty());

    // SQLite may not take the memory the value needs: a message, nothing shown, the browser goes on.
    const sqlite3_int64 old = sqlite3_hard_heap_limit64(-1);
    sqlite3_hard_heap_limit64(sqlite3_memory_used() + 1024 * 1024);
    list.dlg.showWholeValue(view->model()->index(0, 1));
    sqlite3_hard_heap_limit64(old);
    EXPECT_EQ(dialogs_.texts.size(), 1u);
    EXPECT_EQ(dialogs_.messages, (std::vector<QString>{"There is not enough memory to read this."}));
    list.dlg.showWholeValue(view->model()->index(1, 1));
    ASSERT_EQ(dialogs_.texts.size(), 2u);
    EXPECT_EQ(dialogs_.texts[1].second, "short");
}

// Column names as long as a cell can be: each heading shows its first part with "…" like a cell, its
// whole name in the tool tip, and no column starts wider than the limit.
TEST_F(HostileFileTest, HugeColumnNamesAreCutAndTheirColumnsKeepTheLimit) {
    const std::string huge(100000, 'c');
    std::string wide;
    for (int i = 0; i < 1500; ++i) wide += "门";
    const std::string exact(tablebrowser::kCellChars, 'e');
    const std::string path = makeFile("names.db", "CREATE TABLE t(id INTEGER PRIMARY KEY, \"" + huge +
                                                      "\", \"" + wide + "\", \"" + exact +
                                                      "\");"
                                                      "INSERT INTO t VALUES (1, 'a', 'b', 'c');");
    ShownList list(path);
    ASSERT_TRUE(list.ready());
    auto* view = child<QTableView>(list.dlg, "data_1008");
    showTable(list.dlg, "t");
    ASSERT_EQ(allRows(view), 1);

    struct Case {
        int column;
        QString shown;
        QString tip;  // none when the heading is whole
    };
    const QString cutWide = QString(tablebrowser::kCellChars, QChar(0x95E8)) + QChar(0x2026);
    for (const Case& c :
         {Case{0, "id", {}},
          Case{1, QString(tablebrowser::kCellChars, 'c') + QChar(0x2026), QString::fromStdString(huge)},
          Case{2, cutWide, QString::fromStdString(wide)}, Case{3, QString::fromStdString(exact), {}}}) {
        SCOPED_TRACE(c.column);
        QAbstractItemModel* m = view->model();
        EXPECT_EQ(m->headerData(c.column, Qt::Horizontal).toString(), c.shown);
        EXPECT_EQ(m->headerData(c.column, Qt::Horizontal, Qt::ToolTipRole).toString(), c.tip);
        EXPECT_EQ(m->headerData(c.column, Qt::Horizontal, Qt::ToolTipRole).isValid(), !c.tip.isEmpty());
        EXPECT_LE(view->columnWidth(c.column), tablebrowser::kMaxColumnWidth);
    }
    // The long headings fill the limit; their narrow cells do not shrink them.
    for (int c = 1; c < 4; ++c) EXPECT_EQ(view->columnWidth(c), tablebrowser::kMaxColumnWidth) << c;
    // Drawn, a heading shows its start and "…" within its column, also highlighted (bold).
    QHeaderView* header = view->horizontalHeader();
    auto* recorder = new HeadingRecorder;
    header->setStyle(recorder);
    for (bool selected : {false, true}) {
        SCOPED_TRACE(selected ? "row selected" : "nothing selected");
        if (selected) view->selectRow(0);
        recorder->drawn.clear();
        header->grab();
        EXPECT_EQ(recorder->drawn.at(0), "id");
        QFont font = header->font();
        font.setBold(recorder->bold[1]);
        ASSERT_TRUE(recorder->drawn.count(1));
        for (int c = 1; c < 4; ++c) {
            if (!recorder->drawn.count(c)) continue;  // scrolled out of sight
            const QString text = recorder->drawn[c];
            EXPECT_TRUE(text.endsWith(QChar(0x2026))) << c;
            EXPECT_TRUE(text.startsWith(c == 2 ? QString(QChar(0x95E8)) : QString(c == 1 ? "c" : "e"))) << c;
            EXPECT_LE(QFontMetrics(font).horizontalAdvance(text), header->sectionSize(c)) << c;
        }
    }
    header->setStyle(nullptr);
    delete recorder;

    list.dlg.showWholeValue(view->model()->index(0, 1));
    ASSERT_EQ(dialogs_.texts.size(), 1u);
    EXPECT_EQ(dialogs_.texts[0].first.size(), tablebrowser::kCellChars + 1);
    EXPECT_EQ(dialogs_.texts[0].second, "a");
}

// A million rows: a page is read at show, the next ones as the view scrolls to the end; memory stays
// that of the pages read. A table without row id pages by offset, in the same order as the file gives it.
TEST_F(HostileFileTest, AMillionRowsComeInPagesAsTheViewScrolls) {
    const std::string path =
        makeFile("million.db",
                 "CREATE TABLE m(id INTEGER PRIMARY KEY, name TEXT);"
                 "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000000)"
                 " INSERT INTO m SELECT x, 'row ' || x FROM n;"
                 "CREATE TABLE w(k TEXT PRIMARY KEY, rowid TEXT) WITHOUT ROWID;"
                 "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 600)"
                 " INSERT INTO w SELECT printf('k%04d', x), 'r' || x FROM n;");
    ShownList list(path);
    ASSERT_TRUE(list.ready());
    auto* view = child<QTableView>(list.dlg, "data_1008");
    const long before = resetPeakKb();
    showTable(list.dlg, "m");
    QApplication::processEvents();
    const int firstRows = view->model()->rowCount();
    EXPECT_GE(firstRows, tablebrowser::kPageRows);
    EXPECT_LE(firstRows, 4 * tablebrowser::kPageRows);
    EXPECT_TRUE(view->model()->canFetchMore(QModelIndex()));
    if (kMeasureMemory) {
        EXPECT_LT(statusKb("VmHWM:") - before, 16 * 1024) << "kB more at the peak";
    }

    // Scrolling to the end reads the next page, continuing where the last one stopped.
    for (int i = 0; i < 5; ++i) {
        view->scrollToBottom();
        QApplication::processEvents();
    }
    const int rows = view->model()->rowCount();
    EXPECT_GT(rows, firstRows);
    EXPECT_EQ(rows % tablebrowser::kPageRows, 0);
    for (int r : {0, tablebrowser::kPageRows - 1, tablebrowser::kPageRows, rows - 1})
        EXPECT_EQ(cell(view, r, 1), QString("row %1").arg(r + 1)) << r;
    expectIdleConnection(list.db.get());

    showTable(list.dlg, "w");
    EXPECT_EQ(headings(view), (std::vector<QString>{"k", "rowid"}));
    ASSERT_EQ(allRows(view), 600);
    for (int r : {0, 255, 256, 599}) {
        EXPECT_EQ(cell(view, r, 0), QString::asprintf("k%04d", r + 1));
        EXPECT_EQ(cell(view, r, 1), QString("r%1").arg(r + 1));
    }
    list.dlg.showWholeValue(view->model()->index(300, 1));
    ASSERT_EQ(dialogs_.texts.size(), 1u);
    EXPECT_EQ(dialogs_.texts[0].second, "r301");
    EXPECT_TRUE(dialogs_.messages.empty());
}

// A find whose every row costs much (the address is a costly generated column that depends on the row, so
// SQLite cannot work it out once for all rows) offers a cancel after a moment; meanwhile the event loop runs
// (timers fire, the windows paint), and a cancel ends the read at once.
TEST_F(HostileFileTest, ALongReadCanBeCancelledWhileTheWindowAnswers) {
    // The column is added after the rows: SQLite works a generated column out for every row inserted.
    const std::string path = makeFile(
        "slow.db",
        "CREATE TABLE tb_device(dev_id TEXT);"
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000)"
        " INSERT INTO tb_device(dev_id) SELECT 'd' || x FROM n;"
        "ALTER TABLE tb_device ADD COLUMN"
        " dev_ip TEXT GENERATED ALWAYS AS (substr(hex(zeroblob(4000000 + length(dev_id))), 1, 0) || dev_id)"
        " VIRTUAL;");
    ShownList list(path);
    ASSERT_TRUE(list.ready());
    auto* view = child<QTableView>(list.dlg, "data_1008");
    showTable(list.dlg, "tb_device");
    ASSERT_EQ(view->model()->rowCount(), tablebrowser::kPageRows);  // the address is not read for a show

    int ticks = 0;
    bool cancelled = false;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        auto* progress = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
        if (progress && progress->objectName() == "reading" && !cancelled) {
            cancelled = true;
            QTest::mouseClick(progress->findChild<QPushButton*>(), Qt::LeftButton);
        }
    });
    timer.start();
    child<QLineEdit>(list.dlg, "devip_1012")->setText("nowhere");
    list.dlg.OnBnClickedFind();
    timer.stop();

    EXPECT_TRUE(cancelled);
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(dialogs_.messages, (std::vector<QString>{"Reading was cancelled."}));
    EXPECT_EQ(allRows(view), 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    expectIdleConnection(list.db.get());
    // The dialog goes on as before.
    showTable(list.dlg, "tb_device");
    EXPECT_EQ(cell(view, 0, 0), "d1");
}

}  // namespace
}  // namespace tbtest
