// The Atik FX2 packet layer against the emulated controller: the bytes of every command (header,
// sequence byte, reply flag, parameters, lengths, payload), the reply and data framing, reads
// split into 1 MiB transfers, the firmware download as vendor requests, the port tables, the
// temperature conversions, failures that send nothing more; and the maker's data files.

#include "AtikDriver/AtikCommand.h"
#include "AtikDriver/AtikMakerData.h"
#include "AtikTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace {

using Bytes = std::vector<uint8_t>;

// A header as the layer must write it, with the sequence byte given.
Bytes header(uint8_t code, uint8_t sequence, bool flag, uint8_t parameter, uint16_t first, uint16_t second,
             uint32_t replyLength, const Bytes &payload = {}) {
    // The layout is code, sequence, 0xFF or 0 for the reply flag, parameter, then first and second
    // as two-byte words, low byte first. With no payload the header is 16 bytes, as the
    // bare-command row expects; first = 30000 (0x7530), for example, is written 0x30, 0x75.
    Bytes h{code,
            sequence,
            uint8_t(flag ? 0xFF : 0),
            parameter,
            uint8_t(first & 0xff),
            uint8_t(first >> 8),
            uint8_t(second & 0xff),
            uint8_t(second >> 8)};
    // Reply length, then payload length, each as four bytes low byte first: a reply length of 2
    // becomes 02 00 00 00.
    for (const uint32_t v : {replyLength, uint32_t(payload.size())})
        for (int i = 0; i < 4; ++i)
            h.push_back(uint8_t(v >> (8 * i)));
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
}

// A block of 0x5A filler whose first byte is the caller's mark; the cases pair 0x81 with 172 bytes
// and 0x01 with 152, the same pairing the maker-data checks below accept.
Bytes block(uint8_t first, size_t size) {
    Bytes b(size, 0x5A);
    b[0] = first;
    return b;
}

// One row of the command table: what a single layer call must write to pipe 4, which reads it must
// ask for, and what it must hand back.
struct CommandCase {
    std::string name;
    std::function<bool(USBDeviceRecord &, Bytes &)> action; // fills what it read, if anything
    std::vector<Bytes> headers;                             // sequence bytes from 0
    std::vector<std::pair<int, size_t>> reads;              // (pipe, bytes asked)
    // Stays empty for the calls that hand nothing back.
    Bytes read = {};
};
// Lets GoogleTest print a failing row by its name rather than by its bytes.
void PrintTo(const CommandCase &c, std::ostream *out) {
    *out << c.name;
}

class AtikCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(AtikCommands, WriteTheseHeadersAndReadThisMuch) {
    TimeScale fast(0.01);
    const CommandCase &c = GetParam();
    AtikBench bench(AtikPersonality::Quicker);
    ASSERT_TRUE(bench.openDevice());
    // Every command advances this global, so it is reset here; otherwise the count a previous test
    // left would shift each expected sequence byte.
    atikSequenceNumber = 0;
    Bytes read;
    EXPECT_TRUE(c.action(*bench.record, read));
    // headers() drains the emulator's transfer log and keeps only bulk writes to pipe 4, so the
    // raw frame a row sends to pipe 3 never shows up here.
    EXPECT_EQ(bench.headers(), c.headers);
    EXPECT_EQ(bench.recorder->takeReads(), c.reads);
    EXPECT_EQ(read, c.read);
}

