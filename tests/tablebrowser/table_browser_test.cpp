// The main dialog: its start state, choosing a file, connecting (and what connecting leaves behind),
// and the About dialog.

#include <sys/stat.h>

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <filesystem>

#include "browser_fixture.h"
#include "table_browser_dlg.h"
#include "table_list_dlg.h"

namespace tbtest {
namespace {

using tablebrowser::CAboutDlg;
using tablebrowser::CTableBrowserDlg;
using tablebrowser::CTableListDlg;

// What was read off the table list dialog before it was closed: the database name label and the
// table names in list order.
struct Seen {
    QString name;
    std::vector<QString> tables;
};

// Presses "connect"; when a table list dialog opens, notes its name and tables and closes it.
std::optional<Seen> connectAndClose(CTableBrowserDlg& dlg) {
    std::optional<Seen> seen;
    // The callback runs on the modal table list once it appears; reject ends its modal loop so the
    // click below can return.
    ModalWatch<CTableListDlg> watch([&seen](CTableListDlg& list) {
        seen = Seen{child<QLabel>(list, "dbname_1006")->text(),
                    listItems(child<QListWidget>(list, "tables_1003"))};
        list.reject();
    });
    // Returns when the dialog has closed, or at once when none was opened.
    QTest::mouseClick(child<QPushButton>(dlg, "connect_1002"), Qt::LeftButton);
    // Stays empty when connect opened no list, as for a path that names no database.
    return seen;
}

class TableBrowserMainTest : public TableBrowserTest {
  protected:
    void SetUp() override {
        TableBrowserTest::SetUp();
        // Each test starts with the main dialog shown and exposed, so clicks and focus-chain walks
        // act on a real window.
        dlg_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg_));
    }
    QLineEdit* path() { return child<QLineEdit>(dlg_, "path_1001"); }

    CTableBrowserDlg dlg_;
};

TEST_F(TableBrowserMainTest, StartsWithTheDefaultPathAndItsControlsInOrder) {
    EXPECT_EQ(dlg_.windowTitle(), "TableBrowser");
    EXPECT_EQ(path()->text(), "./gwstore.db");
    EXPECT_EQ(child<QPushButton>(dlg_, "open_1000")->text(), "open");
    EXPECT_EQ(child<QLabel>(dlg_, "path_label")->text(), "Path:");
    EXPECT_EQ(child<QGroupBox>(dlg_, "sqlite_group")->title(), "Sqlite");
    EXPECT_EQ(child<QPushButton>(dlg_, "connect_1002")->text(), "connect");
    EXPECT_EQ(child<QPushButton>(dlg_, "about_16")->text(), "关于 TableBrowser(&A)...");
    // Tab order: open, path, connect, About.
    std::vector<QString> order;
    QWidget* w = child<QPushButton>(dlg_, "open_1000");
    for (int i = 0; i < 4; ++i, w = w->nextInFocusChain()) {
        while (w->focusPolicy() == Qt::NoFocus) w = w->nextInFocusChain();
        order.push_back(w->objectName());
    }
    EXPECT_EQ(order, (std::vector<QString>{"open_1000", "path_1001", "connect_1002", "about_16"}));
}

TEST_F(TableBrowserMainTest, OpenPutsTheChosenPathInAndCancelKeepsIt) {
    auto* open = child<QPushButton>(dlg_, "open_1000");
    // An empty queued answer plays a cancelled file dialog: the path keeps its text, and the
    // filter passed in is still recorded.
    dialogs_.answers.push_back(QString());
    QTest::mouseClick(open, Qt::LeftButton);
    EXPECT_EQ(path()->text(), "./gwstore.db");
    ASSERT_EQ(dialogs_.filters.size(), 1u);
    EXPECT_EQ(dialogs_.filters[0], "Describe File(*.db);;All Files(*.*)");

    // A chosen path goes into the field whole; connecting then shows only its file name part.
    dialogs_.answers.push_back(QString::fromStdString(dbPath()));
    QTest::mouseClick(open, Qt::LeftButton);
    EXPECT_EQ(path()->text().toStdString(), dbPath());
    auto seen = connectAndClose(dlg_);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->name, "gwstore.db");
}

