// The EFW kit against emulated wheels at its HID seam: the reports it sends, byte for byte, the codes
// of its functions, the list and the table of open wheels, and how HID failures come back. The seam's
// hidapi side is checked on its own: its mapping of a failed platform call, and a listing with no
// wheel on the machine.

#include "EFWWheelEmulator.h"
#include "EfwHid.h"
#include "QBTestSupport.h"
#include "ZWOCameraKit.h"
#include "ZWOEFWKit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using Report = EmulatedEFWWheel::Report;

Report command(std::initializer_list<uint8_t> head) {
    Report r(16, 0);
    std::copy(head.begin(), head.end(), r.begin());
    return r;
}
const Report kStatus = command({3, 0x7E, 0x5A, 2, 1});
const Report kLeaveError = command({3, 0x7E, 0x5A, 1, 0x0F});
Report move(uint8_t form, uint8_t slotFrom1) {
    return command({3, 0x7E, 0x5A, 1, form, slotFrom1});
}

class EFWKit : public ::testing::Test {
protected:
    void SetUp() override { ASISetTimeScale(0.01); }
    void TearDown() override {
        for (const auto &wheel : wheels)
            EXPECT_EQ(wheel->malformedReports(), 0) << wheel->path;
        ASISetTimeScale(1.0);
    }

    std::shared_ptr<EmulatedEFWWheel> plug(int slotCount = 5, int slot = 1, std::string path = {}) {
        auto wheel = std::make_shared<EmulatedEFWWheel>(slotCount, slot, std::move(path));
        wheel->setStepMs(100);
        bus.plug(wheel);
        wheels.push_back(wheel);
        return wheel;
    }
    // Lists, opens the wheel at `index` and reads its slot count, as the bridge does; its ID.
    int open(int index) {
        EXPECT_EQ(EFWOpen(index), EFW_SUCCESS);
        int id = -100;
        EXPECT_EQ(EFWGetID(index, &id), EFW_SUCCESS);
        EFWInfo info{};
        EXPECT_EQ(EFWGetProperty(id, &info), EFW_SUCCESS);
        return id;
    }
    // One wheel, opened, with its reports so far forgotten.
    std::pair<std::shared_ptr<EmulatedEFWWheel>, int> openOne(int slotCount = 5, int slot = 1) {
        auto wheel = plug(slotCount, slot);
        EXPECT_EQ(EFWGetNum(), 1);
        const int id = open(0);
        wheel->takeReports();
        bus.takeCalls();
        return {wheel, id};
    }
    // Reads positions until one is given (the wheel has stopped); the slot from 0.
    int waitForPosition(int id) {
        int slot = -1;
        EXPECT_TRUE(waitUntil([&] { return EFWGetPosition(id, &slot) == EFW_SUCCESS && slot >= 0; }));
        return slot;
    }

    EmulatedEFWBus bus;
    std::vector<std::shared_ptr<EmulatedEFWWheel>> wheels;
};

TEST_F(EFWKit, ListsOpensAndNamesWheelsByIndexAndID) {
    auto first = plug(5), second = plug(7);
    ASSERT_EQ(EFWGetNum(), 2);
    int id = 0;
    EXPECT_EQ(EFWGetID(2, &id), EFW_ERR_INVALID_INDEX);
    EXPECT_EQ(EFWOpen(-1), EFW_ERR_INVALID_INDEX);
    // Listed but not open: provisional IDs, named without asking the wheel.
    ASSERT_EQ(EFWGetID(1, &id), EFW_SUCCESS);
    EXPECT_EQ(id, -2);
    EFWInfo info{};
    EXPECT_EQ(EFWGetProperty(-2, &info), EFW_SUCCESS);
    EXPECT_STREQ(info.Name, "EFW");
    EXPECT_EQ(info.ID, -2);
    EXPECT_EQ(info.slotNum, 0);
    EXPECT_EQ(EFWGetProperty(-3, &info), EFW_ERR_INVALID_ID);
    EXPECT_TRUE(second->reports().empty());

    EXPECT_EQ(open(1), 0);
    EXPECT_EQ(EFWGetProperty(0, &info), EFW_SUCCESS);
    EXPECT_EQ(info.slotNum, 7);
    EXPECT_EQ(second->takeReports(), std::vector<Report>(2, kStatus));
    // The provisional ID of a wheel that is open now is refused.
    EXPECT_EQ(EFWGetProperty(-2, &info), EFW_ERR_INVALID_ID);
    // Opening it again keeps its ID and opens nothing.
    bus.takeCalls();
    EXPECT_EQ(EFWOpen(1), EFW_SUCCESS);
    EXPECT_TRUE(bus.calls().empty());
    EXPECT_EQ(open(0), 1);

    // A freed place is taken by the next wheel opened.
    EXPECT_EQ(EFWClose(0), EFW_SUCCESS);
    EXPECT_EQ(EFWGetProperty(0, &info), EFW_ERR_INVALID_ID);
    auto third = plug(5);
    ASSERT_EQ(EFWGetNum(), 3);
    EXPECT_EQ(open(2), 0);
    EXPECT_TRUE(first->isOpen() && third->isOpen() && !second->isOpen());
}

