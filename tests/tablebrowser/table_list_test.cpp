// The table list dialog on the gateway's database: tables, rows, the device find, odd names.

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <atomic>
#include <thread>

#include "browser_fixture.h"
#include "db_reader.h"
#include "table_list_dlg.h"

namespace tbtest {
namespace {

using tablebrowser::CTableListDlg;

// The tb_device columns in table order; both a full show and a find must give exactly these
// headings.
const std::vector<QString> kDeviceColumns = {
    "dev_id",         "dev_type",      "dev_ip",        "dev_port",     "plugin_name",
    "dev_login_user", "dev_login_pwd", "dev_status",    "channel_num",  "channel_start_no",
    "equip_type",     "update_flag",   "main_rtsp_uri", "sub_rtsp_uri", "mac_addr"};

// No statement left open and no transaction: the browser holds nothing while the operator looks.
void expectIdle(sqlite3* db) {
    // sqlite3_next_stmt returning null means no prepared statement is left; a nonzero autocommit
    // means no transaction is open.
    EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
    EXPECT_NE(sqlite3_get_autocommit(db), 0);
}

void expectColumnsFitHeadings(QTableView* view) {
    QHeaderView* header = view->horizontalHeader();
    QFontMetrics metrics(header->font());
    for (int c = 0; c < view->model()->columnCount(); ++c) {
        const QString text = view->model()->headerData(c, Qt::Horizontal).toString();
        // Each column must be at least as wide as its header size hint and wider than its heading
        // text in the header font, so no heading is cut off.
        EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c)) << text.toStdString();
        EXPECT_GT(header->sectionSize(c), metrics.horizontalAdvance(text)) << text.toStdString();
    }
}

void findAddress(CTableListDlg& dlg, const QString& address) {
    auto* edit = child<QLineEdit>(dlg, "devip_1012");
    edit->clear();
    // The field is cleared and the address typed key by key, as an operator would; the assert
    // makes a case fail here if the edit changed the text, not later in the find.
    QTest::keyClicks(edit, address);
    ASSERT_EQ(edit->text(), address);
    QTest::mouseClick(child<QPushButton>(dlg, "find_1013"), Qt::LeftButton);
}

class TableBrowserListTest : public TableBrowserTest {
  protected:
    void SetUp() override {
        TableBrowserTest::SetUp();
        testutil::RawSqlite raw(dbPath());
        ASSERT_TRUE(raw.ok());
        addDevice(raw, "cam-1", "192.168.1.10");
        addDevice(raw, "cam-2", "192.168.1.10", "IPC", nullptr);
        addDevice(raw, "door-1", "192.168.1.100", "VOIP", "sip:门口机 ü@127.0.0.1");
        addDevice(raw, "cam-3", "", "IPC");
    }
};

TEST_F(TableBrowserListTest, GatewayFileListsItsTablesAndShowsDeviceRowsWithTheFindControls) {
    ShownList list(dbPath());
    ASSERT_TRUE(list.ready());
    CTableListDlg& dlg = list.dlg;
    EXPECT_EQ(dlg.windowTitle(), "TABLE LIST");
    EXPECT_EQ(child<QLabel>(dlg, "dbname_1006")->text(), "gwstore.db");
    EXPECT_EQ(listItems(child<QListWidget>(dlg, "tables_1003")),
              (std::vector<QString>{"tb_param", "tb_device", "tb_channel", "tb_sip_device"}));
    EXPECT_TRUE(dialogs_.messages.empty());
    auto* label = child<QLabel>(dlg, "devip_label_1015");
    auto* edit = child<QLineEdit>(dlg, "devip_1012");
    auto* find = child<QPushButton>(dlg, "find_1013");
    auto* view = child<QTableView>(dlg, "data_1008");
    // The find controls stay hidden until tb_device is the table shown.
    EXPECT_TRUE(label->isHidden() && edit->isHidden() && find->isHidden());
    EXPECT_EQ(label->text(), "dev_ip:");
    EXPECT_EQ(find->text(), "find");

    // Nothing selected: "show" does nothing.
    QTest::mouseClick(child<QPushButton>(dlg, "show_1007"), Qt::LeftButton);
    // With no table selected, show sets no model on the view.
    EXPECT_EQ(view->model(), nullptr);

    showTable(dlg, "tb_device");
    EXPECT_FALSE(label->isHidden() || edit->isHidden() || find->isHidden());
    EXPECT_EQ(headings(view), kDeviceColumns);
    testutil::RawSqlite raw(dbPath());
    // Rows read straight from the file with the same query are the reference the view must match,
    // cell for cell and in order.
    auto expected = expectedRows(raw, "SELECT * FROM tb_device");
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(viewRows(view), expected);
    EXPECT_EQ(cell(view, 1, 12), "");  // NULL shows as empty text
    EXPECT_EQ(cell(view, 2, 12), "sip:门口机 ü@127.0.0.1");
    expectColumnsFitHeadings(view);
    // After showing, the browser holds no statement and no transaction on the file.
    expectIdle(list.db.get());

    // Another table hides the find controls and replaces columns and rows.
    showTable(dlg, "tb_sip_device");
    EXPECT_TRUE(label->isHidden() && edit->isHidden() && find->isHidden());
    EXPECT_EQ(headings(view), (std::vector<QString>{"sip_account", "sip_pwd", "sip_domain",
                                                    "sip_dst_account_1", "sip_dst_account_2", "dev_id"}));
    // tb_sip_device has no rows; its headings still come from the table's columns.
    EXPECT_EQ(allRows(view), 0);
    expectColumnsFitHeadings(view);
    expectIdle(list.db.get());
}

