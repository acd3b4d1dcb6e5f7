// The INDI client against the real peer: indiserver with the CCD, filter wheel and focuser
// simulators, started on a free port inside a private network namespace of this test process
// (indiserver listens on every interface, so it never shows outside the namespace). indi_getprop
// cross-checks what the client's model holds. Skips when not root, without network namespaces or
// without indiserver.

#include "INDITestSupport.h"
#include "QBTestSupport.h"

#include "Common/QKUserDefaults.h"
#include "INDIDriver/INDIBLOBFile.h"
#include "INDIDriver/INDIClient.h"
#include "INDIDriver/INDIController.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"
#include "image/FITSImage.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>

#include <csignal>
#include <gtest/gtest.h>

namespace {
const QString ccd = QStringLiteral("CCD Simulator");
const QString wheel = QStringLiteral("Filter Simulator");
const QString focuser = QStringLiteral("Focuser Simulator");

class Peer : public ::testing::Test {
protected:
    void SetUp() override {
        const QString why = server_.unavailable();
        if (!why.isEmpty())
            GTEST_SKIP() << qPrintable(why);
        standardDefaults().initialize(); // "localhost" now means this computer
        ASSERT_TRUE(server_.start());
        controller_ =
            std::make_unique<INDIController>(true, [](QKServiceBrowser::Events) { return nullptr; });
        controller_->addDelegate(&listener_);
        record_ = controller_->addTypedServer(QStringLiteral("localhost"), QString::number(server_.port()));
        ASSERT_TRUE(record_);
        ASSERT_TRUE(waitForDevices(1));
    }

    void TearDown() override {
        if (controller_) {
            controller_->removeDelegate(&listener_);
            controller_.reset();
        }
        server_.stop();
    }

    // Waits until the listener has seen each simulator added `times` times and defined its
    // connection switch.
    bool waitForDevices(int times) {
        return waitUntil([&] {
            for (const QString &name : {ccd, wheel, focuser}) {
                if (listener_.count(QStringLiteral("added ") + name) < times ||
                    !item(name, "CONNECTION", "CONNECT"))
                    return false;
            }
            return true;
        });
    }

    std::shared_ptr<INDIClient> client() const { return controller_->client(record_); }

    template <typename T = INDIItem>
    std::shared_ptr<T> item(const QString &device, const char *property, const char *name) const {
        const auto c = client();
        const auto d = c ? c->device(device) : nullptr;
        const auto p = d ? d->property(QLatin1String(property)) : nullptr;
        return std::dynamic_pointer_cast<T>(p ? p->item(QLatin1String(name)) : nullptr);
    }

    bool connectDevice(const QString &device) {
        client()->device(device)->newSwitchVector(QStringLiteral("CONNECTION"),
                                                  {{QStringLiteral("CONNECT"), true}});
        return waitUntil([&] {
            const auto on = item<INDISwitchItem>(device, "CONNECTION", "CONNECT");
            return on && on->value() && on->property()->state() == INDIState::OK;
        });
    }

    // indi_getprop's "Device.Property.Item=value" lines for `pattern`.
    QStringList getprop(const QString &pattern = QStringLiteral("*.*.*")) const {
        QProcess process;
        process.start(QStringLiteral("indi_getprop"),
                      {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                       QString::number(server_.port()), QStringLiteral("-t"), QStringLiteral("2"), pattern});
        process.waitForFinished(20000);
        return QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    }

    QString blobPath(const QString &device) const {
        const auto blob = item<INDIBLOBItem>(device, "CCD1", "CCD1");
        return blob && blob->value() ? *blob->value() : QString();
    }

    TemporarySettings settings_;
    TimeScale scale_{0.05};
    INDIServerPeer server_{{QStringLiteral("indi_simulator_ccd"), QStringLiteral("indi_simulator_wheel"),
                            QStringLiteral("indi_simulator_focus")}};
    RecordingListener listener_;
    std::unique_ptr<INDIController> controller_;
    INDIController::Record record_;
};
} // namespace

