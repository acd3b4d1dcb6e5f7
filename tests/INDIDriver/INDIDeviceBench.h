/*
 * Builds one INDIDevice with a single "Main" group over a RecordingWriter that keeps every text
 * the device writes. Each item helper looks up its property and item in that group, creates
 * whichever is missing, then sets state, permission and value, so calling it again for the same
 * names acts as a server's update rather than a new definition. sent() turns the recorded commands
 * back into short lines, and clear() moves their start so a test sees only later ones.
 */
#pragma once
// A bench for the INDI-backed devices: one INDI device on a recording writer, whose items a test
// defines and updates as a server would, and the commands the device sent, one line each
// ("CCD_BINNING HOR_BIN=2 VER_BIN=2", "CONNECTION CONNECT=On"; numbers without a trailing ".0").

#include "INDITestSupport.h"

#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"

#include <QRegularExpression>

#include <memory>

class DeviceBench {
public:
    // `port`: the port of the server the device's writer stands for.
    explicit DeviceBench(const QString &name = QStringLiteral("Dev"), bool local = false, qint64 port = 7624)
        : writer(std::make_shared<RecordingWriter>(QStringLiteral("example.org"), port)),
          device(std::make_shared<INDIDevice>(writer, name, local)),
          group(std::make_shared<INDIGroup>(device, QStringLiteral("Main"))) {
        // The group is created with the device but is only listed by it once appended; the helpers
        // reach properties through the group itself.
        device->appendGroup(group);
    }

    // Limits and value are set on every call, found or new, so a second call with the default min
    // and max of 0 resets limits set earlier; numberUpdate leaves them alone.
    std::shared_ptr<INDIItem> number(const QString &property, const QString &item, double value,
                                     double min = 0, double max = 0, INDIState state = INDIState::IDLE,
                                     INDIPermission permission = INDIPermission::RW) {
        auto p = find<INDINumberProperty>(property, state, permission);
        auto found = std::dynamic_pointer_cast<INDINumberItem>(p->item(item));
        if (!found) {
            found =
                std::make_shared<INDINumberItem>(p, item, QStringLiteral("%g"), min, max, 0, std::nullopt);
            p->appendItem(found);
        }
        found->setMin(min);
        found->setMax(max);
        found->setValue(value);
        return found;
    }
    // An update of a number item keeps its limits.
    std::shared_ptr<INDIItem> numberUpdate(const QString &property, const QString &item, double value,
                                           INDIState state) {
        auto p = find<INDINumberProperty>(property, state, INDIPermission::RW);
        auto found = std::dynamic_pointer_cast<INDINumberItem>(p->item(item));
        // An item not yet defined is created as number() would make it, with limits 0 and 0 and
        // the given state.
        if (!found)
            return number(property, item, value, 0, 0, state);
        found->setValue(value);
        return found;
    }
    std::shared_ptr<INDIItem> switchItem(const QString &property, const QString &item, bool on,
                                         INDIState state = INDIState::IDLE) {
        // Switch properties are made writable here, while the text and BLOB helpers below make
        // theirs read-only, whatever they were before.
        auto p = find<INDISwitchProperty>(property, state, INDIPermission::RW);
        return make<INDISwitchItem>(p, item, on);
    }
    std::shared_ptr<INDIItem> text(const QString &property, const QString &item, const QString &value,
                                   INDIState state = INDIState::IDLE) {
        auto p = find<INDITextProperty>(property, state, INDIPermission::RO);
        return make<INDITextItem>(p, item, value);
    }
    std::shared_ptr<INDIItem> blob(const QString &property, const QString &item,
                                   const std::optional<QString> &path, INDIState state = INDIState::OK) {
        auto p = find<INDIBLOBProperty>(property, state, INDIPermission::RO);
        return make<INDIBLOBItem>(p, item, path);
    }

    // The commands sent so far, one line each; `clear` forgets them.
    QStringList sent() const {
        // Static so each pattern is compiled once; only texts opening with a new…Vector element
        // count as commands, and the first capture is the property name.
        static const QRegularExpression vector(
            QStringLiteral("^<new\\w+Vector device='[^']*' name='([^']*)'>"));
        static const QRegularExpression member(QStringLiteral("<one\\w+ name='([^']*)'>([^<]*)</one\\w+>"));
        QStringList lines;
        for (const QString &text : writer->texts()) {
            const auto head = vector.match(text);
            if (!head.hasMatch())
                continue;
            QString line = head.captured(1);
            for (auto it = member.globalMatch(text); it.hasNext();) {
                const auto m = it.next();
                bool isNumber = false;
                // Member text that parses as a number is printed again with up to 15 significant
                // digits, so "2.000000" becomes "2"; text such as "On" stays as it is.
                const double value = m.captured(2).toDouble(&isNumber);
                line += QLatin1Char(' ') + m.captured(1) + QLatin1Char('=') +
                        (isNumber ? QString::number(value, 'g', 15) : m.captured(2));
            }
            lines << line;
        }
        return lines.mid(cleared_);
    }
    // The property names of the commands sent.
    QStringList sentProperties() const {
        QStringList names;
        for (const QString &line : sent())
            names << line.section(QLatin1Char(' '), 0, 0);
        return names;
    }
    // Records how many texts the writer holds now; sent() then drops that many entries from the
    // front of its list.
    void clear() { cleared_ = int(writer->texts().size()); }

    std::shared_ptr<RecordingWriter> writer;
    std::shared_ptr<INDIDevice> device;
    std::shared_ptr<INDIGroup> group;

private:
    template <class P>
    std::shared_ptr<P> find(const QString &name, INDIState state, INDIPermission permission) {
        // A property of that name is reused only if it has the requested type; state and
        // permission are overwritten each time, so the latest helper call decides them.
        auto p = std::dynamic_pointer_cast<P>(group->property(name));
        if (!p) {
            // Switch properties also take a rule; every one made here is one-of-many.
            if constexpr (std::is_same_v<P, INDISwitchProperty>)
                p = std::make_shared<P>(group, name, state, permission, INDIRule::ONE_OF_MANY_RULE,
                                        std::nullopt);
            else
                p = std::make_shared<P>(group, name, state, permission, std::nullopt);
            group->appendProperty(p);
        }
        p->setState(state);
        p->setPermission(permission);
        return p;
    }
    // Shared by the switch, text and BLOB helpers, whose items are built from a name alone and
    // then take a single value.
    template <class I, class V>
    std::shared_ptr<INDIItem> make(const std::shared_ptr<INDIProperty> &p, const QString &name,
                                   const V &value) {
        auto found = std::dynamic_pointer_cast<I>(p->item(name));
        if (!found) {
            found = std::make_shared<I>(p, name, std::nullopt);
            p->appendItem(found);
        }
        found->setValue(value);
        return found;
    }
    int cleared_ = 0;
};
