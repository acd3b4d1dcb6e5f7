#include "Quillbarrow/QKWhatsNew.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

QKWhatsNew::QKWhatsNew(QObject *parent) : QObject(parent) {}

QKWhatsNew::~QKWhatsNew() = default;

void QKWhatsNew::show() {
    if (!panel_) {
        panel_ = std::make_unique<QDialog>();
        panel_->setWindowModality(Qt::ApplicationModal);
        panel_->setWindowTitle(tr("What's New"));
        auto *layout = new QVBoxLayout(panel_.get());
        layout->addWidget(new QLabel(tr("What's New in Quillbarrow"), panel_.get()));
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, panel_.get());
        connect(buttons, &QDialogButtonBox::rejected, panel_.get(), &QDialog::reject);
        layout->addWidget(buttons);
    }
    panel_->exec();
}
