#pragma once
// QHClient: the link to the telescope application Quillhearthrug. It tells the telescope where it
// points (SYNC), sends it to a target (SLEW) and hands it the field of view (FOV), each a
// "newNumberVector" with a message naming the sender. Requests made while the application is absent
// are lost, except the field of view, which is sent again each time the application is found.
// Main thread.

#include "INDIDriver/INDIApplicationClient.h"
#include "QBTelescopeLink.h"

class QHClient : public INDIApplicationClient, public QBTelescopeLink {
public:
    explicit QHClient(BrowserFactory factory = {});

    // What the plate solver asks after a solve.
    void sync(double ra, double dec) override { syncDec(ra, dec); }
    void slew(double ra, double dec) override { slewDec(ra, dec); }
    void setFOV(double width, double height, double angle) override {
        setFOVHeightAngle(width, height, angle);
    }

    void syncDec(double ra, double dec);
    void slewDec(double ra, double dec);
    // The field of view in degrees; the angle is kept from the last three-value call.
    void setFOVHeight(double width, double height);
    void setFOVHeightAngle(double width, double height, double angle);

    // The last values given (hours, degrees).
    double ra = 0, dec = 0, width = 0, height = 0, angle = 0;

protected:
    void connected() override;

private:
    void position(const char *property, double ra, double dec);
};
