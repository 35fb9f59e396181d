/*
 * Builds the table list dialog and drives its data view. The constructor lists the connection's
 * tables. Show and Find each build a RowSource (table, columns, an optional dev_ip filter and the
 * row key), and showRows swaps in a fresh TableModel. That model's rowsInserted signal feeds
 * autoSizeColumns, so column widths grow as pages arrive. A double click or the context menu asks
 * the model for a cell's whole value and shows it through the dialog seam. Show and Find do
 * nothing while the current model is busy, because its read may be running the event loop.
 */
#include "table_list_dlg.h"

#include <algorithm>

#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTableView>
#include <QVBoxLayout>

#include "db_reader.h"
#include "dialog_seam.h"
#include "table_model.h"

namespace tablebrowser {

namespace {

// The byte count is passed explicitly, so zero bytes inside the string are kept.
QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string toUtf8(const QString& text) {
    return text.toUtf8().toStdString();
}

// Qt's header cuts a heading wider than its column at both ends (this Qt does not elide headings); this
// one shows its start and "…", as a cell does.
class ElidingHeader : public QHeaderView {
  public:
    using QHeaderView::QHeaderView;

  protected:
    // The base class fills the option first; only its text is replaced here.
    void initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const override {
        QHeaderView::initStyleOptionForIndex(option, logicalIndex);
        // Measured bold, as a highlighted heading is drawn, so that it fits either way.
        QFont bold = font();
        bold.setBold(true);
        // room is the section width less the header margin on both sides. For example, a section
        // of 100 pixels with a margin of 4 leaves 92.
        const int room =
            sectionSize(logicalIndex) - 2 * style()->pixelMetric(QStyle::PM_HeaderMargin, option, this);
        // A section narrower than its margins gives a negative room, which is clamped to 0.
        option->text = QFontMetrics(bold).elidedText(option->text, Qt::ElideRight, std::max(room, 0));
    }
};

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
    m_dataView = new QTableView(m_dataGroup);
    m_dataView->setObjectName(QStringLiteral("data_1008"));

    m_name->setMinimumWidth(100);
    m_devIpLabel->setBuddy(m_devIp);
    m_devIp->setMinimumWidth(100);
    // Enter in the address edit finds; it must not press another button of the dialog.
    m_show->setAutoDefault(false);
    m_find->setAutoDefault(false);
    // Only one table can be selected, so Show always reads a single table.
    m_tableList->setSelectionMode(QAbstractItemView::SingleSelection);
    // The view only reads; cells cannot be edited.
    m_dataView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_dataView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_dataView->verticalHeader()->hide();
    // Rows as compact as a list's lines.
    m_dataView->verticalHeader()->setDefaultSectionSize(m_dataView->fontMetrics().height() + 6);
    // The header is parented to the view and replaces the default one on the next call.
    auto* header = new ElidingHeader(Qt::Horizontal, m_dataView);
    // As the view's own header.
    header->setSectionsClickable(true);
    header->setHighlightSections(true);
    m_dataView->setHorizontalHeader(header);
    // showRows sets this again after every model swap.
    m_dataView->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    m_dataView->setWordWrap(false);
    // The menu is built by the lambda connected below.
    m_dataView->setContextMenuPolicy(Qt::CustomContextMenu);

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
    // The data view gets five parts of the width for each part the table list gets.
    groups->addWidget(m_tableGroup, 1);
    groups->addWidget(m_dataGroup, 5);

    auto* root = new QVBoxLayout(this);
    root->addLayout(top);
    root->addLayout(groups, 1);
    resize(725, 420);

    connect(m_show, &QPushButton::clicked, this, &CTableListDlg::OnBnClickedShow);
    connect(m_find, &QPushButton::clicked, this, &CTableListDlg::OnBnClickedFind);
    // Enter in the address edit runs Find as well.
    connect(m_devIp, &QLineEdit::returnPressed, this, &CTableListDlg::OnBnClickedFind);
    connect(m_dataView, &QTableView::doubleClicked, this, &CTableListDlg::showWholeValue);
    connect(m_dataView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // A right click outside any cell offers no menu.
        const QModelIndex index = m_dataView->indexAt(at);
        if (!index.isValid()) return;
        QMenu menu(this);
        QAction* whole = menu.addAction(QStringLiteral("Show whole value"));
        // The signal reports the click in viewport coordinates, so the point is mapped to global
        // before the menu opens. showWholeValue runs only if the one action was chosen.
        if (menu.exec(m_dataView->viewport()->mapToGlobal(at)) == whole) showWholeValue(index);
    });

    // The find controls start hidden; OnBnClickedShow shows them only for m_findTable.
    m_devIpLabel->hide();
    m_devIp->hide();
    m_find->hide();
    m_name->setText(m_dbName);
    m_tableList->clear();
    std::vector<std::string> names = tableNames(m_db);
    if (names.empty()) {
        // With no tables, the message appears from inside the constructor, before exec, and the
        // list stays empty.
        dialogSeam().showMessage(this, QStringLiteral("THERE HAS NO DATA"));
        return;
    }
    for (const std::string& name : names) m_tableList->addItem(fromUtf8(name));
}

