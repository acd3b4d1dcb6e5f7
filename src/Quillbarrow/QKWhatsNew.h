#pragma once
// QKWhatsNew: the What's New panel, shown modally on the first launch of each version and from the
// Help menu. Until the document viewer is built it is a plain modal dialog with a Close button.

#include <QObject>

#include <memory>

class QDialog;

class QKWhatsNew : public QObject {
    Q_OBJECT
public:
    explicit QKWhatsNew(QObject *parent = nullptr);
    ~QKWhatsNew() override;

    // Shows the panel modally; returns when the user has closed it.
    void show();

private:
    std::unique_ptr<QDialog> panel_;
};
