#pragma once
// QBHelpViewer: a window that shows one of the help documents the application carries
// ("GettingStarted", "PremiersPas", "WhatsNew"; PDF files embedded as ":/help/<name>.pdf").
// The documents are read from the application's own resources, so no file is written to disk and
// no outside viewer is needed. The window opens wholly on the screen's available area. Main thread
// only.

#include <QObject>
#include <QString>

#include <memory>

class QPdfDocument;
class QPdfView;
class QWidget;

class QBHelpViewer : public QObject {
    Q_OBJECT
public:
    explicit QBHelpViewer(QObject *parent = nullptr);
    ~QBHelpViewer() override;

    // Shows the document `name` (without ".pdf") in the viewer window and brings it to the front.
    // False, with a warning in the log and an empty view, when the document cannot be read.
    bool showDocument(const QString &name);

    // The viewer window and its PDF view; made on the first `showDocument`, null before.
    QWidget *window() const { return window_.get(); }
    QPdfView *view() const { return view_; }
    QPdfDocument *document() const { return document_.get(); }

    // The resource path of a help document, and the document loaded from it: null when the
    // resource is missing or is not a readable PDF.
    static QString documentPath(const QString &name);
    static std::unique_ptr<QPdfDocument> loadDocument(const QString &name);

private:
    std::unique_ptr<QWidget> window_;
    QPdfView *view_ = nullptr; // owned by window_
    std::unique_ptr<QPdfDocument> document_;
};
