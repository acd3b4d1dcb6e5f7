// Feeds arbitrary bytes as what a client sends to the program's own INDI server: through a socket
// into an INDIConnection (its reader and writer threads, the per-client request bound), and from
// there on the main thread into INDIPanelServer's request handling for the program's own device
// "Quillbarrow" (the checks of INDIApplicationServer's value update, then the panels worked as the
// observer would: pop-ups chosen, fields set, a batch started or aborted, controls locked during a
// batch), with stand-in panels in place of the widgets. A second device, "Stand-in", holds the
// kinds of property the program's device lacks (an at-most-one and an any-of-many vector) and goes
// through the base update only. Nothing may crash, hang or read outside its buffers, and after
// every input:
// - every byte the server sent is one XML 1.0 can carry (a client's control character sent back
//   would break the reader of every client);
// - every number of both devices is finite and inside its item's range, no one-of-many vector has
//   more than one switch on and one that had one on still has exactly one, whatever the client
//   asked for;
// - each pop-up's vector shows the entry its panel has selected, each field a request set reads
//   back as its item's value (the cooler as "Off" exactly at 100), and the FITS cards fit a card.
// Fuzz links: INDIDriver

#include "Common/QKText.h"
#include "Common/QKThread.h"
#include "INDIDriver/INDIApplicationServer.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIPanelServer.h"
#include "INDIDriver/INDIProperty.h"
#include "INDIDriver/QKStream.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMap>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "fuzz_indi_server: %s\n", what);
    std::abort();
}

const QString STAND_IN = QStringLiteral("Stand-in");

// The entries of the stand-in panels' pop-ups, entry 0 being "none" where the panel has one.
const std::map<QString, QStringList> &popups() {
    static const std::map<QString, QStringList> entries = {
        {QStringLiteral("CAMERA"), {QStringLiteral("No Camera"), QStringLiteral("CCD Simulator")}},
        {QStringLiteral("BINNING"), {QStringLiteral("1x1"), QStringLiteral("2x2"), QStringLiteral("4x4")}},
        {QStringLiteral("FILTER_WHEEL"),
         {QStringLiteral("No Filter Wheel"), QStringLiteral("Wheel Simulator")}},
        {QStringLiteral("FILTER"), {QStringLiteral("Red"), QStringLiteral("Green"), QStringLiteral("Blue")}},
        {QStringLiteral("FOCUSER"), {QStringLiteral("No Focuser"), QStringLiteral("Focuser Simulator")}}};
    return entries;
}

class FuzzServer : public INDIPanelServer {
public:
    ~FuzzServer() override { shutdown(); }

    // Both devices' values as built and the panels as after start-up, before each input, so that
    // one input's values never shape the next one's run. (The devices are built once: a device and
    // its groups hold each other.)
    void reset() {
        if (!standIn)
            buildStandIn();
        selected.clear();
        fields.clear();
        batch = false;
        for (const auto &[name, entries] : popups()) {
            const auto property = application_->property(name);
            std::vector<std::shared_ptr<INDIItem>> items;
            for (const QString &entry : entries)
                items.push_back(std::make_shared<INDISwitchItem>(property, entry, std::nullopt));
            property->setItems(items);
            selected[name] = 0;
        }
        for (const auto &device : {application_, standIn}) {
            for (const auto &group : device->groups()) {
                for (const auto &property : group->properties()) {
                    property->setState(INDIState::IDLE);
                    const auto vector = std::dynamic_pointer_cast<INDISwitchProperty>(property);
                    bool first = vector && vector->rule() == INDIRule::ONE_OF_MANY_RULE &&
                                 property != captureProperty && property != moveProperty;
                    for (const auto &item : property->items()) {
                        if (const auto number = std::dynamic_pointer_cast<INDINumberItem>(item))
                            number->setValue(std::clamp(0.0, number->min(), number->max()));
                        else if (const auto text = std::dynamic_pointer_cast<INDITextItem>(item))
                            text->setValue(QString());
                        else if (const auto s = std::dynamic_pointer_cast<INDISwitchItem>(item))
                            s->setValue(first);
                        first = false;
                    }
                }
            }
        }
    }

    void serve(int fd) { accept(std::make_unique<QKStream>(fd)); }
    using INDIApplicationServer::reap;

    // The checks of the program's device that only the panels' side can tell (see the top).
    void checkPanels() const {
        for (const auto &[name, index] : selected) {
            const auto items = application_->property(name)->items();
            for (std::size_t i = 0; i < items.size(); ++i) {
                const auto s = std::dynamic_pointer_cast<INDISwitchItem>(items[i]);
                if (!s || s->value() != (int(i) == index))
                    broken("a pop-up's vector does not show the panel's entry");
            }
        }
        for (const auto &[name, text] : fields) {
            const auto property = application_->property(name);
            const auto item = property->items().front();
            if (const auto t = std::dynamic_pointer_cast<INDITextItem>(item)) {
                if (t->value() != text)
                    broken("the name field is not the name set");
            } else if (const auto n = std::dynamic_pointer_cast<INDINumberItem>(item)) {
                if (name == QLatin1String("COOLER") &&
                    (text == QLatin1String("Off")) != (n->value() == COOLER_OFF))
                    broken("the cooler is off in the panel but not in its item, or the other way");
                const double expected =
                    name == QLatin1String("COOLER") ? fromCelsius(n->value()) : n->value();
                if (text != QLatin1String("Off") && !(std::fabs(doubleValue(text) - expected) <= 1e-6))
                    broken("a field does not read back as its item's value");
            }
        }
        for (const QString &card : fitsHeader()) {
            if (card.size() > 80 || card.at(8) != QLatin1Char('='))
                broken("a FITS card does not fit a card");
        }
    }

