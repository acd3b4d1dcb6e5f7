/*
 * Help PDFs are read from the application's resources into a window that is made on the first
 * request and reused afterwards. showDocument loads the named document with loadDocument, swaps it
 * into the view and brings the window forward.
 */
#include "Quillbarrow/QBHelpViewer.h"

#include "Quillbarrow/QBWindowPlacement.h"

#include <QFile>
#include <QLoggingCategory>
#include <QPdfDocument>
#include <QPdfView>
#include <QVBoxLayout>
#include <QWidget>

Q_LOGGING_CATEGORY(lcHelp, "quillbarrow.help")

QBHelpViewer::QBHelpViewer(QObject *parent) : QObject(parent) {}

// Members are destroyed in reverse order, so document_ goes before window_ and its view; the view
// is detached first so it never points at a freed document.
QBHelpViewer::~QBHelpViewer() {
    if (view_)
        view_->setDocument(nullptr);
}

QString QBHelpViewer::documentPath(const QString &name) {
    return QStringLiteral(":/help/") + name + QStringLiteral(".pdf");
}

std::unique_ptr<QPdfDocument> QBHelpViewer::loadDocument(const QString &name) {
    const QString path = documentPath(name);
    if (!QFile::exists(path)) {
        qCWarning(lcHelp) << "The help document" << path << "is missing";
        return nullptr;
    }
    auto document = std::make_unique<QPdfDocument>();
    const QPdfDocument::Error error = document->load(path);
    // A file that loads without error but has no pages counts as unreadable too.
    if (error != QPdfDocument::Error::None || document->pageCount() <= 0) {
        qCWarning(lcHelp) << "The help document" << path << "cannot be read as a PDF document";
        return nullptr;
    }
    return document;
}

bool QBHelpViewer::showDocument(const QString &name) {
    const bool first = !window_;
    if (!window_) {
        window_ = std::make_unique<QWidget>();
        window_->resize(720, 820);
        auto *layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view_ = new QPdfView(window_.get());
        view_->setPageMode(QPdfView::PageMode::MultiPage);
        view_->setZoomMode(QPdfView::ZoomMode::FitToWidth);
        layout->addWidget(view_);
    }
    // Assigning document_ frees the old document, so the view lets go of it first.
    view_->setDocument(nullptr);
    document_ = loadDocument(name);
    view_->setDocument(document_.get());
    const QString title =
        document_ ? document_->metaData(QPdfDocument::MetaDataField::Title).toString() : QString();
    window_->setWindowTitle(title.isEmpty() ? tr("Help") : title);
    // Only a newly made window is fitted to the screen; later calls keep its size.
    if (first)
        fitNewWindowOnScreen(window_.get());
    window_->show();
    // Once shown the window knows its frame: it is kept wholly on the screen's available area.
    placeOnScreen(window_.get(), nullptr);
    window_->raise();
    window_->activateWindow();
    // False leaves an empty view titled "Help".
    return document_ != nullptr;
}
