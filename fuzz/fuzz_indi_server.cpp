// Feeds arbitrary bytes as what a client sends to the program's own INDI server: through a socket
// into an INDIConnection (its reader and writer threads, the per-client request bound), and from
// there into INDIApplicationServer's property and value requests on the main thread, against a
// served device with the kinds of property the program's own device has (texts, numbers with
// ranges, a read-only vector, one-of-many and at-most-one switches). Nothing may crash, hang or
// read outside its buffers, and after every input:
// - every byte the server sent is one XML 1.0 can carry (a client's control character sent back
//   would break the reader of every client);
// - every number of the device is finite and inside its item's range, and every one-of-many
//   vector has exactly one switch on, whatever the client asked for.
// Fuzz links: INDIDriver

#include "Common/QKThread.h"
#include "INDIDriver/INDIApplicationServer.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"
#include "INDIDriver/QKStream.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class FuzzServer : public INDIApplicationServer {
public:
    ~FuzzServer() override { shutdown(); }

    // The device's values as built, before each input, so that one input's values never shape the
    // next one's run. (The device is built once: a device and its groups hold each other.)
    void reset() {
        if (!device)
            build();
        for (const auto &group : device->groups()) {
            for (const auto &property : group->properties()) {
                property->setState(INDIState::IDLE);
                const auto vector = std::dynamic_pointer_cast<INDISwitchProperty>(property);
                bool first = vector && vector->rule() == INDIRule::ONE_OF_MANY_RULE;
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

    void build() {
        device = std::make_shared<INDIDevice>(writer(), QStringLiteral("Quillbarrow"), true);
        auto group = std::make_shared<INDIGroup>(device, QStringLiteral("Camera Controller"));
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
        device->setGroups({group});
    }

    void serve(int fd) { accept(std::make_unique<QKStream>(fd)); }

    std::vector<std::shared_ptr<INDIDevice>> devices() const override { return {device}; }

    std::shared_ptr<INDIDevice> device;
};

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "fuzz_indi_server: %s\n", what);
    std::abort();
}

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

void checkDevice(const INDIDevice &device) {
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
            if (vector && vector->rule() == INDIRule::ONE_OF_MANY_RULE && on != 1)
                broken("a one-of-many vector lost its one switch on");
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
    checkDevice(*server->device);
    return 0;
}
