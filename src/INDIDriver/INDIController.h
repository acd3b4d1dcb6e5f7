#pragma once
// INDIController: the program's INDI connection manager. One instance, made by the main window (as
// its application subclass QBINDIController); the camera, filter wheel and focuser panels hold it and
// hand it to their INDI drivers.
//
// The INDI client work arrives later. Meanwhile the manager connects to no server: every operation
// does nothing yet, so the INDI drivers that hold it find no devices.

class INDIController {
public:
    INDIController() = default;
    INDIController(const INDIController &) = delete;
    INDIController &operator=(const INDIController &) = delete;
    virtual ~INDIController() = default;

    // Called at launch after every panel: reconnects the servers the user typed in earlier.
    // Does nothing yet.
    virtual void initialize();
    // Preferences sheet opened / confirmed. Do nothing yet.
    virtual void loadPreferences();
    virtual void savePreferences();
};
