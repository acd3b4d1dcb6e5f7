#pragma once
// QFClient: the link to the guiding application. The link itself is built later; until it opens a
// connection it stays disconnected, and requests are sent only over an open connection, so
// `resume`, `suspend` and `dither` send nothing yet.
//
// Main thread. Whoever offers dithering and guiding suspension (the camera panel's Dither and
// Suspend Guiding items) enables them only while the link is connected and follows
// connectionChanged.

#include <QObject>

class QFClient : public QObject {
    Q_OBJECT
public:
    explicit QFClient(QObject *parent = nullptr);

    // GUIDE requests to the guiding application; nothing is sent while it is not connected.
    void resume();
    void suspend();
    void dither();

    // Whether a connection to the guiding application is open.
    bool isConnected() const { return connected_; }
    // The link opened (true) or closed (false); emits connectionChanged on a change.
    void setConnected(bool connected);

signals:
    void connectionChanged(bool connected);

private:
    bool connected_ = false;
};
