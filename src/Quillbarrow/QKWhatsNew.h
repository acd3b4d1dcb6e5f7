#pragma once
// QKWhatsNew: the What's New panel. Shows the document ":/help/WhatsNew.pdf" modally, on the first
// launch of each version and from the Help menu. Main thread only.

#include <QObject>

#include <memory>

class QDialog;
class QPdfDocument;
class QPdfView;

class QKWhatsNew : public QObject {
    Q_OBJECT
public:
    explicit QKWhatsNew(QObject *parent = nullptr);
    ~QKWhatsNew() override;

    // Loads the document afresh, shows the panel modally and returns when the user has closed it.
    // A document that cannot be read leaves the view empty; the panel opens all the same.
    void show();

    // The panel and its PDF view; made on the first `show`, null before.
    QDialog *panel() const { return panel_.get(); }
    QPdfView *view() const { return view_; }

private:
    void makePanel();

    std::unique_ptr<QDialog> panel_;
    QPdfView *view_ = nullptr; // owned by panel_
    std::unique_ptr<QPdfDocument> document_;
};
