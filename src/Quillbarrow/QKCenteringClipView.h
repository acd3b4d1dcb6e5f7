#pragma once
// QKCenteringClipView: the scroll view around the image view. A picture smaller than the visible
// area sits in its middle instead of its top-left corner; in a direction where the picture is at
// least as large as the visible area it scrolls as usual. The pointer is a crosshair over the whole
// visible area. Main thread only.

#include <QScrollArea>

class QKCenteringClipView : public QScrollArea {
    Q_OBJECT
public:
    explicit QKCenteringClipView(QWidget *parent = nullptr);
};
