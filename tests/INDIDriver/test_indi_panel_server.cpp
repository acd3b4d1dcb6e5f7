// The program's own INDI device and what a client's requests do to the panels, without widgets or
// sockets: requests are handed to the server as a connection hands them over on the main thread,
// and a recording panel stands in for the camera, filter wheel and focuser panels. The GUI's
// tests drive the same requests through indi_setprop against the real panels.

#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIPanelServer.h"
#include "INDIDriver/INDIProperty.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>

namespace {
class RecordingPanels : public INDIPanelServer {
public:
    ~RecordingPanels() override { shutdown(); }

    using INDIPanelServer::newNumberVector;
    using INDIPanelServer::newSwitchVector;
    using INDIPanelServer::newTextVector;

    bool panels = true;         // every panel is there
    QStringList lockedControls; // properties whose controls the panels have locked
    QStringList entries = {QStringLiteral("No Camera"), QStringLiteral("CCD Simulator")};
    Start start;                // what a capture start gives
    mutable QStringList calls;  // the hooks called, with their arguments
    mutable QStringList status; // the status line's texts

    INDIState state(const char *property) const {
        return application()->property(QString::fromLatin1(property))->state();
    }
    double number(const char *property) const {
        return std::static_pointer_cast<INDINumberItem>(
                   application()->property(QString::fromLatin1(property))->items().front())
            ->value();
    }

protected:
    bool hasPanel(Panel) const override { return panels; }
    bool controlLocked(const QString &property) const override { return lockedControls.contains(property); }
    bool chooseEntry(const QString &property, const QString &entry) override {
        if (!entries.contains(entry))
            return false;
        calls << QStringLiteral("choose %1 %2").arg(property, entry);
        return true;
    }
    void setField(const QString &property, const QString &text) override {
        calls << QStringLiteral("field %1 %2").arg(property, text);
    }
    double fromCelsius(double celsius) const override { return celsius * 9 / 5 + 32; }
    Start startCapture() override {
        calls << QStringLiteral("capture");
        return start;
    }
    void abortCapture() override { calls << QStringLiteral("abort"); }
    void move(bool inward) override { calls << (inward ? QStringLiteral("in") : QStringLiteral("out")); }
    void showStatus(const QString &text) const override { status << text; }
    void fitsHeaderChanged() override { calls << QStringLiteral("fits"); }

public:
    // FILTER offers `names`, the one at `inUse` on (-1: none), as the wheel panel publishes it.
    void offerFilters(const QStringList &names, int inUse) {
        std::vector<std::shared_ptr<INDIItem>> items;
        for (int i = 0; i < names.size(); ++i) {
            auto item = std::make_shared<INDISwitchItem>(filterProperty, names[i], std::nullopt);
            item->setValue(i == inUse);
            items.push_back(item);
        }
        filterProperty->setItems(items);
    }
};

const QString DEVICE = QString::fromLatin1(INDIPanelServer::NAME);

QMap<QString, double> numbers(const char *item, double value) {
    return {{QString::fromLatin1(item), value}};
}
QMap<QString, bool> on(const char *item) {
    return {{QString::fromLatin1(item), true}};
}
} // namespace

TEST(PanelServer, ValuesReachThePanelFieldsAsTheirTexts) {
    struct Case {
        const char *property;
        double value;
        const char *field; // what the panel's field is set to; null when refused
    };
    const Case cases[] = {
        {"DURATION", 2.5, "field DURATION 2.5"},
        {"TIMELAPSE", 0, "field TIMELAPSE 0"},
        {"COUNT", 10000, "field COUNT 10000"},
        {"STEP", 250, "field STEP 250"},
        {"COOLER", 100, "field COOLER Off"},              // the maximum stands for the cooler off
        {"COOLER", -10, "field COOLER 14"},               // degrees Celsius shown in the panel's unit
        {"COOLER", -12.3456789, "field COOLER 9.777778"}, // rounded to a millionth
        {"DURATION", 10000.5, nullptr},                   // beyond the item's maximum
        {"CCD_INFO", 1, nullptr},                         // read-only
    };
    for (const Case &c : cases) {
        RecordingPanels server;
        const char *item = QByteArray(c.property) == "CCD_INFO" ? "CCD_MAX_X" : c.property;
        server.newNumberVector(DEVICE, QString::fromLatin1(c.property), numbers(item, c.value), std::nullopt);
        if (c.field) {
            EXPECT_EQ(server.calls, QStringList{QString::fromLatin1(c.field)})
                << c.property << " " << c.value;
            EXPECT_EQ(server.state(c.property), INDIState::OK) << c.property;
            EXPECT_TRUE(server.status.isEmpty()) << c.property;
        } else {
            EXPECT_TRUE(server.calls.isEmpty()) << c.property << " " << c.value;
            EXPECT_EQ(server.state(c.property), INDIState::ALERT) << c.property;
            EXPECT_EQ(server.status.size(), 1) << c.property; // the reason, on the status line
        }
    }
}