void CTableListDlg::OnBnClickedShow() {
    // A read under way (its cancel dialog is up) finishes first.
    if (m_model && m_model->busy()) return;
    QList<QListWidgetItem*> selected = m_tableList->selectedItems();
    // Without a selection nothing changes, not even the visibility of the find row.
    if (selected.isEmpty()) return;
    const QString table = selected.front()->text();
    // For example, selecting "tb_device" shows the address row, and any other table hides it
    // again.
    const bool offerFind = table == m_findTable;
    m_devIpLabel->setVisible(offerFind);
    m_devIp->setVisible(offerFind);
    m_find->setVisible(offerFind);

    const std::string name = toUtf8(table);
    // The columns and the key are read from the file anew on each Show.
    showRows(RowSource{.table = name, .columns = columnNames(m_db, name), .key = rowKey(m_db, name)});
}

void CTableListDlg::OnBnClickedFind() {
    // Find uses the same busy check as Show.
    if (m_model && m_model->busy()) return;
    const std::string name = toUtf8(m_findTable);
    // Find always reads the device table, whatever is selected. It filters on dev_ip equal to the
    // edit's text.
    showRows(RowSource{.table = name,
                       .columns = columnNames(m_db, name),
                       .filterColumn = "dev_ip",
                       .filterValue = toUtf8(m_devIp->text()),
                       .key = rowKey(m_db, name)});
}

void CTableListDlg::showWholeValue(const QModelIndex& index) {
    // An index that belongs to a model other than the current one is ignored.
    if (!m_model || index.model() != m_model) return;
    std::optional<QString> text = m_model->wholeValue(index);
    // nullopt covers a busy model, an invalid index, and a read that has already reported its
    // reason.
    if (!text) return;
    // The window title is the column's shown heading, which may be cut with "…".
    const QString column = m_model->headerData(index.column(), Qt::Horizontal).toString();
    dialogSeam().showText(this, column, *text);
}

void CTableListDlg::showRows(RowSource source) {
    TableModel* old = m_model;
    // The model is parented to this dialog, which is also the window for its cancel dialog and
    // messages.
    m_model = new TableModel(m_db, std::move(source), this, this);
    // The view gets the new model before the old one is deleted, so it never holds a deleted
    // model.
    m_dataView->setModel(m_model);
    delete old;
    m_dataView->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    // The connection is made for each new model; the old one goes away with the deleted model.
    connect(m_model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { autoSizeColumns(first, last); });
    // One width per column, starting at zero, so the new table's widths do not depend on the
    // previous table's.
    m_widths.assign(static_cast<std::size_t>(m_model->columnCount()), 0);
    // first 0 and last -1 measure no rows, so the widths start from the headings alone.
    autoSizeColumns(0, -1);
    // The first page at once; the view asks for the next ones as it scrolls.
    if (m_model->canFetchMore()) m_model->fetchMore();
}

void CTableListDlg::autoSizeColumns(int first, int last) {
    QHeaderView* header = m_dataView->horizontalHeader();
    const QFontMetrics metrics(m_dataView->font());
    // Padding added to a cell's text width. For example, a focus margin of 1 gives 2·1+8 = 10
    // pixels.
    const int margin =
        2 * m_dataView->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_dataView) + 8;
    // Beyond this many characters no text fits the widest column anyway.
    constexpr int kMeasuredChars = 512;
    // Painting is switched off so that many resizeSection calls cause a single repaint.
    m_dataView->setUpdatesEnabled(false);
    // The loop is bounded by both the model's columns and m_widths, so it never indexes past the
    // vector.
    for (int c = 0; c < m_model->columnCount() && static_cast<std::size_t>(c) < m_widths.size(); ++c) {
        int& width = m_widths[static_cast<std::size_t>(c)];
        // A heading wider than the limit is elided like a cell (its whole name is its tool tip).
        width = std::max(width, header->sectionSizeHint(c));
        // Measuring stops once a column reaches the limit. For example, after a 600-pixel cell,
        // that column's later rows are skipped.
        for (int r = first; r <= last && width < kMaxColumnWidth; ++r) {
            const QString text = m_model->data(m_model->index(r, c)).toString();
            width = std::max(width, metrics.horizontalAdvance(text.left(kMeasuredChars)) + margin);
        }
        // For example, a 520-pixel heading hint becomes 480.
        width = std::min(width, kMaxColumnWidth);
        // A section is resized only when its width changes.
        if (width != header->sectionSize(c)) header->resizeSection(c, width);
    }
    m_dataView->setUpdatesEnabled(true);
}

}  // namespace tablebrowser