// The default path is the gateway's file in the working directory. Two connects in a row leave no
// connection behind: afterwards the file can be taken exclusively.
TEST_F(TableBrowserMainTest, ConnectOpensTheDefaultFileAndLeavesNoConnectionOpen) {
    // Working in the temporary folder makes the relative default ./gwstore.db resolve to the
    // fixture's database.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto seen = connectAndClose(dlg_);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->name, "gwstore.db");
        EXPECT_EQ(seen->tables,
                  (std::vector<QString>{"tb_param", "tb_device", "tb_channel", "tb_sip_device"}));
        // After each round no descriptor on the file is still open, so the list dialog's
        // connection closed with the dialog.
        EXPECT_EQ(openDescriptorsOf(dbPath()), 0);
    }
    EXPECT_TRUE(dialogs_.messages.empty());
    testutil::RawSqlite raw(dbPath());
    // A busy time-out of 0 makes any lock still held show as an error at once instead of a wait.
    sqlite3_busy_timeout(raw.get(), 0);
    // Leaving WAL mode needs the only connection to the file.
    EXPECT_EQ(raw.value("PRAGMA journal_mode=DELETE"), "delete");
    // An exclusive transaction succeeds only when no other connection holds any lock on the file.
    EXPECT_EQ(raw.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    EXPECT_EQ(raw.exec("ROLLBACK"), SQLITE_OK);
}

TEST_F(TableBrowserMainTest, ConnectToNoDatabaseSaysSoAndCreatesNothing) {
    const std::string notDb = dir_.file("notes.db");
    // A text file and a FIFO, both named like databases: neither is a database, and neither may be
    // changed or joined by new files.
    testutil::writeFile(notDb, "these are notes, not a database\n");
    const std::string fifo = dir_.file("pipe.db");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The listing taken before the cases lets each case prove that no journal, new file or folder
    // was created.
    const auto entries = dirEntries(dir_.path());

    struct Case {
        std::string path;
        const char* message;
        bool opensList;
    };
    // Missing files, a missing folder, a directory, a FIFO and an empty path all fail to open;
    // only the text file opens, giving a list with no tables and the no-data message.
    const Case cases[] = {
        {dir_.file("missing.db"), "THERE HAS NO DATABASE OR OPEN DATABASE FAILED", false},
        {dir_.file("sub/missing.db"), "THERE HAS NO DATABASE OR OPEN DATABASE FAILED", false},
        {dir_.path(), "THERE HAS NO DATABASE OR OPEN DATABASE FAILED", false},
        {fifo, "THERE HAS NO DATABASE OR OPEN DATABASE FAILED", false},
        {"", "THERE HAS NO DATABASE OR OPEN DATABASE FAILED", false},
        {notDb, "THERE HAS NO DATA", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        dialogs_.messages.clear();
        path()->setText(QString::fromStdString(c.path));
        auto seen = connectAndClose(dlg_);
        EXPECT_EQ(seen.has_value(), c.opensList);
        if (seen) {
            EXPECT_TRUE(seen->tables.empty());
        }
        EXPECT_EQ(dialogs_.messages, (std::vector<QString>{c.message}));
        // A failed connect must not create the missing file or its folder.
        EXPECT_EQ(dirEntries(dir_.path()), entries);
    }
    EXPECT_EQ(testutil::readFile(notDb), "these are notes, not a database\n");
}

TEST_F(TableBrowserMainTest, ConnectOpensANonAsciiPathAndShowsItsFileName) {
    const std::string folder = dir_.file("目录 é");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string file = folder + "/网关 数据 ü.db";
    // The fixture's database is moved so the only way to reach it is through the non-ASCII path.
    std::filesystem::rename(dbPath(), file);
    path()->setText(QString::fromUtf8(file.c_str()));
    auto seen = connectAndClose(dlg_);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->name, "网关 数据 ü.db");
    EXPECT_EQ(seen->tables.size(), 4u);
    EXPECT_TRUE(dialogs_.messages.empty());

    // A name without any folder is shown whole.
    ASSERT_EQ(chdir(folder.c_str()), 0);
    path()->setText("网关 数据 ü.db");
    seen = connectAndClose(dlg_);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->name, "网关 数据 ü.db");
}

TEST_F(TableBrowserMainTest, AboutShowsTheProgramAndClosesWithOk) {
    std::vector<QString> texts;
    ModalWatch<CAboutDlg> watch([&texts](CAboutDlg& about) {
        texts.push_back(about.windowTitle());
        texts.push_back(child<QLabel>(about, "version_text")->text());
        auto* ok = child<QPushButton>(about, "ok_1");
        texts.push_back(ok->text());
        QTest::mouseClick(ok, Qt::LeftButton);
    });
    // Returns once OK has closed the About dialog.
    QTest::mouseClick(child<QPushButton>(dlg_, "about_16"), Qt::LeftButton);
    EXPECT_TRUE(watch.seen());
    EXPECT_EQ(texts, (std::vector<QString>{"关于 TableBrowser", "TableBrowser，1.0 版", "确定"}));
    // No About dialog is left as the active modal widget once OK was pressed.
    EXPECT_EQ(qobject_cast<CAboutDlg*>(QApplication::activeModalWidget()), nullptr);
}

}  // namespace
}  // namespace tbtest
