#pragma once
// QKStatusLabel: the label of a status line. It keeps the whole message (its text, and the tool tip
// while the message does not fit) but shows only what fits its width, and asks its layout for no
// width of its own: a long message (a file path, a device's
// report) never widens the panel above it or squeezes its neighbours, during that message or after.
// A label may be given more than one line (the camera panel's, whose messages name folders and
// preferences): a message too long for one line then wraps, and only its last line is cut. It is
// always as high as its lines, so the panels do not move when a long message comes.
// The status controller sets its "text" property as for any label. Main thread only.

#include <QLabel>

class QKStatusLabel : public QLabel {
    Q_OBJECT
public:
    explicit QKStatusLabel(QWidget *parent = nullptr, int lines = 1);

    // `lines` lines high; no width asked for.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // What a line `width` pixels wide shows of `text` in `metrics`: the whole text when it fits.
    // Otherwise, when the text names a path (the words from the first to the last holding a "/"),
    // the words after it (why) stay whole, then the path (the folder of a failed save), and the words
    // before it are cut in their middle, keeping their start (what happened); a path too long even
    // so is cut in its middle. A text without a path, or whose reason alone does not fit, is cut in
    // its middle.
    static QString shownText(const QString &text, const QFontMetrics &metrics, int width);
    // What `lines` lines of `width` pixels show of `text`: the whole text on one line when it fits;
    // otherwise it wraps after blanks, and after the "/" of a path, never inside a phrase in double
    // quotes (a setting's name), each line filled as far as it goes; what is left for the last line
    // is shown as shownText shows it.
    static QStringList shownLines(const QString &text, const QFontMetrics &metrics, int width, int lines);
    // The lines this label shows of its text now.
    QStringList shownLines() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    int lines_;
};
