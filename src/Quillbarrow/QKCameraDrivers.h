#pragma once
// The camera drivers the camera panel runs: one per family the settings allow ("useSimulator",
// "useSX", "useAtik", "useASI", "useQSI", "useFLI", each on by default) and always the INDI one,
// every driver reporting to `delegate`. Main thread, at the panel's start.

#include <memory>
#include <vector>

class INDIController;
class QKDriver;
class QKDriverDelegate;

std::vector<std::unique_ptr<QKDriver>> makeCameraDrivers(QKDriverDelegate *delegate,
                                                         INDIController *indiController);