INSTANTIATE_TEST_SUITE_P(Table, AtikCommands,
                         ::testing::Values(CommandCase{"BareCommandWrites16BytesAndReadsNothing",
                                                       [](USBDeviceRecord &r, Bytes &) {
                                                           // Reply flag off and reply length 0: only the header
                                                           // goes out, and no read follows.
                                                           return atikCommand(r, 5, false, 0, 0, 0, {}, {});
                                                       },
                                                       {header(5, 0, false, 0, 0, 0, 0)},
                                                       {}},
                                           CommandCase{"ReplyFlagWithoutReplyReadsTheFourByteAcknowledgement",
                                                       [](USBDeviceRecord &r, Bytes &) {
                                                           // With the flag set but no reply asked for, the
                                                           // layer still reads 4 bytes from pipe 5, the
                                                           // acknowledgement.
                                                           return atikCommand(r, 10, true, 0, 0, 0, {}, {});
                                                       },
                                                       {header(10, 0, true, 0, 0, 0, 0)},
                                                       {{5, 4}}},
                                           CommandCase{"LargeConfigurationBlockSends172Bytes",
                                                       [](USBDeviceRecord &r, Bytes &) {
                                                           // The logic block travels as the payload of a code 8
                                                           // command, so the header's payload length is 172 and
                                                           // the block's bytes follow the header in the same
                                                           // write.
                                                           return atikLoadLogic(r, block(0x81, 172));
                                                       },
                                                       {header(8, 0, true, 0, 0, 0, 0, block(0x81, 172))},
                                                       {{5, 4}}},
                                           CommandCase{"SmallConfigurationBlockSends152Bytes",
                                                       [](USBDeviceRecord &r, Bytes &) {
                                                           return atikLoadLogic(r, block(0x01, 152));
                                                       },
                                                       {header(8, 0, true, 0, 0, 0, 0, block(0x01, 152))},
                                                       {{5, 4}}},
                                           CommandCase{
                                               "IndexedReadSelectsThroughRegister81AndReturnsReplyBytes1And2",
                                               [](USBDeviceRecord &r, Bytes &read) {
                                                   // Two commands go out. The first is a code 4 write
                                                   // of 0xA2, 0x00 and the index 3, the same 0xA2
                                                   // prefix atikWriteRegister sends for register 81 in
                                                   // the next test. The second is a code 4 write of
                                                   // 0xA3 asking for a 2-byte reply; its read asks for
                                                   // 6 bytes, and the 2 bytes handed back are the
                                                   // emulator's model word, low byte first.
                                                   read.resize(2);
                                                   return atikReadIndexed(r, 3, read);
                                               },
                                               {header(4, 0, true, 0, 0, 1, 0, {0xA2, 0x00, 0x03}),
                                                header(4, 1, true, 0, 0, 1, 2, {0xA3})},
                                               {{5, 4}, {5, 6}},
                                               {0x2E, 0xDF}},
                                           CommandCase{
                                               "DataReadSplitsIntoMebibyteTransfersAndDropsTheLastByte",
                                               [](USBDeviceRecord &r, Bytes &read) {
                                                   // 1,572,864 bytes is 1.5 MiB. It is read as one full
                                                   // 1,048,576-byte transfer, then 524,289 bytes, one
                                                   // more than remains, so 1,572,865 bytes are asked
                                                   // for and the last is dropped. Both ends of the
                                                   // 0xEE-filled buffer come back 0x00, which shows the
                                                   // reads reached its first and last byte.
                                                   Bytes data(1572864, 0xEE);
                                                   const bool ok = atikReadData(r, data);
                                                   read = {data.front(), data.back()};
                                                   return ok;
                                               },
                                               {header(9, 0, false, 0, 0x0018, 0x0000, 0)},
                                               {{6, 1048576}, {6, 524289}},
                                               {0x00, 0x00}},
                                           CommandCase{"RawFrameGoesToPipe3ThenTheCommit",
                                                       [](USBDeviceRecord &r, Bytes &) {
                                                           // The four bytes go to pipe 3, which headers()
                                                           // filters out; only the code 10 commit and its
                                                           // 4-byte acknowledgement are expected.
                                                           return atikWriteRaw(r, Bytes{1, 2, 3, 4});
                                                       },
                                                       {header(10, 0, true, 0, 0, 0, 0)},
                                                       {{5, 4}}},
                                           CommandCase{
                                               "PortBitsAndConfigurationChangeOnePort",
                                               [](USBDeviceRecord &r, Bytes &) {
                                                   // Each port takes a pair of bytes in the payload,
                                                   // and ports the call does not touch get 0xFF, 0. Bit
                                                   // 9 lands on the second port as 0xFD, 0x02, and
                                                   // clearing config bit 3 gives 0xF7, 0x00 on the
                                                   // first port. Bit commands (code 2) carry 10 bytes;
                                                   // configuration commands (code 1) carry 16, the last
                                                   // six zero.
                                                   return atikSetPortBits(r, 0, 0x9F) &&
                                                          atikSetPortConfig(r, 0, 0x80) &&
                                                          atikSetPortBit(r, 9, true) &&
                                                          atikSetPortConfigBit(r, 3, false);
                                               },
                                               {header(2, 0, false, 0, 0, 0, 0,
                                                       {0x00, 0x9F, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0}),
                                                header(1, 1, false, 0, 0, 0, 0,
                                                       {0x00, 0x80, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0,
                                                        0, 0, 0, 0}),
                                                header(2, 2, false, 0, 0, 0, 0,
                                                       {0xFF, 0, 0xFD, 0x02, 0xFF, 0, 0xFF, 0, 0xFF, 0}),
                                                header(1, 3, false, 0, 0, 0, 0,
                                                       {0xF7, 0x00, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0,
                                                        0, 0, 0, 0})},
                                               {}},
                                           CommandCase{
                                               "PortSetUpOfTheSciAndQuickerOpens",
                                               [](USBDeviceRecord &r, Bytes &) { return atikInitPorts(r); },
                                               {header(1, 0, false, 0, 0, 0, 0,
                                                       {0x1F, 0xC0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0,
                                                        0, 0, 0, 0}),
                                                header(2, 1, false, 0, 0, 0, 0,
                                                       {0x0F, 0xE0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0})},
                                               {}},
                                           CommandCase{"TimeoutAndModeCarryTheirValuesInTheParameters",
                                                       [](USBDeviceRecord &r, Bytes &) {
                                                           // The timeout's 1 goes into the parameter byte and
                                                           // 30000 into first. setMode(0) gives the same header
                                                           // as the bare-command row, here with sequence byte
                                                           // 1.
                                                           return atikSetTimeout(r, 1, 30000) &&
                                                                  atikSetMode(r, 0);
                                                       },
                                                       {header(12, 0, false, 1, 30000, 0, 0),
                                                        header(5, 1, false, 0, 0, 0, 0)},
                                                       {}}),
                         CaseName());

