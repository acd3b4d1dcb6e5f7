#pragma once
// QBINDIController: the application's INDI connection manager, the INDIController the main window
// makes. Its preference fields (host and port) and Bonjour browsing arrive with the INDI client
// work; until then it behaves as the plain manager and finds no server.

#include "INDIDriver/INDIController.h"

class QBINDIController : public INDIController {
public:
    QBINDIController() : INDIController(true) {}
};