struct MoveCase {
    const char *name;
    bool direction;
    int slot; // from 0
    Report sent;
};
void PrintTo(const MoveCase &c, std::ostream *out) {
    *out << c.name;
}

class EFWKitMoves : public EFWKit, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(EFWKitMoves, SendTheMoveFormOfTheDirectionFlagAfterAStatusPoll) {
    auto [wheel, id] = openOne(5);
    ASSERT_EQ(EFWSetDirection(id, GetParam().direction), EFW_SUCCESS);
    int flag = -1;
    ASSERT_EQ(EFWGetDirection(id, &flag), EFW_SUCCESS);
    EXPECT_EQ(flag, GetParam().direction ? 1 : 0);
    ASSERT_EQ(EFWSetPosition(id, GetParam().slot), EFW_SUCCESS);
    EXPECT_EQ(wheel->takeReports(), (std::vector<Report>{kStatus, GetParam().sent}));
    EXPECT_EQ(waitForPosition(id), GetParam().slot);
    EXPECT_EQ(wheel->position(), GetParam().slot + 1);
}

INSTANTIATE_TEST_SUITE_P(Table, EFWKitMoves,
                         ::testing::Values(MoveCase{"Slot2DirectionOn", true, 2, move(3, 3)},
                                           MoveCase{"Slot2DirectionOff", false, 2, move(2, 3)},
                                           MoveCase{"LastSlotDirectionOff", false, 4, move(2, 5)}),
                         CaseName());

struct RefusedCase {
    const char *name;
    int slot;
    std::function<void(EmulatedEFWWheel &)> setUp;
    int code;
    std::vector<Report> sent;
};
void PrintTo(const RefusedCase &c, std::ostream *out) {
    *out << c.name;
}

