#pragma once
// QFClient: the link to the guiding application. The link itself is built later. Meanwhile it is
// never connected, and requests are sent only over an open connection, so `resume`, `suspend` and
// `dither` send nothing.

#include <QObject>

class QFClient : public QObject {
    Q_OBJECT
public:
    explicit QFClient(QObject *parent = nullptr);

    // GUIDE requests to the guiding application; nothing is sent while it is not connected.
    void resume();
    void suspend();
    void dither();
};
