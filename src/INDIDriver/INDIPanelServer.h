#pragma once
// INDIPanelServer: the program's own INDI server with its one published device, "Quillbarrow", and
// what a remote client's requests do to it, without widgets. The device mirrors the camera, filter
// wheel and focuser panels as INDI properties (groups "Camera Controller", "Filter Wheel
// Controller", "Focuser Controller", "Info" and "FITS"); the GUI's subclass (QBServer) publishes the
// panels' state into them and works the panels through the hooks below. Kept below the GUI so that
// the request handling is tested and fuzzed in the builds without widgets.
//
// Remote requests: a client's new values are applied to the panels the way the observer would: the
// control is set and the control's action called (`chooseEntry`, `setField`, `startCapture`...);
// the action then publishes the result. Requests for another device are ignored; numbers outside an
// item's range, read-only properties, a switch the property does not have, a control the panel has
// locked (`controlLocked`) and a capture that could not start are refused with state Alert, the
// reason in the update's message and on the status line (`showStatus`). A request for a property
// whose panel is absent (`hasPanel`) is only checked and applied to the device (the base update).
//
// Units: the cooler set point travels in degrees Celsius whatever unit the panel shows; 100 (the
// item's maximum) stands for the cooler off.
//
// Threads: everything here runs on the main thread (requests arrive there from the connections;
// see INDIApplicationServer).

#include "INDIDriver/INDIApplicationServer.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <set>

class INDIItem;
class INDINumberItem;
class INDIProperty;
class INDISwitchItem;
class INDITextItem;

class INDIPanelServer : public INDIApplicationServer {
public:
    // Builds the device; nobody can connect until `start`.
    INDIPanelServer();
    ~INDIPanelServer() override;

    static const char *const NAME; // "Quillbarrow"
    // The longest file name the file system takes, in bytes (Linux, macOS and Windows alike).
    static constexpr qsizetype maxFileNameBytes = 255;
    static constexpr double COOLER_OFF = 100; // COOLER's maximum stands for the cooler off

    // The published device.
    std::shared_ptr<INDIDevice> application() const { return application_; }

    // FITS cards of the telescope and site values a client set: "%-8s= %20G / %s", one per value
    // that was set (0 included), in item order.
    QStringList fitsHeader() const;

    // The panels a request can reach.
    enum class Panel { Camera, FilterWheel, Focuser };
    // How a capture start asked for by a client went.
    struct Start {
        bool started = false; // a batch is under way
        QString failure;      // the capture session's reason when it did not start (may be empty)
    };

protected:
    // The panels' side, on the main thread. The base has no panels: every hook does nothing.
    // Whether `panel` is there to take requests (its outlet is set).
    virtual bool hasPanel(Panel panel) const;
    // True while the control `property` works is disabled on its panel (a batch under way, a wheel
    // turning, no camera connected); only asked for properties of a panel that is there.
    virtual bool controlLocked(const QString &property) const;
    // Selects the entry named `entry` of the pop-up `property` works (CAMERA, BINNING, FILTER_WHEEL,
    // FILTER, FOCUSER) and runs the pop-up's action; false, with nothing done, when there is none.
    virtual bool chooseEntry(const QString &property, const QString &entry);
    // Sets the field or combo `property` works (NAME, STEP, COOLER, DURATION, TIMELAPSE, COUNT) to
    // `text` and runs its action, which publishes the property: the request's one answer.
    virtual void setField(const QString &property, const QString &text);
    // A cooler set point in degrees Celsius, in the unit the camera panel shows.
    virtual double fromCelsius(double celsius) const;
    // The camera panel's capture and abort, and the focuser's moves.
    virtual Start startCapture();
    virtual void abortCapture();
    virtual void move(bool inward);
    // Shows a client's message or a refusal on the status line.
    virtual void showStatus(const QString &text) const;
    // A client set telescope or site values (the field of view may change).
    virtual void fitsHeaderChanged();
    // Why a client's `name` cannot begin the frames' file names, in words; none when it can. A NAME
    // that holds "/" or control characters (line separators and bidirectional controls among them),
    // or leaves no room in 255 bytes for what each frame's file name adds with the filter in use,
    // is refused and the name in force kept: taken, every frame under it was exposed and then lost
    // for want of a file.
    virtual std::optional<QString> nameRefusal(const QString &name) const;

    std::vector<std::shared_ptr<INDIDevice>> devices() const override;
    void newTextVector(const QString &device, const QString &property, const QMap<QString, QString> &values,
                       const std::optional<QString> &message) override;
    void newNumberVector(const QString &device, const QString &property, const QMap<QString, double> &values,
                         const std::optional<QString> &message) override;
    void newSwitchVector(const QString &device, const QString &property, const QMap<QString, bool> &values,
                         const std::optional<QString> &message) override;

    // Sends a property's update, or its definition, to every client.
    void send(const std::shared_ptr<INDIProperty> &property) const;
    void define(const std::shared_ptr<INDIProperty> &property) const;

    std::shared_ptr<INDIDevice> application_;
    std::shared_ptr<INDIProperty> cameraProperty, binningProperty, coolerProperty, durationProperty,
        timelapseProperty, countProperty, nameProperty, captureProperty, filterWheelProperty, filterProperty,
        focuserProperty, stepProperty, moveProperty, ccdInfoProperty, focuserInfoProperty,
        captureInfoProperty, fitsHeaderProperty;
    std::shared_ptr<INDINumberItem> coolerItem, durationItem, timelapseItem, countItem, stepItem,
        ccdWidthItem, ccdHeightItem, pixelWidthItem, pixelHeightItem, positionItem, currentImageItem,
        remainingTimeItem, apertureItem, focallenItem;
    std::shared_ptr<INDITextItem> nameItem;
    std::shared_ptr<INDISwitchItem> captureItem, abortItem, inwardItem, outwardItem;

private:
    void build();
    void showMessage(const std::optional<QString> &message) const;
    void refused(const QString &reason) const;
    // Refuses a request for `property` while the panel control it works is disabled; true then.
    bool locked(const QString &property);

    // FITS_HEADER items a client has set: only those make cards (a value set to 0 is kept).
    std::set<QString> fitsSet_;
};