TEST(AtikCommandLayer, RegisterWriteSendsAddressTwiceThenData) {
    AtikBench bench(AtikPersonality::Quicker);
    ASSERT_TRUE(bench.openDevice());
    // Only the low byte of the number reaches the header: 0x1FF is sent as 0xFF.
    atikSequenceNumber = 0x1FF;
    const Bytes data{0x00, 0x05};
    EXPECT_TRUE(atikWriteRegister(*bench.record, 81, data));
    // The data bytes 0x00, 0x05 follow 0xA2 in the payload, and the reply length is 0.
    EXPECT_EQ(bench.headers(), (std::vector<Bytes>{header(4, 0xFF, true, 0, 0, 1, 0, {0xA2, 0x00, 0x05})}));
    // The 257th command after 0xFF wraps the sequence byte to 0.
    atikSequenceNumber = 256;
    EXPECT_TRUE(atikSetMode(*bench.record, 0));
    EXPECT_EQ(bench.headers().at(0).at(1), 0x00);
}

TEST(AtikCommandLayer, FirmwareDownloadHoldsTheCPUWritesEveryRecordAndReleases) {
    AtikBench bench(AtikPersonality::IC24);
    ASSERT_TRUE(bench.openDevice());
    QString error;
    const std::optional<AtikMakerData> data = atikLoadMakerData(AtikFamily::IC24, &error);
    ASSERT_TRUE(data) << error.toStdString();
    EXPECT_TRUE(atikLoadFirmware(*bench.record, data->firmware));
    EXPECT_TRUE(bench.camera->firmwareLoaded());
    const auto transfers = bench.camera->takeTransfers();
    // One control transfer per firmware record, plus the hold before them and the release after
    // them.
    ASSERT_EQ(transfers.size(), data->firmware.size() + 2);
    for (const auto &t : transfers) {
        EXPECT_TRUE(t.control);
        // Every transfer, hold and release included, uses vendor request type 0x40 and request
        // 0xA0 at index 0; only value and data differ.
        EXPECT_EQ(t.requestType, 0x40);
        EXPECT_EQ(t.request, 0xA0);
        EXPECT_EQ(t.index, 0);
    }
    // The hold writes 0x01 to 0xE600, and the release writes 0x00 to the same value.
    EXPECT_EQ(transfers.front().value, 0xE600);
    EXPECT_EQ(transfers.front().data, Bytes{0x01});
    EXPECT_EQ(transfers.back().value, 0xE600);
    EXPECT_EQ(transfers.back().data, Bytes{0x00});

    // An image whose first record is the end mark goes straight from hold to release.
    EXPECT_TRUE(atikLoadFirmware(*bench.record, {}));
    const auto bare = bench.camera->takeTransfers();
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_EQ(bare[0].data, Bytes{0x01});
    EXPECT_EQ(bare[1].data, Bytes{0x00});
}