TEST(PanelServer, LockedControlsAndAbsentPanelsAndOtherDevices) {
    {
        // A control the panel has locked refuses the request and keeps its value.
        RecordingPanels server;
        server.lockedControls = {QStringLiteral("DURATION"), QStringLiteral("CAMERA")};
        server.newNumberVector(DEVICE, QStringLiteral("DURATION"), numbers("DURATION", 5), std::nullopt);
        server.newSwitchVector(DEVICE, QStringLiteral("CAMERA"), on("CCD Simulator"), std::nullopt);
        server.newNumberVector(DEVICE, QStringLiteral("STEP"), numbers("STEP", 5), std::nullopt);
        EXPECT_EQ(server.calls, QStringList{QStringLiteral("field STEP 5")}); // focuser controls never lock
        EXPECT_EQ(server.number("DURATION"), 0);
        EXPECT_EQ(server.state("DURATION"), INDIState::ALERT);
        EXPECT_EQ(server.state("CAMERA"), INDIState::ALERT);
        EXPECT_EQ(server.status,
                  (QStringList{QStringLiteral("DURATION cannot change now: the panel has it locked"),
                               QStringLiteral("CAMERA cannot change now: the panel has it locked")}));
    }
    {
        // Without panels a value is checked and kept in the device, and nothing else happens.
        RecordingPanels server;
        server.panels = false;
        server.lockedControls = {QStringLiteral("DURATION")};
        server.newNumberVector(DEVICE, QStringLiteral("DURATION"), numbers("DURATION", 5), std::nullopt);
        server.newSwitchVector(DEVICE, QStringLiteral("CAPTURE"), on("CAPTURE"), std::nullopt);
        server.newTextVector(DEVICE, QStringLiteral("NAME"),
                             {{QStringLiteral("NAME"), QStringLiteral("M42")}}, std::nullopt);
        EXPECT_TRUE(server.calls.isEmpty()) << server.calls.join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(server.number("DURATION"), 5);
        EXPECT_EQ(server.state("NAME"), INDIState::OK);
    }
    {
        // Another device's requests are ignored, their messages too; ours show the message as it is.
        RecordingPanels server;
        server.newNumberVector(QStringLiteral("Other"), QStringLiteral("DURATION"), numbers("DURATION", 5),
                               QStringLiteral("elsewhere"));
        server.newTextVector(DEVICE, QStringLiteral("NAME"),
                             {{QStringLiteral("NAME"), QStringLiteral("M42")}}, QStringLiteral("%s %n"));
        EXPECT_EQ(server.calls, QStringList{QStringLiteral("field NAME M42")});
        EXPECT_EQ(server.status, QStringList{QStringLiteral("%s %n")});
        EXPECT_EQ(server.number("DURATION"), 0);
    }
}

