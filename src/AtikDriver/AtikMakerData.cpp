/*
 * Loads a camera family's maker data from the configured folder. The firmware image is read,
 * parsed into address records and checked against the maker's shape, then each configuration block
 * the family needs is read and checked for its size and first-byte flag. The first file that is
 * missing, too large, malformed or of another shape ends the load with a message naming it, and no
 * partial data is returned. The blocks come back in the order logicFiles gives.
 */
#include "AtikDriver/AtikMakerData.h"

#include "Common/QKUserDefaults.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

// One configuration block file: its name in the folder and which of the two shapes it must have.
struct LogicFile {
    const char *name;
    bool large; // 172 bytes with bit 7 of the first byte set, else 152 with it clear
};

constexpr LogicFile kIC24{"AtikIC24Logic.bin", false};
constexpr LogicFile kShared{"AtikSharedLogic.bin", true};
constexpr LogicFile kSciQuicker{"AtikSciQuickerLogic.bin", false};
constexpr LogicFile kLF{"AtikLFLogic.bin", false};

// Sci and Quicker share one list by falling through to the return after the switch. LF swaps the
// Sci/Quicker block for its own, and IC24 needs only its own block.
std::vector<LogicFile> logicFiles(AtikFamily family) {
    switch (family) {
    case AtikFamily::IC24:
        return {kIC24};
    case AtikFamily::LF:
        return {kShared, kLF};
    case AtikFamily::Sci:
    case AtikFamily::Quicker:
        break;
    }
    return {kShared, kSciQuicker};
}

QString malformed(const QString &path) {
    return QStringLiteral("Atik maker data file %1 is malformed").arg(QDir::toNativeSeparators(path));
}

// The shape of the maker's firmware image: a file of records that is not this shape is some other
// image (another controller's, or a damaged copy), which must never reach a camera's CPU.
constexpr size_t kFirmwareRecords = 766;
constexpr size_t kFirmwareDataBytes = 6773;
constexpr size_t kFirmwareLongestRecord = 14;
constexpr size_t kFirmwareLastAddress = 0x1A97;

// A record's last byte is at address + size - 1: 8 bytes at 0x1A90 end at 0x1A97 and pass, while 9
// bytes there end at 0x1A98 and fail. The record count and the total byte count must also match
// exactly.
bool firmwareHasMakersShape(const std::vector<AtikFirmwareRecord> &records) {
    if (records.size() != kFirmwareRecords)
        return false;
    size_t bytes = 0;
    for (const AtikFirmwareRecord &record : records) {
        if (record.data.empty() || record.data.size() > kFirmwareLongestRecord ||
            record.address + record.data.size() - 1 > kFirmwareLastAddress)
            return false;
        bytes += record.data.size();
    }
    return bytes == kFirmwareDataBytes;
}

// The file's bytes, or none with the message naming it.
std::optional<QByteArray> readFile(const QString &path, QString *error) {
    // `error` must point somewhere, since every failure writes to it.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Atik maker data file %1 is missing").arg(QDir::toNativeSeparators(path));
        return std::nullopt;
    }
    // No file of the maker's data comes near this; a larger one is not one of them.
    if (file.size() > (1 << 20)) {
        *error = malformed(path);
        return std::nullopt;
    }
    return file.readAll();
}

} // namespace

// The setting wins when it is present. Otherwise the folder is "Atik" under the application's
// writable data location.
QString atikMakerDataFolder() {
    const QString fallback = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                                 .filePath(QStringLiteral("Atik"));
    return standardDefaults().stringForKeyDefaultValue(QStringLiteral("atikMakerDataFolder"), fallback);
}

std::optional<std::vector<AtikFirmwareRecord>> atikParseFirmware(const QByteArray &bytes) {
    std::vector<AtikFirmwareRecord> records;
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.constData());
    const size_t size = size_t(bytes.size());
    size_t at = 0;
    // Each record is a length byte, a little-endian address and that many data bytes. An empty
    // input never enters the loop and fails for want of an end mark.
    while (at < size) {
        const size_t length = data[at];
        if (length == 0)
            return at + 1 == size ? std::optional(records) : std::nullopt;
        // The 3-byte header plus the data must fit in what is left of the input.
        if (at + 3 + length > size)
            return std::nullopt;
        const uint16_t address = uint16_t(data[at + 1] | data[at + 2] << 8);
        // 4 bytes at 0xFFFE would reach 0x10002 and fail, while 2 bytes there end exactly at the
        // limit and pass.
        if (size_t(address) + length > 0x10000)
            return std::nullopt;
        records.push_back(AtikFirmwareRecord{address, {data + at + 3, data + at + 3 + length}});
        at += 3 + length;
    }
    return std::nullopt; // no end mark
}

std::optional<AtikMakerData> atikLoadMakerData(AtikFamily family, QString *error) {
    const QDir folder(atikMakerDataFolder());
    AtikMakerData made;
    const QString firmwarePath = folder.filePath(QStringLiteral("AtikFirmware.bin"));
    // The firmware is checked first, so a bad image fails the load before any block is read.
    const std::optional<QByteArray> firmware = readFile(firmwarePath, error);
    if (!firmware)
        return std::nullopt;
    std::optional<std::vector<AtikFirmwareRecord>> records = atikParseFirmware(*firmware);
    if (!records) {
        *error = malformed(firmwarePath);
        return std::nullopt;
    }
    // Parsing only proves the file is well formed. The shape check tells the maker's image apart
    // from any other well-formed one.
    if (!firmwareHasMakersShape(*records)) {
        *error =
            QStringLiteral("Atik maker data file %1 is not the camera maker's firmware image (%2 records "
                           "of 1 to %3 bytes, %4 bytes in all, for addresses 0x0000 to 0x%5)")
                .arg(QDir::toNativeSeparators(firmwarePath))
                .arg(kFirmwareRecords)
                .arg(kFirmwareLongestRecord)
                .arg(kFirmwareDataBytes)
                .arg(kFirmwareLastAddress, 4, 16, QLatin1Char('0'));
        return std::nullopt;
    }
    made.firmware = std::move(*records);
    for (const LogicFile &logic : logicFiles(family)) {
        const QString path = folder.filePath(QString::fromLatin1(logic.name));
        const std::optional<QByteArray> block = readFile(path, error);
        if (!block)
            return std::nullopt;
        // The size test comes first in the condition, so an empty file fails before its first byte
        // is read.
        const qsizetype expected = logic.large ? 172 : 152;
        if (block->size() != expected || bool(uint8_t(block->at(0)) & 0x80) != logic.large) {
            *error =
                QStringLiteral(
                    "Atik maker data file %1 is not a configuration block of %2 bytes (first byte %3)")
                    .arg(QDir::toNativeSeparators(path))
                    .arg(expected)
                    .arg(logic.large ? QStringLiteral("with bit 7 set") : QStringLiteral("with bit 7 clear"));
            return std::nullopt;
        }
        // Each block is copied byte for byte and appended in list order.
        made.logic.emplace_back(block->begin(), block->end());
    }
    return made;
}