TEST(AtikCommandLayer, FailuresSendNothingMore) {
    TimeScale fast(0.01);
    AtikBench bench(AtikPersonality::Quicker);
    // Not open: "NULL interface", no traffic.
    EXPECT_FALSE(atikSetMode(*bench.record, 0));
    // On the unopened device the download is refused too. The empty log after opening shows that
    // neither call, nor the open itself, reached the camera.
    EXPECT_FALSE(atikLoadFirmware(*bench.record, {}));
    ASSERT_TRUE(bench.openDevice());
    EXPECT_TRUE(bench.camera->takeTransfers().empty());
    // A refused write reads no reply.
    bench.camera->refuseCode = 4;
    Bytes reply(2);
    // refuseCode 4 makes the camera refuse the code 4 write the register read starts with, so no
    // read of any pipe follows.
    EXPECT_FALSE(atikReadRegister(*bench.record, 81, reply));
    EXPECT_TRUE(bench.recorder->takeReads().empty());
    // A refused download stops at the hold.
    bench.camera->refuseFirmware = true;
    // Only the hold transfer is logged; the record and the release are never sent.
    EXPECT_FALSE(atikLoadFirmware(*bench.record, {AtikFirmwareRecord{0, {1, 2}}}));
    EXPECT_EQ(bench.camera->takeTransfers().size(), 1u);
}

// A reply cut short leaves the rest of it in the camera; the pipe is cleared and drained, so the
// next exchange reads its own reply instead of the stale bytes.
TEST(AtikCommandLayer, ACutReplyIsClearedAndDrainedSoTheNextReplyIsItsOwn) {
    TimeScale fast(0.01);
    AtikBench bench(AtikPersonality::Quicker);
    ASSERT_TRUE(bench.openDevice());
    bench.camera->clearKeepsData = true; // the clear alone would leave the stale bytes
    Bytes model(2);
    bench.camera->cutRead = 2; // the acknowledgement of the index write: 2 of its 4 bytes
    // The acknowledgement arrives 2 bytes short, so the call fails and pipe 5 is the pipe cleared.
    EXPECT_FALSE(atikReadIndexed(*bench.record, 3, model));
    EXPECT_EQ(bench.camera->clearedPipes(), std::vector<int>{5});
    // The emulated camera's model word 0xDF2E, low byte first.
    ASSERT_TRUE(atikReadIndexed(*bench.record, 3, model));
    // The retry getting its own bytes shows the drain removed the 2 leftover acknowledgement
    // bytes.
    EXPECT_EQ(model, (Bytes{0x2E, 0xDF}));
    // Pipe 6: a data read cut short is cleared, and what is left of it is read away.
    bench.recorder->takeReads();
    bench.camera->cutRead = 5;
    Bytes data(8);
    // An 8-byte buffer is read with one request of 9 bytes, the same extra byte as in the
    // 524,289-byte row. Only 5 come back, so the read fails and pipe 6 joins the cleared list.
    EXPECT_FALSE(atikReadData(*bench.record, data));
    EXPECT_EQ(bench.camera->clearedPipes(), (std::vector<int>{5, 6}));
    const auto reads = bench.recorder->takeReads();
    ASSERT_GE(reads.size(), 3u); // the cut read, then the drain until nothing comes
    EXPECT_EQ(reads[0], (std::pair<int, size_t>{6, 9}));
    for (size_t i = 1; i < reads.size(); ++i)
        EXPECT_EQ(reads[i].first, 6);
}