TEST_F(Peer, HoldsTheDevicesAndPropertiesIndiGetpropSees) {
    QSet<QString> theirs;
    for (const QString &line : getprop())
        theirs.insert(line.section(u'=', 0, 0));
    ASSERT_FALSE(theirs.isEmpty());
    QSet<QString> ours;
    for (const auto &device : client()->devices()) {
        for (const auto &group : device->groups()) {
            for (const auto &property : group->properties()) {
                // indi_getprop shows no write-only property.
                if (property->permission() == INDIPermission::WO)
                    continue;
                for (const auto &i : property->items())
                    ours.insert(device->name() + u'.' + i->fullName());
            }
        }
    }
    EXPECT_EQ(QStringList(QSet(ours).subtract(theirs).values()).join(u'\n').toStdString(), "") << "only ours";
    EXPECT_EQ(QStringList(QSet(theirs).subtract(ours).values()).join(u'\n').toStdString(), "")
        << "only theirs";
    EXPECT_EQ(item<INDINumberItem>(ccd, "DRIVER_INFO", "DRIVER_INTERFACE"), nullptr); // a text in INDI
    EXPECT_EQ(item<INDITextItem>(ccd, "DRIVER_INFO", "DRIVER_INTERFACE")->value(), QStringLiteral("22"));
    EXPECT_EQ(client()->device(wheel)->alias(), wheel + QStringLiteral(" [local]"));
}

TEST_F(Peer, SetsANumberAndSeesTheServersUpdate) {
    ASSERT_TRUE(connectDevice(wheel));
    ASSERT_TRUE(waitUntil([&] { return item(wheel, "FILTER_SLOT", "FILTER_SLOT_VALUE") != nullptr; }));
    listener_.clear();
    client()->device(wheel)->newNumberVector(QStringLiteral("FILTER_SLOT"),
                                             {{QStringLiteral("FILTER_SLOT_VALUE"), 3}});
    EXPECT_TRUE(waitUntil([&] {
        const auto slot = item<INDINumberItem>(wheel, "FILTER_SLOT", "FILTER_SLOT_VALUE");
        return listener_.has(QStringLiteral("updated FILTER_SLOT.FILTER_SLOT_VALUE=3")) &&
               slot->property()->state() == INDIState::OK;
    }));
    EXPECT_EQ(getprop(wheel + QStringLiteral(".FILTER_SLOT.FILTER_SLOT_VALUE")),
              QStringList({wheel + QStringLiteral(".FILTER_SLOT.FILTER_SLOT_VALUE=3")}));
}

TEST_F(Peer, ReceivesFramesUncompressedAndCompressed) {
    ASSERT_TRUE(connectDevice(ccd));
    ASSERT_TRUE(waitUntil([&] { return item(ccd, "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE") != nullptr; }));
    const auto device = client()->device(ccd);
    for (const bool compressed : {false, true}) {
        device->newSwitchVector(
            QStringLiteral("CCD_COMPRESSION"),
            {{compressed ? QStringLiteral("INDI_ENABLED") : QStringLiteral("INDI_DISABLED"), true}});
        listener_.clear();
        device->newNumberVector(QStringLiteral("CCD_EXPOSURE"),
                                {{QStringLiteral("CCD_EXPOSURE_VALUE"), 0.1}});
        ASSERT_TRUE(waitUntil([&] { return listener_.has(QStringLiteral("updated CCD1.CCD1="), true); }))
            << "compressed " << compressed;
        const auto blob = item<INDIBLOBItem>(ccd, "CCD1", "CCD1");
        // This server compresses with fpack: the frame stays a FITS file (".fits.fz"), stored as sent.
        const QString format = compressed ? QStringLiteral(".fits.fz") : QStringLiteral(".fits");
        EXPECT_EQ(blob->format(), format);
        const QString path = blobPath(ccd);
        ASSERT_TRUE(path.endsWith(QStringLiteral("_CCD_Simulator") + format)) << qPrintable(path);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        if (!compressed) {
            EXPECT_GE(file.size(), 1280 * 1024 * 2) << "a 1280 x 1024 16-bit frame with its header";
        }
        EXPECT_TRUE(file.read(80).startsWith("SIMPLE  ="));
        if (compressed) {
            // The server sends this frame in a buffer longer than its FITS data; the file is cut
            // after its last HDU, so it is valid FITS and its image (in the first extension) reads
            // whole.
            EXPECT_EQ(file.size() % 2880, 0);
            const auto image = FITSImage::initWithPath(path);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->pixelsWide(), 1280);
            EXPECT_EQ(image->pixelsHigh(), 1024);
            QProcess verify;
            verify.setProcessChannelMode(QProcess::MergedChannels);
            verify.start(QStringLiteral("fitsverify"), {QStringLiteral("-q"), path});
            ASSERT_TRUE(verify.waitForFinished(60000));
            EXPECT_EQ(verify.exitCode(), 0) << verify.readAll().toStdString();
        }
        file.close();
        QFile::remove(path);
    }
}