TEST_F(TableBrowserListTest, FindShowsExactlyTheRowsOfOneAddress) {
    ShownList list(dbPath());
    ASSERT_TRUE(list.ready());
    CTableListDlg& dlg = list.dlg;
    showTable(dlg, "tb_device");
    auto* view = child<QTableView>(dlg, "data_1008");

    struct Case {
        QString address;
        std::vector<QString> ids;
    };
    // A prefix, a LIKE wildcard or a leading space finds nothing, so dev_ip is compared whole and
    // not as a pattern; the empty text finds cam-3, whose address is empty.
    const Case cases[] = {
        {"192.168.1.10", {"cam-1", "cam-2"}},
        {"192.168.1.100", {"door-1"}},
        {"", {"cam-3"}},        // an empty text is looked for too
        {"192.168.1.1", {}},    // no prefix match
        {"192.168.1.1%", {}},   // no pattern match
        {" 192.168.1.10", {}},  // taken unchanged
        {"10.0.0.1", {}},       // unknown: headings, no row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        findAddress(dlg, c.address);
        EXPECT_EQ(headings(view), kDeviceColumns);
        std::vector<QString> ids;
        // The expected ids are in insertion order, so the view must keep the rows in the order the
        // file returns them.
        for (int r = 0; r < allRows(view); ++r) ids.push_back(cell(view, r, 0));
        EXPECT_EQ(ids, c.ids);
        // Every row shown carries exactly the address searched for in dev_ip.
        for (int r = 0; r < allRows(view); ++r) EXPECT_EQ(cell(view, r, 2), c.address);
        expectColumnsFitHeadings(view);
        expectIdle(list.db.get());
        // A find leaves the find controls as they are.
        EXPECT_FALSE(child<QPushButton>(dlg, "find_1013")->isHidden());
    }
}

TEST_F(TableBrowserListTest, HostileAddressesFindNothingAndLeaveTheFileByteIdentical) {
    // The file's bytes before the dialog opens it, to be compared after the connection has closed.
    const std::string before = testutil::readFile(dbPath());
    const auto entries = dirEntries(dir_.path());
    ASSERT_FALSE(before.empty());
    {
        ShownList list(dbPath());
        ASSERT_TRUE(list.ready());
        CTableListDlg& dlg = list.dlg;
        showTable(dlg, "tb_device");
        auto* view = child<QTableView>(dlg, "data_1008");
        // Texts shaped like SQL: quotes that would close a literal, statements after a semicolon,
        // comments, a parameter marker and a column name; each must be matched as a plain address
        // and find no row.
        const QString hostile[] = {
            "1' OR '1'='1",
            "\"; DROP TABLE tb_device; --",
            "'; DROP TABLE tb_device; --",
            "192.168.1.10' --",
            "192.168.1.10\" OR \"1\"=\"1",
            "'; DELETE FROM tb_device; SELECT '",
            "x'); INSERT INTO tb_param(node_id) VALUES('evil'); --",
            "?1",
            "dev_ip",
        };
        for (const QString& text : hostile) {
            SCOPED_TRACE(text.toStdString());
            findAddress(dlg, text);
            EXPECT_EQ(headings(view), kDeviceColumns);
            EXPECT_EQ(allRows(view), 0);
        }
        // The table is still whole.
        showTable(dlg, "tb_device");
        // Showing the table again with all four devices proves that none of the texts ran as a
        // statement.
        EXPECT_EQ(allRows(view), 4);
    }
    // The list's connection closed at the end of the block above, so the file is read after the
    // browser let it go.
    EXPECT_EQ(testutil::readFile(dbPath()), before);
    // A read-only connection to a WAL file cannot remove the shared-memory and log files it opened;
    // nothing was written to the log.
    auto after = dirEntries(dir_.path());
    // The shared-memory file may stay behind whatever was done, so it is left out of the
    // comparison.
    after.erase("gwstore.db-shm");
    if (after.erase("gwstore.db-wal")) {
        EXPECT_EQ(testutil::readFile(dbPath() + "-wal"), "");
    }
    EXPECT_EQ(after, entries);
}

