#pragma once
// QKStatusLabel: the label of a status line. It keeps the whole message (its text, and the tool tip
// while the message does not fit) but shows only what fits its width, cut in the middle with an
// ellipsis, and asks its layout for no width of its own: a long message (a file path, a device's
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

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
};
