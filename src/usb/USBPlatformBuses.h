#pragma once
// The platform's buses behind the transport seam: libusb-1.0 for USB (hot-plug callbacks with
// LIBUSB_HOTPLUG_ENUMERATE, served by one event thread) and hidapi's hidraw backend for HID, with
// libudev's "hidraw" monitor for arrival and removal (one monitor thread, woken by the kernel,
// never a busy poll). usbBus() and hidBus() create one of each on first use; a machine without a
// USB bus (or without the rights to it) gives buses that find nothing.
//
// Threads: each bus reports on its own thread, and on the subscriber's thread for the devices
// present when it subscribes. Destroying a bus stops and joins its threads.

#include "usb/USBTransport.h"

#include <memory>

// How the libusb bus finds devices: hot-plug callbacks (the devices present at start, then every
// arrival and removal) where libusb offers them, else one listing at start; EnumerateOnce forces
// the listing.
enum class USBDiscovery { HotPlug, EnumerateOnce };

std::unique_ptr<USBBus> makeLibusbBus(USBDiscovery discovery = USBDiscovery::HotPlug);
std::unique_ptr<HIDBus> makeHidapiBus();
