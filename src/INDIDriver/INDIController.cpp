#include "INDIDriver/INDIController.h"

void INDIController::initialize() {}

void INDIController::loadPreferences() {}

void INDIController::savePreferences() {}
