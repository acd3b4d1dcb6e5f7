#pragma once
// QBTelescopeLink: what the plate solver asks of the telescope application after a solve. The link
// to that application implements it; the solver panel holds it as a non-owning outlet.
//
// Units are those the solver reads from its result fields: right ascension in hours, declination,
// field sizes and rotation in degrees. Requests are fire-and-forget: nothing is reported back, and a
// request made while the telescope application is not reachable is lost (the link may keep the
// field of view and send it again once it is reached). Main thread only.

class QBTelescopeLink {
public:
    virtual ~QBTelescopeLink() = default;

    // The telescope points at (ra, dec): it corrects its position to this centre.
    virtual void sync(double ra, double dec) = 0;
    // The telescope is sent to (ra, dec).
    virtual void slew(double ra, double dec) = 0;
    // The camera's field of view, width by height, rotated by `angle`.
    virtual void setFOV(double width, double height, double angle) = 0;
};