    std::vector<std::shared_ptr<INDIDevice>> devices() const override { return {application_, standIn}; }
    // The program's vectors that start with no switch on (the panels' publishers leave them so).
    bool startsOff(const std::shared_ptr<INDIProperty> &property) const {
        return property == captureProperty || property == moveProperty;
    }

    std::shared_ptr<INDIDevice> standIn;

protected:
    // The stand-in device takes the base update only.
    void newTextVector(const QString &device, const QString &property, const QMap<QString, QString> &values,
                       const std::optional<QString> &message) override {
        if (device == STAND_IN)
            INDIApplicationServer::newTextVector(device, property, values, message);
        else
            INDIPanelServer::newTextVector(device, property, values, message);
    }
    void newNumberVector(const QString &device, const QString &property, const QMap<QString, double> &values,
                         const std::optional<QString> &message) override {
        if (device == STAND_IN)
            INDIApplicationServer::newNumberVector(device, property, values, message);
        else
            INDIPanelServer::newNumberVector(device, property, values, message);
    }
    void newSwitchVector(const QString &device, const QString &property, const QMap<QString, bool> &values,
                         const std::optional<QString> &message) override {
        if (device == STAND_IN)
            INDIApplicationServer::newSwitchVector(device, property, values, message);
        else
            INDIPanelServer::newSwitchVector(device, property, values, message);
    }

    // Stand-in panels: every one is there; a batch locks the camera panel's controls, no camera
    // locks its settings, no wheel locks the filter.
    bool hasPanel(Panel) const override { return true; }
    bool controlLocked(const QString &property) const override {
        if (property == QLatin1String("FILTER"))
            return selected.at(QStringLiteral("FILTER_WHEEL")) == 0;
        if (property == QLatin1String("CAMERA"))
            return batch;
        for (const char *setting : {"BINNING", "COOLER", "DURATION", "TIMELAPSE", "COUNT", "NAME"}) {
            if (property == QLatin1String(setting))
                return batch || selected.at(QStringLiteral("CAMERA")) == 0;
        }
        return false;
    }
    bool chooseEntry(const QString &property, const QString &entry) override {
        const auto popup = popups().find(property);
        if (popup == popups().end())
            broken("a pop-up was asked for a property that has none");
        if (controlLocked(property))
            broken("a locked pop-up was worked");
        const int index = int(popup->second.indexOf(entry));
        if (index < 0)
            return false;
        // The panel's action publishes its new selection, as QBServer's publishers do.
        selected[property] = index;
        const auto vector = application_->property(property);
        const auto items = vector->items();
        for (std::size_t i = 0; i < items.size(); ++i)
            std::static_pointer_cast<INDISwitchItem>(items[i])->setValue(int(i) == index);
        vector->setState(index > 0 ? INDIState::OK : INDIState::IDLE);
        send(vector);
        return true;
    }
    void setField(const QString &property, const QString &text) override {
        if (property != QLatin1String("NAME") && property != QLatin1String("STEP") &&
            property != QLatin1String("COOLER") && property != QLatin1String("DURATION") &&
            property != QLatin1String("TIMELAPSE") && property != QLatin1String("COUNT"))
            broken("a field was set for a property that has none");
        if (controlLocked(property))
            broken("a locked field was set");
        fields[property] = text;
    }
    // The panel shows Fahrenheit, so the set point's conversion and rounding are in play.
    double fromCelsius(double celsius) const override { return celsius * 9 / 5 + 32; }
    Start startCapture() override {
        if (selected.at(QStringLiteral("CAMERA")) == 0)
            return {false, QStringLiteral("No camera is connected")};
        if (countItem->value() == 0)
            return {}; // refused without a reason of the session's
        batch = true;
        return {true, {}};
    }
    void abortCapture() override { batch = false; }
    void move(bool) override {}
    void showStatus(const QString &) const override {}
    void fitsHeaderChanged() override { (void)fitsHeader(); }

private:
    void buildStandIn() {
        standIn = std::make_shared<INDIDevice>(writer(), STAND_IN, true);
        auto group = std::make_shared<INDIGroup>(standIn, QStringLiteral("Main"));
        auto numbers = [&](const char *name, INDIPermission permission,
                           std::initializer_list<std::tuple<const char *, double, double>> items) {
            auto p = std::make_shared<INDINumberProperty>(group, QString::fromLatin1(name), INDIState::IDLE,
                                                          permission, std::nullopt);
            for (const auto &[item, min, max] : items)
                p->appendItem(std::make_shared<INDINumberItem>(
                    p, QString::fromLatin1(item), QStringLiteral("%g"), min, max, 0, std::nullopt));
            group->appendProperty(p);
        };
        auto switches = [&](const char *name, INDIRule rule, std::initializer_list<const char *> items) {
            auto p = std::make_shared<INDISwitchProperty>(group, QString::fromLatin1(name), INDIState::IDLE,
                                                          INDIPermission::RW, rule, std::nullopt);
            bool first = rule == INDIRule::ONE_OF_MANY_RULE;
            for (const char *item : items) {
                auto s = std::make_shared<INDISwitchItem>(p, QString::fromLatin1(item), std::nullopt);
                s->setValue(first);
                first = false;
                p->appendItem(s);
            }
            group->appendProperty(p);
        };
        auto name = std::make_shared<INDITextProperty>(group, QStringLiteral("NAME"), INDIState::IDLE,
                                                       INDIPermission::RW, std::nullopt);
        name->appendItem(std::make_shared<INDITextItem>(name, QStringLiteral("NAME"), std::nullopt));
        group->appendProperty(name);
        numbers("DURATION", INDIPermission::RW, {{"DURATION", 0, 10000}});
        numbers("COOLER", INDIPermission::RW, {{"COOLER", -50, 100}});
        numbers("FITS_HEADER", INDIPermission::RW,
                {{"RA", 0, 24}, {"DEC", -90, 90}, {"SITELONG", 0, 360}, {"SITELAT", -90, 90}});
        numbers("CCD_INFO", INDIPermission::RO, {{"CCD_MAX_X", 0, 10000}, {"CCD_MAX_Y", 0, 10000}});
        switches("CAMERA", INDIRule::ONE_OF_MANY_RULE, {"No Camera", "CCD Simulator"});
        switches("CAPTURE", INDIRule::ONE_OF_MANY_RULE, {"CAPTURE", "ABORT"});
        switches("MOVE", INDIRule::AT_MOST_ONE_RULE, {"INWARD", "OUTWARD"});
        switches("OPTIONS", INDIRule::ANY_OF_MANY_RULE, {"A", "B", "C"});
        standIn->setGroups({group});
    }