class EFWKitRefusedMoves : public EFWKit, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(EFWKitRefusedMoves, AnswerTheirCodeAndSendNoMove) {
    auto [wheel, id] = openOne(5, 1);
    GetParam().setUp(*wheel);
    EXPECT_EQ(EFWSetPosition(id, GetParam().slot), GetParam().code);
    EXPECT_EQ(wheel->takeReports(), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EFWKitRefusedMoves,
    ::testing::Values(RefusedCase{"SlotMinus1", -1, [](EmulatedEFWWheel &) {}, EFW_ERR_INVALID_VALUE, {}},
                      RefusedCase{"SlotOfTheCount", 5, [](EmulatedEFWWheel &) {}, EFW_ERR_INVALID_VALUE, {}},
                      RefusedCase{"InTheErrorState",
                                  2,
                                  [](EmulatedEFWWheel &w) { w.enterErrorState(); },
                                  EFW_ERR_ERROR_STATE,
                                  {kStatus, kLeaveError}}),
    CaseName());

TEST_F(EFWKit, AMoveWhileTheWheelTurnsIsRefused) {
    auto [wheel, id] = openOne(5, 1);
    wheel->setStepMs(1e6);
    ASSERT_EQ(EFWSetPosition(id, 3), EFW_SUCCESS);
    wheel->takeReports();
    EXPECT_EQ(EFWSetPosition(id, 1), EFW_ERR_MOVING);
    EXPECT_EQ(wheel->takeReports(), std::vector<Report>{kStatus});
    int slot = 0;
    EXPECT_EQ(EFWGetPosition(id, &slot), EFW_SUCCESS);
    EXPECT_EQ(slot, -1);
}

TEST_F(EFWKit, EveryPollInTheErrorStateSendsTheLeaveActionAndPositionReadsGive6) {
    auto [wheel, id] = openOne(5, 2);
    wheel->enterErrorState(true);
    int slot = 7;
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_EQ(EFWGetPosition(id, &slot), EFW_ERR_ERROR_STATE);
    EXPECT_EQ(wheel->takeReports(),
              (std::vector<Report>{kStatus, kLeaveError, kStatus, kLeaveError, kStatus, kLeaveError}));
    // A wheel that leaves its error state on the action reads its position at the next poll.
    wheel->enterErrorState(false);
    EXPECT_EQ(EFWGetPosition(id, &slot), EFW_ERR_ERROR_STATE);
    EXPECT_EQ(EFWGetPosition(id, &slot), EFW_SUCCESS);
    EXPECT_EQ(slot, 1);
}

TEST_F(EFWKit, DisagreeingPositionBytesReissueTheMoveToByte6) {
    auto [wheel, id] = openOne(5, 3);
    wheel->setPositionBytes(std::array<uint8_t, 3>{4, 2, 3});
    int slot = 0;
    // Each idle read re-issues the move; the move itself clears the count, so this never ends in 6.
    for (int read = 0; read < 5; ++read) {
        // Structured bindings are captured by name (clang 14 cannot capture them implicitly).
        ASSERT_TRUE(waitUntil([&slot, id = id, wheel = wheel] {
            const int code = EFWGetPosition(id, &slot);
            EXPECT_EQ(code, EFW_SUCCESS);
            return wheel->reports().size() > 1 && wheel->reports().back() != kStatus;
        })) << read;
        EXPECT_EQ(slot, -1);
        EXPECT_EQ(wheel->takeReports().back(), move(2, 4)) << read;
    }
    // The bytes agree again: the position is byte 8.
    wheel->setPositionBytes(std::nullopt);
    EXPECT_EQ(waitForPosition(id), 3);
}

TEST_F(EFWKit, DisagreeingBytesGive6OnlyAfterThreeReissuesThatStoppedEarly) {
    auto [wheel, id] = openOne(5, 3);
    // Byte 6 names no slot, so each re-issued move is refused before it sends anything.
    wheel->setPositionBytes(std::array<uint8_t, 3>{0, 2, 3});
    int slot = 0;
    for (int read = 0; read < 3; ++read) {
        EXPECT_EQ(EFWGetPosition(id, &slot), EFW_SUCCESS) << read;
        EXPECT_EQ(slot, -1);
    }
    EXPECT_EQ(EFWGetPosition(id, &slot), EFW_ERR_ERROR_STATE);
    // The count starts again.
    EXPECT_EQ(EFWGetPosition(id, &slot), EFW_SUCCESS);
    EXPECT_EQ(wheel->takeReports(), std::vector<Report>(5, kStatus));
}

struct FailureCase {
    const char *name;
    std::function<void(EFWKit &, EmulatedEFWWheel &)> fault;
    int code;
};
void PrintTo(const FailureCase &c, std::ostream *out) {
    *out << c.name;
}

class EFWKitFailures : public EFWKit, public ::testing::WithParamInterface<FailureCase> {
public:
    void unplug(EmulatedEFWWheel &wheel) {
        for (const auto &w : wheels)
            if (w.get() == &wheel)
                bus.unplug(w);
    }
};

TEST_P(EFWKitFailures, ComeBackFromEveryExchange) {
    auto [wheel, id] = openOne(5, 1);
    GetParam().fault(*this, *wheel);
    int slot = 9;
    EFWInfo info{};
    const unsigned char bytes[16] = {3, 0x7E, 0x5A, 2, 1};
    EXPECT_EQ(EFWGetPosition(id, &slot), GetParam().code);
    EXPECT_EQ(slot, 9);
    EXPECT_EQ(EFWSetPosition(id, 2), GetParam().code);
    EXPECT_EQ(EFWGetProperty(id, &info), GetParam().code);
    EXPECT_EQ(info.slotNum, 0);
    EXPECT_EQ(EFWSendCommand(id, bytes, 16, 0, nullptr), GetParam().code);
    // The wheel stays open under its ID until it is closed or no longer listed.
    EXPECT_EQ(EFWGetDirection(id, &slot), EFW_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EFWKitFailures,
    ::testing::Values(FailureCase{"Unplugged",
                                  [](EFWKit &t, EmulatedEFWWheel &w) {
                                      static_cast<EFWKitFailures &>(t).unplug(w);
                                  },
                                  EFW_ERR_REMOVED},
                      FailureCase{"OtherHIDFailure", [](EFWKit &, EmulatedEFWWheel &w) { w.setFailure(-2); },
                                  EFW_ERR_GENERAL}),
    CaseName());

TEST_F(EFWKit, AShortStatusReportReadsAsBusyAndLeavesTheSlotCountUnread) {
    auto wheel = plug(5, 2);
    wheel->setShortStatus(4);
    ASSERT_EQ(EFWGetNum(), 1);
    ASSERT_EQ(EFWOpen(0), EFW_SUCCESS);
    EFWInfo info{};
    EXPECT_EQ(EFWGetProperty(0, &info), EFW_ERR_MOVING);
    EXPECT_EQ(info.slotNum, 0);
    int slot = 0;
    EXPECT_EQ(EFWGetPosition(0, &slot), EFW_SUCCESS);
    EXPECT_EQ(slot, -1);
    // With no slot count read, every move is out of range.
    EXPECT_EQ(EFWSetPosition(0, 0), EFW_ERR_INVALID_VALUE);
}

TEST_F(EFWKit, ListingDropsAnUnpluggedOpenWheelAndHidapiFollowsTheTable) {
    auto [wheel, id] = openOne(5, 1);
    bus.unplug(wheel);
    EXPECT_EQ(EFWGetNum(), 0);
    EXPECT_EQ(bus.takeCalls(), (std::vector<std::string>{"hid_enumerate", "hid_close", "hid_exit"}));
    int slot = 0;
    EXPECT_EQ(EFWGetPosition(id, &slot), EFW_ERR_INVALID_ID);
    EXPECT_FALSE(wheel->isOpen());

    // Each device object starts hidapi; the last one closed shuts it down.
    auto a = plug(5), b = plug(5);
    ASSERT_EQ(EFWGetNum(), 2);
    open(0);
    open(1);
    EXPECT_EQ(EFWClose(0), EFW_SUCCESS);
    EXPECT_EQ(EFWClose(0), EFW_SUCCESS); // nothing open there any more
    EXPECT_EQ(EFWClose(128), EFW_ERR_INVALID_ID);
    EXPECT_EQ(EFWClose(-1), EFW_ERR_INVALID_ID);
    EXPECT_EQ(EFWClose(1), EFW_SUCCESS);
    EXPECT_EQ(bus.takeCalls(),
              (std::vector<std::string>{"hid_enumerate", "hid_init", "hid_open_path " + a->path, "hid_init",
                                        "hid_open_path " + b->path, "hid_close", "hid_close", "hid_exit"}));

    // A path that cannot be opened: 4, and hidapi is shut down again.
    b->setOpenFails(true);
    EXPECT_EQ(EFWOpen(1), EFW_ERR_REMOVED);
    EXPECT_EQ(bus.takeCalls(),
              (std::vector<std::string>{"hid_init", "hid_open_path " + b->path, "hid_exit"}));
}

TEST_F(EFWKit, TheListKeeps128PathsAndSkipsPathsLongerThan255Characters) {
    plug(5, 1, std::string(256, 'x'));
    auto kept = plug(5, 1, std::string(255, 'y'));
    for (int i = 0; i < 130; ++i)
        plug();
    ASSERT_EQ(EFWGetNum(), 128);
    ASSERT_EQ(EFWOpen(0), EFW_SUCCESS);
    EXPECT_TRUE(kept->isOpen());
    for (int i = 1; i < 128; ++i)
        ASSERT_EQ(EFWOpen(i), EFW_SUCCESS) << i;
    int id = -1;
    EXPECT_EQ(EFWGetID(127, &id), EFW_SUCCESS);
    EXPECT_EQ(id, 127);
}

TEST_F(EFWKit, ARawCommandSendsAtMost16BytesAndCanReadTheStatus) {
    auto [wheel, id] = openOne(5, 4);
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = uint8_t(0x40 + i);
    bytes[0] = 3, bytes[1] = 0x7E, bytes[2] = 0x5A;
    unsigned char status[17];
    std::memset(status, 0xEE, sizeof status);
    ASSERT_EQ(EFWSendCommand(id, bytes, 20, 1, status), EFW_SUCCESS);
    const auto sent = wheel->takeReports();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], Report(bytes, bytes + 16));
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[4], 1);
    EXPECT_EQ(status[8], 4);
    EXPECT_EQ(status[9], 5);
    EXPECT_STREQ(EFWGetSDKVersion(), "1, 0, 0, 4");
}