TEST_F(Peer, SurvivesTheServerKilledMidBLOBAndReconnectsThroughTheMonitor) {
    ASSERT_TRUE(connectDevice(ccd));
    ASSERT_TRUE(waitUntil([&] { return item(ccd, "SIMULATOR_SETTINGS", "SIM_XRES") != nullptr; }));
    const auto device = client()->device(ccd);
    // A big frame, so the transfer takes long enough to be cut.
    QMap<QString, double> settings;
    for (const auto &i : device->property(QStringLiteral("SIMULATOR_SETTINGS"))->items())
        settings.insert(i->name(), std::static_pointer_cast<INDINumberItem>(i)->value());
    settings[QStringLiteral("SIM_XRES")] = 4000;
    settings[QStringLiteral("SIM_YRES")] = 4000;
    device->newNumberVector(QStringLiteral("SIMULATOR_SETTINGS"), settings);
    ASSERT_TRUE(waitUntil(
        [&] { return item<INDINumberItem>(ccd, "SIMULATOR_SETTINGS", "SIM_XRES")->value() == 4000; }));
    const auto blob = item<INDIBLOBItem>(ccd, "CCD1", "CCD1");
    // Held here past the disconnect, as a slow delegate call might: the part file must go with the
    // stream, not only with the client.
    std::shared_ptr<INDIClient> held = client();
    bool cut = false;
    for (int attempt = 0; attempt < 5 && !cut; ++attempt) {
        listener_.clear();
        device->newNumberVector(QStringLiteral("CCD_EXPOSURE"),
                                {{QStringLiteral("CCD_EXPOSURE_VALUE"), 0.1}});
        ASSERT_TRUE(
            waitUntil([&] { return blob->downloading() || listener_.has("updated CCD1.CCD1=", true); }));
        cut = blob->downloading();
        if (cut) // freeze the server at once, mid-frame; it is killed below
            ::kill(pid_t(server_.processId()), SIGSTOP);
    }
    ASSERT_TRUE(cut) << "the frame was always received before the server could be killed";
    server_.stop();
    ASSERT_TRUE(waitUntil([&] { return listener_.has(QStringLiteral("removed ") + ccd); }));
    // What was already in the socket may still have completed the frame; otherwise the parse ended
    // inside it.
    if (!listener_.has("updated CCD1.CCD1=", true)) {
        EXPECT_TRUE(listener_.has(
            QStringLiteral("disconnected Disconnected from localhost: unexpected end of xml data")));
        EXPECT_TRUE(blob->downloading());
    }
    // The parser thread tells the delegates before it lets go of the client.
    EXPECT_TRUE(waitUntil([&] { return controller_->client(record_) == nullptr; }));
    // The cut frame left no part file behind.
    EXPECT_EQ(QDir(INDIBLOBFile::folder())
                  .entryList({QStringLiteral("*_") + INDIBLOBFile::fileName(ccd, QStringLiteral(".fits")) +
                              QStringLiteral(".*")},
                             QDir::Files | QDir::Hidden),
              QStringList());
    // Let go, the ended connection is freed although this test (like a camera) still holds its
    // device, the BLOB item and every item the listener kept.
    const std::weak_ptr<INDIClient> ended = held;
    held.reset();
    EXPECT_TRUE(waitUntil([&] { return ended.expired(); }));

    // The monitor may have reached the killed server once more while its drivers still held its
    // listening socket, and lost it again: only the connections to the restarted server count.
    ASSERT_TRUE(waitUntil([&] { return controller_->client(record_) == nullptr; }));
    listener_.clear();
    ASSERT_TRUE(server_.start());
    EXPECT_TRUE(waitForDevices(1));
    EXPECT_EQ(listener_.count(QStringLiteral("connected ")), 1);
    EXPECT_EQ(controller_->rows().front().status, INDIController::RowStatus::Connected);
}
