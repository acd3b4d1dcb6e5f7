#include "Quillbarrow/QBINDIController.h"

#include "Common/QKUserDefaults.h"
#include "Quillbarrow/QKStatusDot.h"
#include "ui_QBINDIController.h"

#include <QDesktopServices>
#include <QHeaderView>
#include <QLoggingCategory>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

Q_LOGGING_CATEGORY(lcServersPanel, "quillbarrow.indi.panel")

namespace {
constexpr int recordRole = Qt::UserRole + 1;
} // namespace

QBINDIController::QBINDIController(QObject *parent, BrowserFactory browserFactory)
    : QObject(parent), INDIController(true, std::move(browserFactory)),
      ui(std::make_unique<Ui::QBINDIController>()), panel_(std::make_unique<QWidget>()) {
    ui->setupUi(panel_.get());
    ui->serversView->setColumnCount(2);
    ui->serversView->setHorizontalHeaderLabels({tr("Host"), tr("Port")});
    ui->removeButton->setEnabled(false);
    // The list takes the room the fields, the buttons and the message line leave, and scrolls: its
    // height is ignored in the form (a list that asked for its own pushed the buttons and the
    // message out of view on a short screen). It keeps room for its header and two rows.
    QTableWidget *table = ui->serversView;
    table->setMinimumHeight(table->horizontalHeader()->sizeHint().height() +
                            2 * table->verticalHeader()->defaultSectionSize() + 2 * table->frameWidth());
    launcher = [](const QString &application, QString *why) {
        // Said before trying: a program that is not there is the usual reason, and the plainest.
        if (QStandardPaths::findExecutable(application).isEmpty()) {
            *why = tr("no program of that name is installed");
            return false;
        }
        QProcess process;
        process.setProgram(application);
        if (process.startDetached())
            return true;
        *why = process.errorString();
        return false;
    };
    connect(ui->addButton, &QPushButton::clicked, this, [this] { addServerAction(); });
    connect(ui->portText, &QLineEdit::returnPressed, this, [this] { addServerAction(); });
    connect(ui->removeButton, &QPushButton::clicked, this, [this] { removeServerAction(); });
    connect(ui->lanternhallButton, &QPushButton::clicked, this, [this] { startLanternhall(); });
    connect(ui->lanterndeskButton, &QPushButton::clicked, this, [this] { startLanterndesk(); });
    connect(ui->serversView, &QTableWidget::itemSelectionChanged, this, [this] { selectionChanged(); });
    reloadHandler = [this] { reloadTable(); };
}

QBINDIController::~QBINDIController() {
    reloadHandler = nullptr;
}

void QBINDIController::reloadTable() {
    QTableWidget *table = ui->serversView;
    // The selected row, not the current one: the current row stays where a removed row was, on the
    // row that moved up into its place, which the observer never chose.
    const QModelIndexList selection = table->selectionModel()->selectedRows();
    const int selected = selection.isEmpty() ? -1 : selection.front().row();
    const QVariant selectedRecord =
        selected >= 0 && table->item(selected, 0) ? table->item(selected, 0)->data(recordRole) : QVariant();
    const QSignalBlocker blocker(table);
    const auto rows = this->rows();
    table->setRowCount(int(rows.size()));
    int reselect = -1;
    for (int i = 0; i < int(rows.size()); ++i) {
        const Record &record = rows[std::size_t(i)].record;
        const char *dot = "NSStatusNone";
        if (rows[std::size_t(i)].status == RowStatus::Connected)
            dot = "NSStatusAvailable";
        else if (rows[std::size_t(i)].status == RowStatus::Wanted)
            dot = "NSStatusPartiallyAvailable";
        auto *host = new QTableWidgetItem(QIcon(statusDot(QLatin1String(dot))), record->host());
        host->setData(recordRole, QVariant::fromValue(quintptr(record.get())));
        host->setData(Qt::UserRole + 2, QLatin1String(dot));
        host->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        // A server that stays yellow says why, on its dot and once on the message line.
        const QString &problem = rows[std::size_t(i)].problem;
        const QString server = record->host() + QLatin1Char(':') + QString::number(std::abs(record->port));
        if (!problem.isEmpty()) {
            host->setToolTip(tr("Cannot connect to %1: %2").arg(server, problem));
            if (problemsSaid_.value(quintptr(record.get())) != problem) {
                showMessage(tr("Cannot connect to %1: %2").arg(server, problem), ui->serversView);
                lineSays_ = LineSays::Failure;
                lineRecord_ = quintptr(record.get());
            }
        } else if (rows[std::size_t(i)].status == RowStatus::Connected) {
            host->setToolTip(tr("Connected to %1").arg(server));
        }
        problemsSaid_.insert(quintptr(record.get()), problem);
        auto *port = new QTableWidgetItem(QString::number(std::abs(record->port)));
        port->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        table->setItem(i, 0, host);
        table->setItem(i, 1, port);
        if (selectedRecord.isValid() && host->data(recordRole) == selectedRecord)
            reselect = i;
    }
    clearEndedMessage(rows);
    // Remove acts on the selected row: it stays in view.
    if (reselect >= 0) {
        table->selectRow(reselect);
        table->scrollToItem(table->item(reselect, 0));
    } else {
        table->selectionModel()->clear();
    }
    selectionChanged();
}