TEST_F(EFWKit, FunctionsRefuseIDsWithNoOpenWheel) {
    ASSERT_EQ(EFWGetNum(), 0);
    int value = 0;
    EFWInfo info{};
    for (const int id : {-1, 0, 5, 127, 128, -2147483647 - 1}) {
        EXPECT_EQ(EFWGetPosition(id, &value), EFW_ERR_INVALID_ID) << id;
        EXPECT_EQ(EFWSetPosition(id, 0), EFW_ERR_INVALID_ID) << id;
        EXPECT_EQ(EFWSetDirection(id, 1), EFW_ERR_INVALID_ID) << id;
        EXPECT_EQ(EFWGetDirection(id, &value), EFW_ERR_INVALID_ID) << id;
        EXPECT_EQ(EFWSendCommand(id, nullptr, 0, 0, nullptr), EFW_ERR_INVALID_ID) << id;
        EXPECT_EQ(EFWGetProperty(id, &info), EFW_ERR_INVALID_ID) << id;
    }
}

// --- The seam's hidapi side

struct MappingCase {
    const char *name;
    const char *tag;
    int error;
    const char *path;
    int result;
    const char *printed;
};
void PrintTo(const MappingCase &c, std::ostream *out) {
    *out << c.name;
}

class EFWHidapiFailures : public ::testing::TestWithParam<MappingCase> {};

