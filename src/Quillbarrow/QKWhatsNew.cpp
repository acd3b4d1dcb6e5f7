/*
 * Builds a modal dialog around a multi-page PDF view on first use, then on every show reloads the
 * What's New document through the help viewer and runs the dialog until it is closed. The view
 * holds only a pointer to the document, which document_ owns.
 */
#include "Quillbarrow/QKWhatsNew.h"

#include "Quillbarrow/QBHelpViewer.h"
#include "Quillbarrow/QBWindowPlacement.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPdfDocument>
#include <QPdfView>
#include <QVBoxLayout>

QKWhatsNew::QKWhatsNew(QObject *parent) : QObject(parent) {}

// Members are destroyed in reverse order, so document_ goes before panel_ and the view inside it;
// detaching keeps the view from holding a freed document.
QKWhatsNew::~QKWhatsNew() {
    // The view refers to the document: let it go first.
    if (view_)
        view_->setDocument(nullptr);
}

void QKWhatsNew::makePanel() {
    panel_ = std::make_unique<QDialog>();
    panel_->setWindowModality(Qt::ApplicationModal);
    panel_->setWindowTitle(tr("What's New"));
    panel_->resize(640, 720);
    fitNewWindowOnScreen(panel_.get());
    auto *layout = new QVBoxLayout(panel_.get());
    view_ = new QPdfView(panel_.get());
    view_->setPageMode(QPdfView::PageMode::MultiPage);
    view_->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    layout->addWidget(view_, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, panel_.get());
    connect(buttons, &QDialogButtonBox::rejected, panel_.get(), &QDialog::reject);
    layout->addWidget(buttons);
}

void QKWhatsNew::show() {
    if (!panel_)
        makePanel();
    // Reload each time, so the panel always shows the document the application carries.
    view_->setDocument(nullptr);
    // Assigning document_ frees the previous document, which is why the view was detached just
    // before.
    document_ = QBHelpViewer::loadDocument(QStringLiteral("WhatsNew"));
    view_->setDocument(document_.get());
    // exec blocks in a nested event loop until Close rejects the dialog.
    panel_->exec();
}
