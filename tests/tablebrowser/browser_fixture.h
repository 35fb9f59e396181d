#pragma once
// Shared ground of the table browser tests: a QApplication on the offscreen platform, answers in place
// of the file chooser and the message box, and a gateway database file in a fresh folder.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db_reader.h"
#include "dialog_seam.h"
#include "fixtures/raw_sqlite.h"
#include "gwstore_file.h"
#include "table_list_dlg.h"
#include "table_model.h"
#include "test_util.h"

namespace tbtest {

// One QApplication for the test process, on the offscreen platform whatever the environment says.
class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setApplicationName(QStringLiteral("TableBrowser"));
    }
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    char name_[16] = "tablebrowser";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Answers the file chooser from a queue (empty or a null text: cancelled) and records every message.
class FakeDialogs : public tablebrowser::DialogSeam {
  public:
    FakeDialogs() { tablebrowser::setDialogSeam(this); }
    ~FakeDialogs() override { tablebrowser::setDialogSeam(nullptr); }

    std::optional<QString> chooseFile(QWidget*, const QString& filter) override {
        filters.push_back(filter);
        if (answers.empty()) return std::nullopt;
        const QString answer = answers.front();
        answers.pop_front();
        if (answer.isNull()) return std::nullopt;
        return answer;
    }
    void showMessage(QWidget*, const QString& text) override { messages.push_back(text); }
    void showText(QWidget*, const QString& title, const QString& text) override {
        texts.emplace_back(title, text);
    }

    std::deque<QString> answers;  // a null text cancels
    std::vector<QString> filters;
    std::vector<QString> messages;
    std::vector<std::pair<QString, QString>> texts;  // title, text
};

// Runs `act` on the first modal dialog of type T once it is shown (from inside its event loop); `act`
// must close it. Watches until destroyed, at most 10 s; then closes whatever modal dialog is open.
template <class T>
class ModalWatch {
  public:
    explicit ModalWatch(std::function<void(T&)> act) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this, act, deadline] {
            QWidget* modal = QApplication::activeModalWidget();
            if (T* dlg = qobject_cast<T*>(modal)) {
                timer_.stop();
                seen_ = true;
                act(*dlg);
            } else if (std::chrono::steady_clock::now() > deadline) {
                timer_.stop();
                ADD_FAILURE() << "no modal dialog of the expected kind";
                if (modal) modal->close();
            }
        });
        timer_.start();
    }
    ModalWatch(const ModalWatch&) = delete;
    ModalWatch& operator=(const ModalWatch&) = delete;

    bool seen() const { return seen_; }

  private:
    QTimer timer_;
    bool seen_ = false;
};

template <class T>
T* child(QWidget& parent, const char* name) {
    T* w = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

inline std::vector<QString> listItems(QListWidget* list) {
    std::vector<QString> items;
    for (int i = 0; i < list->count(); ++i) items.push_back(list->item(i)->text());
    return items;
}

inline std::vector<QString> headings(QTableView* view) {
    std::vector<QString> out;
    QAbstractItemModel* m = view->model();
    for (int c = 0; m && c < m->columnCount(); ++c)
        out.push_back(m->headerData(c, Qt::Horizontal).toString());
    return out;
}

// Reads the rest of the rows as scrolling to the end would; the number of rows then.
inline int allRows(QTableView* view) {
    QAbstractItemModel* m = view->model();
    if (!m) return 0;
    while (m->canFetchMore(QModelIndex())) m->fetchMore(QModelIndex());
    return m->rowCount();
}

inline QString cell(QTableView* view, int row, int column) {
    return view->model()->data(view->model()->index(row, column)).toString();
}

inline std::vector<std::vector<QString>> viewRows(QTableView* view) {
    std::vector<std::vector<QString>> rows;
    const int n = allRows(view);
    for (int r = 0; r < n; ++r) {
        std::vector<QString> row;
        for (int c = 0; c < view->model()->columnCount(); ++c) row.push_back(cell(view, r, c));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Rows as RawSqlite reads them, NULL shown as the browser shows it: empty.
inline std::vector<std::vector<QString>> expectedRows(testutil::RawSqlite& db, const std::string& sql) {
    std::vector<std::vector<QString>> out;
    for (auto& row : db.rows(sql)) {
        std::vector<QString> r;
        for (auto& v : row) r.push_back(v == "<null>" ? QString() : QString::fromStdString(v));
        out.push_back(std::move(r));
    }
    return out;
}

// Selects `table` in the list and presses "show".
inline void showTable(QWidget& dlg, const QString& table) {
    auto* list = child<QListWidget>(dlg, "tables_1003");
    auto found = list->findItems(table, Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1) << table.toStdString();
    list->setCurrentItem(found.front());
    QTest::mouseClick(child<QPushButton>(dlg, "show_1007"), Qt::LeftButton);
}

// No statement left open and no transaction: the browser holds nothing while the operator looks.
inline void expectIdleConnection(sqlite3* db) {
    EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
    EXPECT_NE(sqlite3_get_autocommit(db), 0);
}

// Descriptors of this process that lead to `path` or its journal files.
inline int openDescriptorsOf(const std::string& path) {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* e = readdir(dir)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[4096];
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        if (std::string(target, static_cast<std::size_t>(n)).rfind(path, 0) == 0) ++count;
    }
    closedir(dir);
    return count;
}

inline std::set<std::string> dirEntries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// The table list dialog on a connection of its own to a file, shown on screen.
struct ShownList {
    explicit ShownList(const std::string& path)
        : db(tablebrowser::openExisting(path)), dlg(db.get(), QStringLiteral("gwstore.db")) {
        dlg.show();
        exposed = QTest::qWaitForWindowExposed(&dlg);
    }
    bool ready() const { return db && exposed; }

    tablebrowser::DbHandle db;
    tablebrowser::CTableListDlg dlg;
    bool exposed = false;
};

// A fresh folder with a "gwstore.db" made by the gateway.
class TableBrowserTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(testutil::makeGatewayDb(dir_.path())); }

    std::string dbPath() const { return dir_.file("gwstore.db"); }

    // Adds a device row; an empty optional stores NULL.
    void addDevice(testutil::RawSqlite& db, const std::string& id, const std::string& ip,
                   const std::string& type = "IPC", const char* uri = "rtsp://127.0.0.1/main") {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db.get(),
                               "INSERT INTO tb_device(dev_id, dev_type, dev_ip, dev_port, main_rtsp_uri) "
                               "VALUES (?1, ?2, ?3, 554, ?4)",
                               -1, &stmt, nullptr),
            SQLITE_OK);
        sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, type.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, ip.c_str(), -1, SQLITE_TRANSIENT);
        if (uri)
            sqlite3_bind_text(stmt, 4, uri, -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(stmt, 4);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }

    testutil::TempDir dir_;
    FakeDialogs dialogs_;
};

}  // namespace tbtest
