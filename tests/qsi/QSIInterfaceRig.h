#pragma once
// A command layer over the FTDI emulator with one emulated QSI camera ("QSI0001") that knows every
// command, in a private home folder and at a low time scale. Every request the camera received
// must have been well formed.

#include "EmulatedQSICamera.h"
#include "FtdiCameraEmulator.h"
#include "QSITestSupport.h"
#include "QSI_Interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class QSIInterfaceRig {
public:
    QSIInterfaceRig() {
        Camera.SetModelBlock(4, 5); // a 683ws
        Camera.SetVersions("01.02.03", "06.01.08");
        Camera.Teach(Chip->Camera, [chip = Chip.get()] { chip->Plugged = false; });
    }
    ~QSIInterfaceRig() { EXPECT_THAT(Camera.Malformed, ::testing::IsEmpty()); }

    QSI_Interface &Make() {
        Qsi = std::make_unique<QSI_Interface>(Emulator);
        return *Qsi;
    }
    // Opened and its details read, as the engine connects.
    QSI_Interface &Connected() {
        Make();
        EXPECT_EQ(Qsi->OpenCamera("QSI0001"), 0);
        DeviceDetails details;
        EXPECT_EQ(Qsi->GetDeviceDetails(details), 0);
        return *Qsi;
    }

    std::vector<std::vector<uint8_t>> RequestsSince(size_t first) const {
        auto all = Chip->Camera.Requests();
        return {all.begin() + static_cast<long>(std::min(first, all.size())), all.end()};
    }
    size_t RequestCount() const { return Chip->Camera.Requests().size(); }
    std::vector<uint8_t> Codes(size_t first) const {
        std::vector<uint8_t> codes;
        for (const auto &request : RequestsSince(first))
            codes.push_back(request[0]);
        return codes;
    }
    // Read time-outs set on the chip since call `first`.
    std::vector<long long> ReadTimeoutsSince(size_t first) const {
        std::vector<long long> timeouts;
        for (size_t i = first; i < Emulator->Calls.size(); ++i)
            if (Emulator->Calls[i].name == "SetTimeouts")
                timeouts.push_back(Emulator->Calls[i].args.at(1));
        return timeouts;
    }
    size_t CallsNamedSince(size_t first, const std::string &name) const {
        size_t n = 0;
        for (size_t i = first; i < Emulator->Calls.size(); ++i)
            n += Emulator->Calls[i].name == name;
        return n;
    }
    std::string Log() const { return ReadWholeFile(Home.File("QSIINTERFACELOG.TXT")); }
    void SwitchLogOn(int level) const {
        WriteWholeFile(Home.File(".LOGINTERFACETOFILE"), std::to_string(level) + "\n");
    }

    TemporaryHome Home;
    KitTimeScale Scale{0.01};
    std::shared_ptr<FtdiCameraEmulator> Emulator = std::make_shared<FtdiCameraEmulator>();
    std::shared_ptr<EmulatedChip> Chip = Emulator->AddCamera("QSI0001", "QSI 683");
    EmulatedQSICamera Camera;
    std::unique_ptr<QSI_Interface> Qsi;
};

inline std::vector<uint8_t> Request(uint8_t code, std::vector<uint8_t> payload = {}) {
    payload.insert(payload.begin(), {code, static_cast<uint8_t>(payload.size())});
    return payload;
}
