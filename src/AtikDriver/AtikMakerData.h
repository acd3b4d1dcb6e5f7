#pragma once
// The camera maker's data that every Atik FX2 open sends: the controller firmware image and the
// configuration blocks. They are not part of Quillbarrow; each open reads them from files in the
// folder named by the setting "atikMakerDataFolder" (default: "Atik" in the user's data folder):
// - "AtikFirmware.bin": the firmware image as records (length byte, 2-byte little-endian target
//   address, that many data bytes), ended by a record whose length byte is 0, nothing after it;
//   it must have the shape of the maker's image: 766 records of 1 to 14 bytes, 6,773 data bytes
//   in all, for code-memory addresses 0x0000 to 0x1A97;
// - "AtikIC24Logic.bin" (152 bytes), "AtikSharedLogic.bin" (172 bytes, first byte with bit 7
//   set; Sci, LF and Quicker), "AtikSciQuickerLogic.bin" (152 bytes), "AtikLFLogic.bin" (152
//   bytes): each one configuration block exactly as sent.
// A missing or malformed file, or one of another shape, fails the open before anything is sent
// to the camera, with a message that names the file and the shape it should have.

#include "AtikDriver/AtikCommand.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

enum class AtikFamily { IC24, Sci, LF, Quicker };

struct AtikMakerData {
    std::vector<AtikFirmwareRecord> firmware;
    // The blocks in the order the family's open loads them.
    std::vector<std::vector<uint8_t>> logic;
};

// The folder the files are read from.
QString atikMakerDataFolder();

// The family's data, or none with `error` set to the message for the panel.
std::optional<AtikMakerData> atikLoadMakerData(AtikFamily family, QString *error);

// The records of a firmware file; none when a record runs past the end, the end mark is missing,
// bytes follow it, or a record would write past the end of the 64 KiB code memory.
std::optional<std::vector<AtikFirmwareRecord>> atikParseFirmware(const QByteArray &bytes);
