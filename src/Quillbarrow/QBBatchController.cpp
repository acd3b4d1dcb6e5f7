#include "Quillbarrow/QBBatchController.h"

#include "ui_QBBatchController.h"

#include "Common/QKStatusController.h"
#include "Quillbarrow/QBFrameFile.h"
#include "Quillbarrow/QBImageController.h"
#include "image/FITSImage.h"

#include <QAction>
#include <QButtonGroup>
#include <QDesktopServices>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QListWidget>
#include <QUrl>
#include <QWidget>

QBBatchController::QBBatchController(QObject *parent)
    : QObject(parent), ui(std::make_unique<Ui::QBBatchController>()), panel_(std::make_unique<QWidget>()) {
    ui->setupUi(panel_.get());

    fileRevealer = [](const QString &file) {
        // The desktop's default application for folders is its file manager.
        return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
    };

    segments_ = new QButtonGroup(panel_.get());
    segments_->addButton(ui->previousButton, 0);
    segments_->addButton(ui->showInFinderButton, 1);
    segments_->addButton(ui->nextButton, 2);
    connect(segments_, &QButtonGroup::idClicked, this, &QBBatchController::browser);

    connect(ui->previousImageMenu, &QAction::triggered, this, [this] { previousImage(); });
    connect(ui->showInFinderMenu, &QAction::triggered, this, [this] { showInFinder(); });
    connect(ui->nextImageMenu, &QAction::triggered, this, [this] { nextImage(); });

    updateBrowser();
}

QBBatchController::~QBBatchController() = default;

QWidget *QBBatchController::browseButtons() const {
    return ui->browseButtons;
}

QAction *QBBatchController::previousImageMenu() const {
    return ui->previousImageMenu;
}

QAction *QBBatchController::showInFinderMenu() const {
    return ui->showInFinderMenu;
}

QAction *QBBatchController::nextImageMenu() const {
    return ui->nextImageMenu;
}

bool QBBatchController::save(const std::shared_ptr<FITSImage> &image, const QString &path) {
    const QString written = image ? writeFrameFile(*image, path).path : QString();
    if (written.isEmpty()) {
        if (statusController)
            statusController->message(QStringLiteral("Failed to save image"));
        return false;
    }
    stored(written);
    return true;
}

void QBBatchController::stored(const QString &written) {
    batch.append(written);
    index = int(batch.size());
    auto *item = new QListWidgetItem(QFileInfo(written).fileName(), ui->batchList);
    item->setToolTip(written);
    updateBrowser();
    if (statusController)
        statusController->message(QStringLiteral("Image %@ saved"), {written});
}

void QBBatchController::reset() {
    batch.clear();
    index = 0;
    ui->batchList->clear();
    updateBrowser();
}

void QBBatchController::initialize() {
    updateBrowser();
}

void QBBatchController::loadPreferences() {}

void QBBatchController::savePreferences() {}

void QBBatchController::previousImage(QObject *) {
    if (batch.isEmpty())
        return;
    if (index > 1)
        --index;
    updateBrowser();
    showCurrent();
}

void QBBatchController::nextImage(QObject *) {
    if (batch.isEmpty())
        return;
    if (index < batch.size())
        ++index;
    updateBrowser();
    showCurrent();
}

void QBBatchController::showInFinder(QObject *) {
    if (batch.isEmpty() || !fileRevealer)
        return;
    const QString file = batch.at(index - 1);
    // Without a file manager (or a desktop that names one) the button would do nothing at all.
    if (!fileRevealer(file) && statusController)
        statusController->message(QStringLiteral("No file manager could be opened to show %@"),
                                  {QFileInfo(file).absolutePath()});
}

void QBBatchController::browser(int segment) {
    switch (segment) {
    case 0:
        previousImage();
        break;
    case 1:
        showInFinder();
        break;
    case 2:
        nextImage();
        break;
    default:
        break;
    }
}

void QBBatchController::updateBrowser() {
    const bool any = !batch.isEmpty();
    const bool previous = any && index >= 2;
    const bool next = any && index < batch.size();
    ui->browseButtons->setEnabled(any);
    ui->previousButton->setEnabled(previous);
    ui->nextButton->setEnabled(next);
    ui->previousImageMenu->setEnabled(previous);
    ui->showInFinderMenu->setEnabled(any);
    ui->nextImageMenu->setEnabled(next);

    // The list marks the current frame. The observer cannot select in the list (the browsing
    // commands move the position), so the mark goes through the selection model directly.
    QItemSelectionModel *selection = ui->batchList->selectionModel();
    if (QListWidgetItem *current = any ? ui->batchList->item(index - 1) : nullptr) {
        selection->select(ui->batchList->indexFromItem(current), QItemSelectionModel::ClearAndSelect);
        ui->batchList->scrollToItem(current);
    } else {
        selection->clearSelection();
    }
}

void QBBatchController::showCurrent() {
    const QString path = batch.at(index - 1);
    if (statusController)
        statusController->message(QStringLiteral("Image %@"), {path});
    // A browsed frame is always read back from its file, which may have been moved or deleted
    // since it was stored. The window reads it off the main thread and keeps its frame until the
    // new one is ready; a later step supersedes this one.
    if (!imageController)
        return;
    // A frame that cannot be shown is reported in the reader's own words, which name the file and
    // say why, as the image window reports a file opened there.
    imageController->showFile(path, [this](QBImageController::FileProblem, const QString &why) {
        if (statusController)
            statusController->messageText(why);
    });
}
