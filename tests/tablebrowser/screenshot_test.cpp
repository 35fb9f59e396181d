// One picture of each dialog, rendered offscreen, kept as test artifacts (docs/screenshots holds copies).

#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>

#include "browser_fixture.h"
#include "db_reader.h"
#include "table_browser_dlg.h"
#include "table_list_dlg.h"

namespace tbtest {
namespace {

// Saves the dialog's picture and checks that something was drawn (more than one colour).
void saveShot(QWidget& w, const QString& name) {
    // Shows the widget, waits until the offscreen platform reports it exposed, then runs pending
    // events so layout and painting finish before the grab.
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QApplication::processEvents();
    const QImage image = w.grab().toImage();
    ASSERT_FALSE(image.isNull());
    // Every fourth pixel is sampled in both directions; at least three distinct colours are
    // needed, so a background with a frame alone does not pass.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 2u) << name.toStdString();
    // ZV_TEST_OUTPUT_DIR is given by the build; mkpath also succeeds when the folder already
    // exists.
    const QString dir = QStringLiteral(ZV_TEST_OUTPUT_DIR);
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString file = dir + "/" + name;
    ASSERT_TRUE(image.save(file, "PNG")) << file.toStdString();
    EXPECT_TRUE(testutil::exists(file.toStdString()));
}

TEST_F(TableBrowserTest, ScreenshotsOfEachDialog) {
    {
        // The raw connection lives in its own block so it is closed before the dialogs open the
        // same file.
        testutil::RawSqlite raw(dbPath());
        addDevice(raw, "cam-lobby", "192.168.1.64", "IPC", "rtsp://192.168.1.64:554/Streaming/Channels/101");
        addDevice(raw, "cam-gate", "192.168.1.65", "IPC", "rtsp://192.168.1.65:554/Streaming/Channels/101");
        addDevice(raw, "door-east", "192.168.1.80", "VOIP", nullptr);
    }
    tablebrowser::CTableBrowserDlg main;
    saveShot(main, "tablebrowser-main.png");

    ShownList list(dbPath());
    ASSERT_TRUE(list.ready());
    showTable(list.dlg, "tb_device");
    // The address is only typed, not searched, so the picture shows the find controls filled in
    // next to the full device table.
    child<QLineEdit>(list.dlg, "devip_1012")->setText("192.168.1.64");
    saveShot(list.dlg, "tablebrowser-table-list.png");

    tablebrowser::CAboutDlg about;
    saveShot(about, "tablebrowser-about.png");
}

}  // namespace
}  // namespace tbtest