    std::map<QString, int> selected;   // each pop-up's entry
    std::map<QString, QString> fields; // the texts requests set in the panels' fields
    bool batch = false;
};

bool xmlByte(unsigned char c) {
    return c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
}

// Reads what the server has sent so far (the socket is non-blocking); false at the end of data.
bool drain(int fd) {
    unsigned char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return false;
        if (n < 0)
            return !(errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        for (ssize_t i = 0; i < n; ++i) {
            if (!xmlByte(buffer[i]))
                broken("the server sent a character XML cannot carry");
        }
    }
}

void checkDevice(const FuzzServer &server, const INDIDevice &device) {
    for (const auto &group : device.groups()) {
        for (const auto &property : group->properties()) {
            int on = 0;
            for (const auto &item : property->items()) {
                if (const auto number = std::dynamic_pointer_cast<INDINumberItem>(item)) {
                    const double v = number->value();
                    if (!std::isfinite(v) || v < number->min() || v > number->max())
                        broken("a number left its range");
                } else if (const auto s = std::dynamic_pointer_cast<INDISwitchItem>(item)) {
                    on += s->value() ? 1 : 0;
                }
            }
            const auto vector = std::dynamic_pointer_cast<INDISwitchProperty>(property);
            if (vector && vector->rule() == INDIRule::ONE_OF_MANY_RULE && on != 1 &&
                !(server.startsOff(property) && on == 0))
                broken("a one-of-many vector lost its one switch on, or has more than one");
            if (vector && vector->rule() == INDIRule::AT_MOST_ONE_RULE && on > 1)
                broken("an at-most-one vector has more than one switch on");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_indi_server";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("quillbarrow.*=false"));
        return new QCoreApplication(argc, argv);
    }();
    (void)application;
    static FuzzServer *server = new FuzzServer; // lives for the process: its threads end per input
    server->reset();

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    server->serve(pair[0]); // the connection owns this end from here
    const int client = pair[1];
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);

    // Send the input while taking what comes back, so neither side waits on the other.
    std::size_t sent = 0;
    bool open = true;
    while (sent < size && open) {
        const ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += std::size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break; // the server dropped this client
        open = drain(client);
        QCoreApplication::processEvents();
        std::this_thread::yield(); // the connection's threads share the core
    }
    ::shutdown(client, SHUT_WR);
    // The reader sees the end, the connection leaves the table; then every request it queued runs.
    while (server->connectionCount() > 0) {
        drain(client);
        QCoreApplication::processEvents();
        std::this_thread::yield();
    }
    bool done = false;
    dispatchMain(0, [&done] { done = true; });
    while (!done) {
        drain(client);
        QCoreApplication::processEvents();
    }
    drain(client);
    ::close(client);
    // The connection's threads are joined before the input ends: libFuzzer looks for leaks as soon
    // as it returns, and a reader thread still unwinding its parser would read as one.
    server->reap();
    checkDevice(*server, *server->application());
    checkDevice(*server, *server->standIn);
    server->checkPanels();
    return 0;
}
