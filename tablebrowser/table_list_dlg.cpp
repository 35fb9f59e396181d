#include "table_list_dlg.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "db_reader.h"
#include "dialog_seam.h"

namespace tablebrowser {

namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string toUtf8(const QString& text) {
    return text.toUtf8().toStdString();
}

}  // namespace

CTableListDlg::CTableListDlg(sqlite3* db, const QString& dbName, QWidget* parent)
    : QDialog(parent), m_db(db), m_dbName(dbName), m_findTable(QStringLiteral("tb_device")) {
    setWindowTitle(QStringLiteral("TABLE LIST"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);

    // Created in the order the operator tabs through them.
    m_name = new QLabel(QStringLiteral("Static"), this);
    m_name->setObjectName(QStringLiteral("dbname_1006"));
    m_show = new QPushButton(QStringLiteral("show"), this);
    m_show->setObjectName(QStringLiteral("show_1007"));
    m_devIpLabel = new QLabel(QStringLiteral("dev_ip:"), this);
    m_devIpLabel->setObjectName(QStringLiteral("devip_label_1015"));
    m_devIp = new QLineEdit(this);
    m_devIp->setObjectName(QStringLiteral("devip_1012"));
    m_find = new QPushButton(QStringLiteral("find"), this);
    m_find->setObjectName(QStringLiteral("find_1013"));
    m_tableGroup = new QGroupBox(QStringLiteral("TABLE"), this);
    m_tableGroup->setObjectName(QStringLiteral("table_group_1010"));
    m_tableList = new QListWidget(m_tableGroup);
    m_tableList->setObjectName(QStringLiteral("tables_1003"));
    m_dataGroup = new QGroupBox(QStringLiteral("DATA"), this);
    m_dataGroup->setObjectName(QStringLiteral("data_group_1011"));
    m_dataView = new QTableWidget(m_dataGroup);
    m_dataView->setObjectName(QStringLiteral("data_1008"));

    m_name->setMinimumWidth(100);
    m_devIpLabel->setBuddy(m_devIp);
    m_devIp->setMinimumWidth(100);
    // Enter in the address edit finds; it must not press another button of the dialog.
    m_show->setAutoDefault(false);
    m_find->setAutoDefault(false);
    m_tableList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_dataView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_dataView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_dataView->verticalHeader()->hide();
    // Rows as compact as a list's lines.
    m_dataView->verticalHeader()->setDefaultSectionSize(m_dataView->fontMetrics().height() + 6);
    m_dataView->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);

    auto* top = new QHBoxLayout;
    top->addWidget(m_name);
    top->addWidget(m_show);
    top->addStretch(1);
    top->addWidget(m_devIpLabel);
    top->addWidget(m_devIp);
    top->addWidget(m_find);

    auto* tableBox = new QVBoxLayout(m_tableGroup);
    tableBox->addWidget(m_tableList);
    m_tableGroup->setMinimumWidth(120);
    auto* dataBox = new QVBoxLayout(m_dataGroup);
    dataBox->addWidget(m_dataView);

    auto* groups = new QHBoxLayout;
    groups->addWidget(m_tableGroup, 1);
    groups->addWidget(m_dataGroup, 5);

    auto* root = new QVBoxLayout(this);
    root->addLayout(top);
    root->addLayout(groups, 1);
    resize(725, 420);

    connect(m_show, &QPushButton::clicked, this, &CTableListDlg::OnBnClickedShow);
    connect(m_find, &QPushButton::clicked, this, &CTableListDlg::OnBnClickedFind);
    connect(m_devIp, &QLineEdit::returnPressed, this, &CTableListDlg::OnBnClickedFind);

    m_devIpLabel->hide();
    m_devIp->hide();
    m_find->hide();
    m_name->setText(m_dbName);
    m_tableList->clear();
    std::vector<std::string> names = tableNames(m_db);
    if (names.empty()) {
        dialogSeam().showMessage(this, QStringLiteral("THERE HAS NO DATA"));
        return;
    }
    for (const std::string& name : names) m_tableList->addItem(fromUtf8(name));
}

void CTableListDlg::OnBnClickedShow() {
    QList<QListWidgetItem*> selected = m_tableList->selectedItems();
    if (selected.isEmpty()) return;
    const QString table = selected.front()->text();
    const bool offerFind = table == m_findTable;
    m_devIpLabel->setVisible(offerFind);
    m_devIp->setVisible(offerFind);
    m_find->setVisible(offerFind);

    clearDataView();
    addColumns(table);
    ResultTable result;
    tableRows(m_db, toUtf8(table), result);
    fillRows(result);
    autoSizeColumns();
}

void CTableListDlg::OnBnClickedFind() {
    const std::string address = toUtf8(m_devIp->text());
    clearDataView();
    addColumns(m_findTable);
    ResultTable result;
    findRows(m_db, toUtf8(m_findTable), "dev_ip", address, result);
    fillRows(result);
    autoSizeColumns();
}

void CTableListDlg::clearDataView() {
    m_dataView->clearContents();
    m_dataView->setRowCount(0);
    m_dataView->setColumnCount(0);
}

void CTableListDlg::addColumns(const QString& table) {
    QStringList headings;
    for (const std::string& name : columnNames(m_db, toUtf8(table))) headings << fromUtf8(name);
    m_dataView->setColumnCount(static_cast<int>(headings.size()));
    m_dataView->setHorizontalHeaderLabels(headings);
}

void CTableListDlg::fillRows(const ResultTable& result) {
    const int columns = m_dataView->columnCount();
    m_dataView->setRowCount(static_cast<int>(result.rows.size()));
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
        const auto& row = result.rows[i];
        for (std::size_t j = 0; j < row.size() && j < static_cast<std::size_t>(columns); ++j) {
            auto* item = new QTableWidgetItem(row[j] ? fromUtf8(*row[j]) : QString());
            m_dataView->setItem(static_cast<int>(i), static_cast<int>(j), item);
        }
    }
}

void CTableListDlg::autoSizeColumns() {
    m_dataView->setUpdatesEnabled(false);
    // Qt fits each column to the larger of its cells and its heading in one step.
    m_dataView->resizeColumnsToContents();
    m_dataView->setUpdatesEnabled(true);
}

}  // namespace tablebrowser