TEST(PanelServer, SwitchesChooseEntriesStartAndAbortCapturesAndMove) {
    struct Case {
        const char *property;
        const char *switchOn;
        bool started; // what the capture start gives
        const char *failure;
        QStringList calls;
        INDIState state; // the property's state after the request
        const char *status;
    };
    const Case cases[] = {
        {"CAMERA",
         "CCD Simulator",
         false,
         "",
         {QStringLiteral("choose CAMERA CCD Simulator")},
         INDIState::IDLE,
         nullptr},
        {"FILTER", "Nope", false, "", {}, INDIState::ALERT, "FILTER has no switch named Nope"},
        {"FOCUSER",
         "<b>\x01",
         false,
         "",
         {},
         INDIState::ALERT,
         "FOCUSER has no switch named <b>"}, // XML text only
        {"CAPTURE", "CAPTURE", true, "", {QStringLiteral("capture")}, INDIState::BUSY, nullptr},
        {"CAPTURE",
         "CAPTURE",
         false,
         "No folder is chosen",
         {QStringLiteral("capture")},
         INDIState::ALERT,
         nullptr},
        {"CAPTURE", "CAPTURE", false, "", {QStringLiteral("capture")}, INDIState::ALERT, nullptr},
        {"CAPTURE", "ABORT", false, "", {QStringLiteral("abort")}, INDIState::IDLE, nullptr},
        {"MOVE", "INWARD", false, "", {QStringLiteral("in")}, INDIState::IDLE, nullptr},
        {"MOVE", "OUTWARD", false, "", {QStringLiteral("out")}, INDIState::IDLE, nullptr},
    };
    for (const Case &c : cases) {
        RecordingPanels server;
        server.start = {c.started, QString::fromLatin1(c.failure)};
        server.newSwitchVector(DEVICE, QString::fromLatin1(c.property), on(c.switchOn), std::nullopt);
        EXPECT_EQ(server.calls, c.calls) << c.property << " " << c.switchOn;
        EXPECT_EQ(server.state(c.property), c.state) << c.property << " " << c.switchOn;
        EXPECT_EQ(server.status, c.status ? QStringList{QString::fromLatin1(c.status)} : QStringList{})
            << c.property << " " << c.switchOn;
    }
}

TEST(PanelServer, FitsCardsOnlyForTheValuesAClientSet) {
    RecordingPanels server;
    EXPECT_TRUE(server.fitsHeader().isEmpty());
    server.newNumberVector(DEVICE, QStringLiteral("FITS_HEADER"),
                           {{QStringLiteral("SITELAT"), 51.5}, {QStringLiteral("APERTURE"), 0}},
                           std::nullopt);
    EXPECT_EQ(server.calls, QStringList{QStringLiteral("fits")});
    EXPECT_EQ(server.fitsHeader(),
              (QStringList{QStringLiteral("APERTURE=                    0 / Telescope aperture [mm]"),
                           QStringLiteral("SITELAT =                 51.5 / Site latitude [degrees +N]")}));
    // A refused request marks nothing as set.
    server.newNumberVector(DEVICE, QStringLiteral("FITS_HEADER"),
                           {{QStringLiteral("RA"), 1}, {QStringLiteral("DEC"), 91}}, std::nullopt);
    EXPECT_EQ(server.fitsHeader().size(), 2);
    // A small value keeps its exponent, in the upper case FITS requires.
    server.newNumberVector(DEVICE, QStringLiteral("FITS_HEADER"), {{QStringLiteral("RA"), 0.00001}},
                           std::nullopt);
    EXPECT_TRUE(
        server.fitsHeader().contains(QStringLiteral("RA      =                1E-05 / JNow RA [hours]")))
        << server.fitsHeader().join(u'|').toStdString();
}

// A NAME is judged by the filter in use, whose name goes into every frame's file name: one long
// filter name on another slot refused every NAME ("... which leaves 0 for the name").
TEST(PanelServer, ANameIsJudgedByTheFilterInUse) {
    const QString longFilter(240, u'f');
    const struct {
        const char *what;
        int inUse;
        qsizetype nameBytes;
        bool taken;
    } cases[] = {
        {"a short filter in use, a long one on another slot", 0, 200, true},
        {"the long filter in use", 1, 10, false},
        {"no filter in use", -1, 200, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RecordingPanels server;
        server.offerFilters({QStringLiteral("Red"), longFilter}, c.inUse);
        server.newTextVector(DEVICE, QStringLiteral("NAME"),
                             {{QStringLiteral("NAME"), QString(c.nameBytes, u'n')}}, std::nullopt);
        EXPECT_EQ(server.calls.size(), c.taken ? 1 : 0) << server.status.join(" | ").toStdString();
        EXPECT_EQ(server.state("NAME") == INDIState::ALERT, !c.taken);
        if (!c.taken) {
            ASSERT_EQ(server.status.size(), 1);
            EXPECT_TRUE(server.status[0].startsWith("NAME of 10 bytes is too long"))
                << server.status[0].toStdString();
        }
    }
}