TEST_F(TableBrowserListTest, TablesWithQuotesAndNonAsciiInTheirNamesAreShownWithTheirRows) {
    {
        testutil::RawSqlite raw(dbPath());
        // Quotes inside quoted identifiers and literals are doubled here, giving table and column
        // names with embedded double and single quotes, and non-ASCII names.
        ASSERT_EQ(
            raw.exec("CREATE TABLE \"it's a \"\"quoted\"\" table\"(\"col \"\"a\"\"\" TEXT, \"b'\" INTEGER);"
                     "INSERT INTO \"it's a \"\"quoted\"\" table\" VALUES ('x''y', 1), (NULL, 2);"
                     "CREATE TABLE \"设备 ü\"(名称 TEXT);"
                     "INSERT INTO \"设备 ü\" VALUES ('摄像机');"),
            SQLITE_OK);
    }
    ShownList list(dbPath());
    ASSERT_TRUE(list.ready());
    CTableListDlg& dlg = list.dlg;
    // The two new tables are listed after the gateway's four.
    EXPECT_EQ(listItems(child<QListWidget>(dlg, "tables_1003")),
              (std::vector<QString>{"tb_param", "tb_device", "tb_channel", "tb_sip_device",
                                    "it's a \"quoted\" table", "设备 ü"}));
    auto* view = child<QTableView>(dlg, "data_1008");

    // The table is picked by its name as listed, with the quotes unescaped; headings and cells
    // must come back equally unescaped.
    showTable(dlg, "it's a \"quoted\" table");
    EXPECT_EQ(headings(view), (std::vector<QString>{"col \"a\"", "b'"}));
    // The literal 'x''y' is stored as x'y, and the NULL shows as empty text.
    EXPECT_EQ(viewRows(view), (std::vector<std::vector<QString>>{{"x'y", "1"}, {"", "2"}}));
    expectColumnsFitHeadings(view);

    showTable(dlg, "设备 ü");
    EXPECT_EQ(headings(view), (std::vector<QString>{"名称"}));
    EXPECT_EQ(viewRows(view), (std::vector<std::vector<QString>>{{"摄像机"}}));
    expectIdle(list.db.get());
}

// The controls follow the client area; going back to a size gives back the same layout, and a size of
// nothing is refused by the layout rather than dividing by it.
TEST_F(TableBrowserTest, ResizingScalesTheDataAndRestoresTheLayoutExactly) {
    ShownList list(dbPath());
    ASSERT_TRUE(list.ready());
    CTableListDlg& dlg = list.dlg;
    // Collects the geometry of each child whose object name contains an underscore, as the
    // dialog's controls are named, keyed by that name.
    auto geometries = [&dlg] {
        std::vector<std::pair<QString, QRect>> out;
        for (QWidget* w : dlg.findChildren<QWidget*>())
            if (!w->objectName().isEmpty() && w->objectName().contains('_'))
                out.emplace_back(w->objectName(), w->geometry());
        return out;
    };
    auto* view = child<QTableView>(dlg, "data_1008");
    const QSize original = dlg.size();
    const auto before = geometries();
    const QSize viewBefore = view->size();

    dlg.resize(original * 2);
    QApplication::processEvents();
    // Doubling the dialog must grow the view by more than half in each direction while its
    // bottom-right corner stays inside the dialog.
    EXPECT_GT(view->width(), viewBefore.width() * 3 / 2);
    EXPECT_GT(view->height(), viewBefore.height() * 3 / 2);
    EXPECT_TRUE(dlg.rect().contains(view->mapTo(&dlg, view->rect().bottomRight())));

    dlg.resize(0, 0);
    QApplication::processEvents();
    // A 0×0 request must leave a dialog of positive size.
    EXPECT_GT(dlg.width(), 0);
    EXPECT_GT(dlg.height(), 0);

    for (int i = 0; i < 20; ++i) {
        // Twenty uneven sizes, e.g. i=4 gives +148 wide and +13 high, so any rounding carried over
        // between resizes would add up before the return.
        dlg.resize(original.width() + 37 * (i % 5), original.height() + 13 * (i % 3));
        QApplication::processEvents();
    }
    dlg.resize(original);
    QApplication::processEvents();
    // Back at the first size, every named control's geometry must match exactly, not just nearly.
    EXPECT_EQ(geometries(), before);
}