TEST(AtikCommandLayer, TemperatureConversionsAndCoolerPower) {
    // -20 degrees converts to raw 496, which converts back to about -20.03; the round trip loses
    // about 0.03 degrees.
    EXPECT_EQ(atikTemperatureToRaw(-20.0f), 496);
    EXPECT_NEAR(atikRawToTemperature(496), -20.03, 0.005);
    EXPECT_EQ(atikCoolerPower(210, 10, 210), 100);
    // Power is linear between the 0 % reading (second argument) and the 100 % reading (third):
    // (110 - 10) / (210 - 10) gives 50 %.
    EXPECT_EQ(atikCoolerPower(110, 10, 210), 50);
    // Equal readings for 0 % and 100 % give 0 %, not a division by zero.
    EXPECT_EQ(atikCoolerPower(77, 40, 40), 0);
}

// The maker's data: each file in its record format, and a clear message naming the file that is
// missing or malformed.
class AtikMakerDataFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The synthetic files are copied into a fresh folder and the setting is pointed there, so
        // each test can delete or overwrite files without touching the shared ones.
        ASSERT_TRUE(folder.isValid());
        for (const QString &name : QDir(QStringLiteral(QB_ATIK_MAKER_DATA)).entryList(QDir::Files))
            QFile::copy(QDir(QStringLiteral(QB_ATIK_MAKER_DATA)).filePath(name), folder.filePath(name));
        standardDefaults().setObjectForKey(folder.path(), QStringLiteral("atikMakerDataFolder"));
    }
    void write(const QString &name, const QByteArray &bytes) {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    QString loadError(AtikFamily family) {
        QString error;
        // Each use expects the load to fail and returns only its message.
        EXPECT_FALSE(atikLoadMakerData(family, &error));
        return error;
    }

    TemporarySettings settings;
    QTemporaryDir folder;
};

TEST_F(AtikMakerDataFiles, EachFamilyLoadsItsBlocksInOrder) {
    QString error;
    const auto lf = atikLoadMakerData(AtikFamily::LF, &error);
    ASSERT_TRUE(lf) << error.toStdString();
    ASSERT_EQ(lf->logic.size(), 2u);
    EXPECT_EQ(lf->logic[0].size(), 172u);
    // LF gets two blocks, a 172-byte one first and one marked 0x03 second; IC24 gets one, and
    // Sci's second block is marked 0x02.
    EXPECT_EQ(lf->logic[1][0], 0x03);
    EXPECT_EQ(atikLoadMakerData(AtikFamily::IC24, &error)->logic.size(), 1u);
    EXPECT_EQ(atikLoadMakerData(AtikFamily::Sci, &error)->logic[1][0], 0x02);
    // The maker's image has 766 records; the stand-ins take that shape.
    EXPECT_EQ(lf->firmware.size(), 766u);
}