void QBINDIController::clearEndedMessage(const std::vector<Row> &rows) {
    bool ended = false;
    if (lineSays_ == LineSays::Limit) {
        const auto typedIn =
            std::count_if(rows.begin(), rows.end(), [](const Row &row) { return row.record->port < 0; });
        ended = typedIn < maxTypedServers;
    } else if (lineSays_ == LineSays::Failure) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const Row &r) { return quintptr(r.record.get()) == lineRecord_; });
        ended = row == rows.end() || row->problem.isEmpty();
    }
    if (!ended)
        return;
    ui->messageText->clear();
    lineSays_ = LineSays::Other;
}

void QBINDIController::selectionChanged() {
    const auto selection = ui->serversView->selectionModel()->selectedRows();
    bool typedIn = false;
    if (!selection.isEmpty()) {
        const auto rows = this->rows();
        const int row = selection.front().row();
        typedIn = row < int(rows.size()) && rows[std::size_t(row)].record->port < 0;
    }
    ui->removeButton->setEnabled(typedIn);
}

void QBINDIController::addServerAction() {
    QString error;
    const bool added = addTypedServer(ui->hostText->text(), ui->portText->text(), &error) != nullptr;
    if (added)
        ui->messageText->clear();
    reloadTable();
    // The reload may say another server's failure that came in meanwhile; the line then answers
    // the observer's click, and the failure stays on that server's dot.
    if (!added) {
        showMessage(error, ui->addButton);
        lineSays_ = error == limitText() ? LineSays::Limit : LineSays::Other;
    }
}

void QBINDIController::removeServerAction() {
    const auto selection = ui->serversView->selectionModel()->selectedRows();
    const auto rows = this->rows();
    if (!selection.isEmpty() && selection.front().row() < int(rows.size()))
        removeTypedServer(rows[std::size_t(selection.front().row())].record);
    // Nothing is selected after a removal, so a second click removes nothing: the row that takes
    // the removed one's place was not chosen, and may not even be in view.
    ui->serversView->selectionModel()->clear();
    reloadTable();
    ui->removeButton->setEnabled(false);
}

void QBINDIController::launch(const QString &application) {
    QString why;
    if (launcher && launcher(application, &why)) {
        ui->messageText->clear();
        return;
    }
    qCInfo(lcServersPanel, "Could not start %s: %s", qPrintable(application), qPrintable(why));
    // Said in the panel: a button that does nothing visible leaves the observer guessing.
    QString text = why.isEmpty() ? tr("Could not start %1.").arg(application)
                                 : tr("Could not start %1: %2.").arg(application, why);
    const QString page =
        standardDefaults().stringForKeyDefaultValue(QStringLiteral("productPage"), QString());
    if (!page.isEmpty() && QDesktopServices::openUrl(QUrl(page)))
        text += QLatin1Char(' ') + tr("Its web page is opened instead.");
    showMessage(text,
                application == QLatin1String("Lanternhall") ? ui->lanternhallButton : ui->lanterndeskButton);
    lineSays_ = LineSays::Other;
}

void QBINDIController::showMessage(const QString &text, QWidget *near) {
    ui->messageText->setText(text);
    // On a short screen the panel fits its dock until a message makes it taller: the view then
    // stays at the top while the message and the button just pressed move below its edge. Once the
    // panel is laid out around the message, the view is brought to both.
    QTimer::singleShot(0, ui->messageText, [this, near] {
        QScrollArea *scroll = nullptr;
        for (QWidget *parent = ui->messageText->parentWidget(); parent && !scroll;
             parent = parent->parentWidget())
            scroll = qobject_cast<QScrollArea *>(parent);
        if (!scroll || !scroll->widget())
            return;
        // The new layout of the panel and of the scroll area around it, before the view is placed.
        for (int round = 0; round < 3; ++round)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QScrollBar *bar = scroll->verticalScrollBar();
        const QWidget *content = scroll->widget();
        const int top = std::min(ui->messageText->mapTo(content, QPoint(0, 0)).y(),
                                 near->mapTo(content, QPoint(0, 0)).y());
        const int bottom = std::max(ui->messageText->mapTo(content, QPoint(0, ui->messageText->height())).y(),
                                    near->mapTo(content, QPoint(0, near->height())).y());
        const int view = scroll->viewport()->height();
        // The end of the two in sight, and their start too where the view is tall enough.
        if (bottom > bar->value() + view)
            bar->setValue(bottom - view);
        if (top < bar->value())
            bar->setValue(top);
    });
}

void QBINDIController::startLanternhall() {
    launch(QStringLiteral("Lanternhall"));
}

void QBINDIController::startLanterndesk() {
    launch(QStringLiteral("Lanterndesk"));
}

void QBINDIController::loadPreferences() {
    auto &defaults = standardDefaults();
    ui->hostText->setText(
        defaults.stringForKeyDefaultValue(QStringLiteral("indiHost"), QStringLiteral("localhost")));
    ui->portText->setText(
        defaults.stringForKeyDefaultValue(QStringLiteral("indiPort"), QStringLiteral("7624")));
    INDIController::loadPreferences();
}

void QBINDIController::savePreferences() {
    INDIController::savePreferences();
    auto &defaults = standardDefaults();
    defaults.setObjectForKey(ui->hostText->text(), QStringLiteral("indiHost"));
    defaults.setObjectForKey(ui->portText->text(), QStringLiteral("indiPort"));
}
