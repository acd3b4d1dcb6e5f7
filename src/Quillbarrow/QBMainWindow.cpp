#include "QBMainWindow.h"

#include <QLabel>

QBMainWindow::QBMainWindow(QWidget *parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Quillbarrow"));
    auto *placeholder = new QLabel(tr("No panels yet"), this);
    placeholder->setAlignment(Qt::AlignCenter);
    setCentralWidget(placeholder);
    resize(640, 400);
}