TEST_F(TableBrowserTest, FileWithoutTablesSaysThereHasNoData) {
    const std::string empty = dir_.file("empty.db");
    // SQLite takes a zero-length file as a valid database with no tables.
    testutil::writeFile(empty, "");
    auto db = tablebrowser::openExisting(empty);
    ASSERT_TRUE(db);
    CTableListDlg dlg(db.get(), QStringLiteral("empty.db"));
    // The message comes from the constructor alone, before the dialog is ever shown.
    EXPECT_EQ(dialogs_.messages, (std::vector<QString>{"THERE HAS NO DATA"}));
    EXPECT_EQ(child<QListWidget>(dlg, "tables_1003")->count(), 0);
    EXPECT_EQ(child<QLabel>(dlg, "dbname_1006")->text(), "empty.db");
}

// The gateway writes while the browser is open and showing: no insert may meet a lock of the browser.
// The writer waits for no lock at all (busy time-out 0).
TEST_F(TableBrowserTest, GatewayWritesWhileTheBrowserReadsWithoutABusyError) {
    ShownList list(dbPath());
    ASSERT_TRUE(list.ready());
    // Read-only: closing it can never checkpoint or delete the log the gateway writes to.
    EXPECT_EQ(sqlite3_db_readonly(list.db.get(), "main"), 1);
    CTableListDlg& dlg = list.dlg;

    // Shared with the writer thread; compare_exchange_strong stores only the first failure code,
    // so later errors do not overwrite it.
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::atomic<int> firstError{SQLITE_OK};
    std::thread writer([&] {
        testutil::RawSqlite raw(dbPath());
        sqlite3_busy_timeout(raw.get(), 0);
        for (int i = 0; i < 1000; ++i) {
            int rc = raw.exec("INSERT INTO tb_device(dev_id, dev_ip) VALUES ('w" + std::to_string(i) +
                              "', '10.1.0." + std::to_string(i % 4) + "')");
            if (rc != SQLITE_OK) {
                failed.fetch_add(1);
                int expected = SQLITE_OK;
                firstError.compare_exchange_strong(expected, rc);
            }
            done.fetch_add(1);
        }
    });
    int shows = 0;
    // The UI thread keeps showing and finding until all 1000 inserts are done, so the reads
    // overlap the writes.
    while (done.load() < 1000) {
        showTable(dlg, "tb_device");
        findAddress(dlg, "10.1.0.1");
        QApplication::processEvents();
        ++shows;
    }
    writer.join();
    EXPECT_EQ(failed.load(), 0) << sqlite3_errstr(firstError.load());
    EXPECT_GT(shows, 0);
    showTable(dlg, "tb_device");
    // This fixture adds no devices, so 1000 rows means every insert landed.
    EXPECT_EQ(allRows(child<QTableView>(dlg, "data_1008")), 1000);
    expectIdle(list.db.get());
}

// The same with a file in rollback-journal mode, where any read still open would refuse the writer.
TEST_F(TableBrowserTest, WriterBetweenReadsOfARollbackJournalFileNeverMeetsALock) {
    {
        testutil::RawSqlite raw(dbPath());
        // The raw connection switches the file to rollback-journal mode and closes before the list
        // opens it.
        ASSERT_EQ(raw.value("PRAGMA journal_mode=DELETE"), "delete");
    }
    ShownList list(dbPath());
    ASSERT_TRUE(list.ready());
    CTableListDlg& dlg = list.dlg;
    testutil::RawSqlite raw(dbPath());
    // With no busy wait, any shared lock the browser still held at an insert would fail that
    // insert at once.
    sqlite3_busy_timeout(raw.get(), 0);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(raw.exec("INSERT INTO tb_device(dev_id, dev_ip) VALUES ('w" + std::to_string(i) +
                           "', '10.2.0.1')"),
                  SQLITE_OK)
            << i;
        // A show every 50 inserts and a find 25 inserts later put reads between writes on one
        // thread.
        if (i % 50 == 0) showTable(dlg, "tb_device");
        if (i % 50 == 25) findAddress(dlg, "10.2.0.1");
    }
    showTable(dlg, "tb_device");
    // All 1000 inserts are visible through the browser's connection afterwards.
    EXPECT_EQ(allRows(child<QTableView>(dlg, "data_1008")), 1000);
}

}  // namespace
}  // namespace tbtest
