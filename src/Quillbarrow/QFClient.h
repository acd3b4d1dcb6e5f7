#pragma once
// QFClient: the link to the guiding application Quillfennel. GUIDE requests (RESUME, DITHER,
// SUSPEND) go to it as "newSwitchVector" with one switch on and a message naming the sender;
// nothing is sent while it is not connected.
//
// Main thread. Whoever offers dithering and guiding suspension (the camera panel's Dither and
// Suspend Guiding items) enables them only while the link is connected and follows
// connectionChanged, which the link emits as it comes up and goes down.

#include "INDIDriver/INDIApplicationClient.h"
#include "Quillbarrow/QBCaptureLinks.h"

#include <QObject>

class QFClient : public QObject, public INDIApplicationClient, public QBCaptureGuiderLink {
    Q_OBJECT
public:
    explicit QFClient(QObject *parent = nullptr, BrowserFactory factory = {});

    // GUIDE requests to the guiding application; nothing is sent while it is not connected. They are
    // also what the capture session asks of guiding (QBCaptureGuiderLink).
    void resume() override;
    void suspend() override;
    void dither() override;

    // Whether a connection to the guiding application is open.
    bool isConnected() const { return connected_; }
    // The link opened (true) or closed (false); emits connectionChanged on a change.
    void setConnected(bool connected);

signals:
    void connectionChanged(bool connected);

protected:
    void connected() override { setConnected(true); }
    void disconnected() override { setConnected(false); }

private:
    void guide(const char *item);
    bool connected_ = false;
};
