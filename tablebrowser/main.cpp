// TableBrowser: looks at the tables of a SQLite file, by default the gateway's "gwstore.db" in the
// working directory.

#include <QApplication>

#include "table_browser_dlg.h"

namespace {

// The application: one modal main dialog; the program ends when it closes.
class CTableBrowserApp {
  public:
    int run(int argc, char** argv) {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("TableBrowser"));
        QApplication::setApplicationVersion(QStringLiteral("1.0.0.1"));
        QApplication::setWindowIcon(tablebrowser::browserIcon());
        tablebrowser::CTableBrowserDlg dlg;
        dlg.exec();
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    return CTableBrowserApp().run(argc, argv);
}