TEST_P(EFWHidapiFailures, TellAnUnpluggedWheelFromOtherFailures) {
    ::testing::internal::CaptureStdout();
    const int result = zwo::efwHidFailure(GetParam().tag, GetParam().error, GetParam().path);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().printed);
    EXPECT_EQ(result, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EFWHidapiFailures,
    ::testing::Values(
        MappingCase{"NoDeviceIsUnplugged", "SREPORT", ENODEV, "/dev/null", -1, ""},
        MappingCase{"NodeGoneIsUnplugged", "GREPORT", EPIPE, "/dev/hidraw-no-such-node", -1, ""},
        MappingCase{"SendFailure", "SREPORT", EIO, "/dev/null", -2, "SREPORT Err: 5\n"},
        MappingCase{"GetFailureInHex", "GREPORT", EPROTO, "/dev/null", -2, "GREPORT Err: 47\n"}),
    CaseName());

TEST(EFWHidapi, ListsNoWheelWhereThereIsNone) {
    // No USB bus here: hidapi itself finds no EFW wheel, and nothing is opened.
    EXPECT_EQ(EFWGetNum(), 0);
    EXPECT_EQ(EFWOpen(0), EFW_ERR_INVALID_INDEX);
    int id = 0;
    EXPECT_EQ(EFWGetID(0, &id), EFW_ERR_INVALID_INDEX);
}

} // namespace
