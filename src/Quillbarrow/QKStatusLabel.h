#pragma once
// QKStatusLabel: the label of a status line. It keeps the whole message (its text, and the tool tip
// while the message does not fit) but shows only what fits its width, and asks its layout for no
// width of its own: a long message (a file path, a device's
// report) never widens the panel above it or squeezes its neighbours, during that message or after.
// The status controller sets its "text" property as for any label. Main thread only.

#include <QLabel>

class QKStatusLabel : public QLabel {
    Q_OBJECT
public:
    explicit QKStatusLabel(QWidget *parent = nullptr);

    // One line high; no width asked for.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // What a line `width` pixels wide shows of `text` in `metrics`: the whole text when it fits.
    // Otherwise, when the text names a path (the words from the first to the last holding a "/"),
    // the words after it (why) stay whole, then the path (the folder of a failed save), and the words
    // before it are cut in their middle, keeping their start (what happened); a path too long even
    // so is cut in its middle. A text without a path, or whose reason alone does not fit, is cut in
    // its middle.
    static QString shownText(const QString &text, const QFontMetrics &metrics, int width);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
};