TEST_F(AtikMakerDataFiles, MissingOrMalformedFilesAreNamed) {
    // With the LF logic file deleted, the message must name that file as missing.
    QFile::remove(folder.filePath("AtikLFLogic.bin"));
    EXPECT_TRUE(loadError(AtikFamily::LF).endsWith("AtikLFLogic.bin is missing"));
    // 151 bytes is one short of the 152 a small block needs.
    write("AtikIC24Logic.bin", QByteArray(151, 1));
    EXPECT_TRUE(
        loadError(AtikFamily::IC24).contains("AtikIC24Logic.bin is not a configuration block of 152 bytes"));
    write("AtikIC24Logic.bin", QByteArray(152, char(0x81))); // a large block's mark on a small one
    EXPECT_TRUE(
        loadError(AtikFamily::IC24).contains("AtikIC24Logic.bin is not a configuration block of 152 bytes"));
    // Sci reads the shared file as a large block, so these 152 bytes fail against 172.
    write("AtikSharedLogic.bin", QByteArray(152, char(0x81)));
    EXPECT_TRUE(
        loadError(AtikFamily::Sci).contains("AtikSharedLogic.bin is not a configuration block of 172 bytes"));

    // A record is a length byte, the address low byte then high byte, and the data; a zero length
    // ends the file, as the image builder below writes it.
    const QByteArray broken[] = {
        QByteArray::fromHex("0300001122"),       // record cut short
        QByteArray::fromHex("020000aabb"),       // no end mark
        QByteArray::fromHex("020000aabb0000"),   // bytes after the end mark
        QByteArray::fromHex("04feffaabbccdd00"), // past the end of code memory
    };
    for (const QByteArray &bytes : broken) {
        write("AtikFirmware.bin", bytes);
        EXPECT_TRUE(loadError(AtikFamily::Sci).endsWith("AtikFirmware.bin is malformed"))
            << bytes.toHex().data();
    }
    // A valid two-record file: 2 bytes at 0x0000, then 01 fe 0f cc puts 1 byte, 0xCC, at 0x0FFE,
    // then the 0 end mark.
    const auto records = atikParseFirmware(QByteArray::fromHex("020000aabb01fe0fcc00"));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[1].address, 0x0FFE);
    EXPECT_EQ((*records)[1].data, Bytes{0xCC});
}

// A firmware file of good records but not the shape of the maker's image (766 records of 1 to 14
// bytes, 6,773 bytes for addresses 0x0000 to 0x1A97) is refused, naming the file.
TEST_F(AtikMakerDataFiles, FirmwareOfAnotherShapeIsRefused) {
    // The shape itself, built here: records of 8 and 9 bytes, back to back from 0x0000.
    const auto image = [](int records, int dataBytes, int firstAddress = 0, int longRecord = 0) {
        QByteArray bytes;
        int address = firstAddress;
        for (int i = 0; i < records; ++i) {
            // Spreads dataBytes as evenly as it can: 6773 over 766 is 8 with 645 left, so the
            // first 645 records take 9 bytes and the last 121 take 8.
            int length = dataBytes / records + (i < dataBytes % records ? 1 : 0);
            // longRecord replaces the first record's length: image(766, 6767, 0, 15) makes that
            // record 15 bytes instead of 9, bringing the total back to 6,773.
            if (i == 0 && longRecord > 0)
                length = longRecord;
            // Length, address low byte, address high byte; every data byte of a record is that
            // record's index.
            bytes.append(char(length)).append(char(address & 0xff)).append(char(address >> 8));
            bytes.append(QByteArray(length, char(i)));
            address += length;
        }
        // The zero length byte is the end mark.
        return bytes.append(char(0));
    };
    // The shape itself must load, so each refusal below comes from the one change its row makes.
    write("AtikFirmware.bin", image(766, 6773));
    QString error;
    ASSERT_TRUE(atikLoadMakerData(AtikFamily::IC24, &error)) << error.toStdString();

    const QByteArray others[] = {
        image(765, 6773 - 9),    // a record short
        image(767, 6773 + 8),    // a record more
        image(766, 6772),        // a byte short
        image(766, 6773, 36),    // past 0x1A97
        image(766, 6767, 0, 15), // a record of 15 bytes, 6,773 in all
        QByteArray::fromHex("020000aabb01fe0fcc00"),
    };
    for (const QByteArray &bytes : others) {
        write("AtikFirmware.bin", bytes);
        const QString message = loadError(AtikFamily::LF);
        EXPECT_TRUE(message.contains("AtikFirmware.bin is not the camera maker's firmware image"))
            << message.toStdString();
        // The message must also state the expected record count.
        EXPECT_TRUE(message.contains("766 records")) << message.toStdString();
    }
}

} // namespace
