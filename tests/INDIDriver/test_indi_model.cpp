// The INDI object model's texts, checked to the character against the published INDI forms, and
// checked again with xmllint when names, labels and values hold XML's special characters.

#include "INDITestSupport.h"
#include "QBTestSupport.h"

#include "Common/QKUserDefaults.h"
#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"

#include <gtest/gtest.h>

namespace {
// The fields are built in declaration order, so the recording writer exists before the device that
// writes to it, and the device exists before the group that refers to it. The group is not yet one
// of the device's groups. Tests that need device-level lookups or defineProperties append it
// themselves.
struct Model {
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
    std::shared_ptr<INDIDevice> device = std::make_shared<INDIDevice>(writer, QStringLiteral("D"));
    std::shared_ptr<INDIGroup> group = std::make_shared<INDIGroup>(device, QStringLiteral("Main"));

    // Builds a property of type P, with the model's group as its first constructor argument
    // followed by the given ones. It is appended to the group so that the group's lookups and
    // texts include it, and returned for further setup.
    template <typename P, typename... A> std::shared_ptr<P> property(A &&...args) {
        auto p = std::make_shared<P>(group, std::forward<A>(args)...);
        group->appendProperty(p);
        return p;
    }
};
} // namespace

// Each enum converts from its exact wire spelling only. A wrong case, an empty text or a leading
// space gives an empty result, which the EXPECT_FALSE checks rely on.
TEST(INDIEnums, WireTextsConvertExactlyAndNothingElse) {
    EXPECT_EQ(fromRawValue<INDIState>(QStringLiteral("Idle")), INDIState::IDLE);
    EXPECT_EQ(fromRawValue<INDIState>(QStringLiteral("Alert")), INDIState::ALERT);
    for (const char *bad : {"idle", "IDLE", "", " Idle"})
        EXPECT_FALSE(fromRawValue<INDIState>(QLatin1String(bad))) << bad;
    EXPECT_EQ(fromRawValue<INDIType>(QStringLiteral("BLOB")), INDIType::BLOB);
    EXPECT_FALSE(fromRawValue<INDIType>(QStringLiteral("Blob")));
    EXPECT_EQ(fromRawValue<INDIRule>(QStringLiteral("OneOfMany")), INDIRule::ONE_OF_MANY_RULE);
    EXPECT_EQ(fromRawValue<INDIPermission>(QStringLiteral("rw")), INDIPermission::RW);
    // rawValue goes the other way, from the enum to its wire spelling, and is checked on the one
    // rule not converted above.
    EXPECT_EQ(rawValue(INDIRule::AT_MOST_ONE_RULE), QStringLiteral("AtMostOne"));
}

// Each item kind gives two texts: defXML for definitions and oneXML for values. Every text ends in
// a newline.
TEST(INDIItemTexts, DefinitionAndValueTextsOfEveryKind) {
    Model m;
    auto sw = m.property<INDISwitchProperty>(QStringLiteral("CONNECTION"), INDIState::OK, INDIPermission::RW,
                                             INDIRule::ONE_OF_MANY_RULE, std::nullopt);
    // A switch item starts Off, and its definition text always carries the current value, so it
    // reads On after setValue(true).
    INDISwitchItem connect(sw, QStringLiteral("CONNECT"), std::nullopt);
    EXPECT_EQ(connect.defXML(), QStringLiteral("<defSwitch name='CONNECT'>Off</defSwitch>\n"));
    connect.setValue(true);
    EXPECT_EQ(connect.defXML(), QStringLiteral("<defSwitch name='CONNECT'>On</defSwitch>\n"));
    EXPECT_EQ(connect.oneXML(), QStringLiteral("<oneSwitch name='CONNECT'>On</oneSwitch>\n"));
    // fullName joins the property's name and the item's name with a dot.
    EXPECT_EQ(connect.fullName(), QStringLiteral("CONNECTION.CONNECT"));

    auto blobs = m.property<INDIBLOBProperty>(QStringLiteral("CCD1"), INDIState::IDLE, INDIPermission::RO,
                                              std::nullopt);
    // A BLOB item's texts carry neither the value nor the format that were set, only the name.
    INDIBLOBItem blob(blobs, QStringLiteral("CCD1"), std::nullopt);
    blob.setValue(QStringLiteral("/tmp/x.fits"));
    blob.setFormat(QStringLiteral(".fits"));
    EXPECT_EQ(blob.defXML(), QStringLiteral("<defBLOB name='CCD1'></defBLOB>\n"));
    EXPECT_EQ(blob.oneXML(), QStringLiteral("<oneBLOB name='CCD1'></oneBLOB>\n"));

    auto numbers = m.property<INDINumberProperty>(QStringLiteral("TEMP"), INDIState::IDLE, INDIPermission::RW,
                                                  std::nullopt);
    // The arguments after the name are format, minimum, maximum, step and label. The definition
    // writes the limits with a decimal point (-50.0, 100.0, 0.0), while the value 20 is written as
    // plain 20.
    INDINumberItem cooler(numbers, QStringLiteral("COOLER"), QStringLiteral("%g"), -50, 100, 0,
                          QStringLiteral("Cooler [C]"));
    cooler.setValue(20);
    EXPECT_EQ(cooler.oneXML(), QStringLiteral("<oneNumber name='COOLER'>20</oneNumber>\n"));
    EXPECT_EQ(cooler.defXML(), QStringLiteral("<defNumber name='COOLER' format='%g' min='-50.0' max='100.0' "
                                              "step='0.0' label='Cooler [C]'>20</defNumber>\n"));

    auto texts = m.property<INDITextProperty>(QStringLiteral("INFO"), INDIState::IDLE, INDIPermission::RO,
                                              std::nullopt);
    // An empty label is still written, as label=''. The value keeps its line break as it is, with
    // no escaping of it.
    INDITextItem text(texts, QStringLiteral("T"), QString());
    EXPECT_EQ(text.defXML(), QStringLiteral("<defText name='T' label=''></defText>\n"));
    text.setValue(QStringLiteral("two\nlines"));
    EXPECT_EQ(text.oneXML(), QStringLiteral("<oneText name='T'>two\nlines</oneText>\n"));

    auto lights =
        m.property<INDILightProperty>(QStringLiteral("L"), INDIState::IDLE, INDIPermission::RO, std::nullopt);
    INDILightItem light(lights, QStringLiteral("L1"), std::nullopt);
    // A light item that was never given a value reads Idle.
    EXPECT_EQ(light.oneXML(), QStringLiteral("<oneLight name='L1'>Idle</oneLight>\n"));

    // The kind word comes from the property: a switch item in a number property.
    INDISwitchItem stray(numbers, QStringLiteral("S"), std::nullopt);
    // The value text still follows the item, so the word is Off, as for any switch.
    EXPECT_EQ(stray.oneXML(), QStringLiteral("<oneNumber name='S'>Off</oneNumber>\n"));
}

// The item's own format %5.2f never shapes stringValue. The value is written as %g does: six
// significant digits, and the exponent form from one million on.
TEST(INDIItemTexts, NumberValueIsPercentGAndNeverItsFormat) {
    Model m;
    auto numbers = m.property<INDINumberProperty>(QStringLiteral("N"), INDIState::IDLE, INDIPermission::RW,
                                                  std::nullopt);
    INDINumberItem n(numbers, QStringLiteral("V"), QStringLiteral("%5.2f"), 0, 1e7, 1, std::nullopt);
    // As worked examples, 1234567 rounds to six digits as 1.23457e+06, 2/3 becomes 0.666667, and
    // negative zero keeps its sign as -0.
    const std::pair<double, const char *> cases[] = {
        {3, "3"},     {10000, "10000"}, {1000000, "1e+06"}, {2.0 / 3, "0.666667"}, {1234567, "1.23457e+06"},
        {-0.0, "-0"}, {0.5, "0.5"}};
    for (const auto &[value, text] : cases) {
        n.setValue(value);
        EXPECT_EQ(n.stringValue(), QLatin1String(text)) << value;
    }
    // indiDecimalText adds .0 to a whole value written plainly, so 10000 becomes 10000.0. A value
    // already in exponent form, such as 1e+20, is left as it is.
    EXPECT_EQ(indiDecimalText(10000), QStringLiteral("10000.0"));
    EXPECT_EQ(indiDecimalText(1e20), QStringLiteral("1e+20"));
}

TEST(INDIPropertyTexts, DefinitionUpdateAndDeletionTexts) {
    Model m;
    auto p =
        m.property<INDITextProperty>(QStringLiteral("P"), INDIState::IDLE, INDIPermission::RW, std::nullopt);
    // A property made with no label writes no label attribute at all. After setLabel with an empty
    // text, label='' appears between group and state, so an empty label and an absent one give
    // different texts.
    EXPECT_EQ(p->defXML(), QStringLiteral("<defTextVector device='D' name='P' group='Main' state='Idle' "
                                          "perm='rw'>\n</defTextVector>\n"));
    p->setLabel(QString());
    EXPECT_EQ(p->attributes(),
              QStringLiteral("device='D' name='P' group='Main' label='' state='Idle' perm='rw'"));
    // The deletion text names only the device and the property, as a self-closing element.
    EXPECT_EQ(p->delXML(), QStringLiteral("<delProperty device='D' name='P'/>\n"));

    auto c = m.property<INDISwitchProperty>(QStringLiteral("CONNECTION"), INDIState::OK, INDIPermission::RW,
                                            INDIRule::ONE_OF_MANY_RULE, std::nullopt);
    auto on = std::make_shared<INDISwitchItem>(c, QStringLiteral("CONNECT"), std::nullopt);
    on->setValue(true);
    c->appendItem(on);
    c->appendItem(std::make_shared<INDISwitchItem>(c, QStringLiteral("DISCONNECT"), std::nullopt));
    // setXML lists the items in the order they were appended, each indented by two spaces. A
    // switch vector adds its rule after perm.
    EXPECT_EQ(
        c->setXML(),
        QStringLiteral("<setSwitchVector device='D' name='CONNECTION' group='Main' state='Ok' perm='rw' "
                       "rule='OneOfMany'>\n  <oneSwitch name='CONNECT'>On</oneSwitch>\n  <oneSwitch "
                       "name='DISCONNECT'>Off</oneSwitch>\n</setSwitchVector>\n"));
    EXPECT_TRUE(
        c->defXML().startsWith(QStringLiteral("<defSwitchVector device='D' name='CONNECTION' group='Main' "
                                              "state='Ok' perm='rw' rule='OneOfMany'>\n  <defSwitch")));

    // The base property class has no kind of its own and writes the kind word Undefined.
    INDIProperty plain(m.group, QStringLiteral("U"), INDIState::IDLE, INDIPermission::RO, std::nullopt);
    EXPECT_TRUE(plain.defXML().startsWith(QStringLiteral("<defUndefinedVector ")));
}

// defineProperties writes one text per property. Groups go in the order they were appended and
// properties within each group in order, so two groups of two give four texts, from Main's A to
// Second's B.
TEST(INDIDeviceTexts, DefinePropertiesWritesEachPropertyInGroupOrder) {
    Model m;
    auto second = std::make_shared<INDIGroup>(m.device, QStringLiteral("Second"));
    m.device->appendGroup(m.group);
    m.device->appendGroup(second);
    for (const auto &group : {m.group, second}) {
        for (const char *name : {"A", "B"})
            group->appendProperty(std::make_shared<INDINumberProperty>(
                group, QLatin1String(name), INDIState::IDLE, INDIPermission::RW, std::nullopt));
    }
    m.device->defineProperties();
    const QStringList texts = m.writer->texts();
    ASSERT_EQ(texts.size(), 4);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("name='A' group='Main'")));
    EXPECT_TRUE(texts[3].contains(QStringLiteral("name='B' group='Second'")));
    // update writes the given property's set text, which is appended after the four definitions.
    m.device->update(*m.group->properties().front());
    EXPECT_TRUE(m.writer->texts().last().startsWith(QStringLiteral("<setNumberVector device='D' name='A'")));
}

// Each command writes exactly one text, with no newlines or indentation, unlike the definition and
// set texts. A switch command with no items still writes an empty vector element.
TEST(INDIDeviceTexts, CommandsGoOutAsOneTextEach) {
    Model m;
    m.device->newSwitchVector(QStringLiteral("CONNECTION"), {{QStringLiteral("CONNECT"), true}});
    m.device->newSwitchVector(QStringLiteral("CONNECTION"), {});
    m.device->newNumberVector(QStringLiteral("CCD_EXPOSURE"), {{QStringLiteral("CCD_EXPOSURE_VALUE"), 1.5}});
    m.device->newTextVector(QStringLiteral("FILTER_NAME"),
                            {{QStringLiteral("FILTER_SLOT_NAME_1"), QStringLiteral("Red")}});
    EXPECT_EQ(m.writer->texts(),
              QStringList({QStringLiteral("<newSwitchVector device='D' name='CONNECTION'><oneSwitch "
                                          "name='CONNECT'>On</oneSwitch></newSwitchVector>"),
                           QStringLiteral("<newSwitchVector device='D' name='CONNECTION'></newSwitchVector>"),
                           QStringLiteral("<newNumberVector device='D' name='CCD_EXPOSURE'><oneNumber "
                                          "name='CCD_EXPOSURE_VALUE'>1.5</oneNumber></newNumberVector>"),
                           QStringLiteral("<newTextVector device='D' name='FILTER_NAME'><oneText "
                                          "name='FILTER_SLOT_NAME_1'>Red</oneText></newTextVector>")}));
}

// The same text, holding all five XML special characters, is used as the device, group, property
// and item names, as labels and as values.
TEST(INDIDeviceTexts, HostileNamesLabelsAndValuesStayWellFormed) {
    const QString hostile = QStringLiteral("a'b\"c<d>e&f");
    auto writer = std::make_shared<RecordingWriter>();
    auto device = std::make_shared<INDIDevice>(writer, hostile);
    auto group = std::make_shared<INDIGroup>(device, hostile);
    auto text =
        std::make_shared<INDITextProperty>(group, hostile, INDIState::IDLE, INDIPermission::RW, hostile);
    auto item = std::make_shared<INDITextItem>(text, hostile, hostile);
    // The item's value also carries a closing tag and a new element, so a value left unescaped
    // would end its element early and break the document.
    item->setValue(hostile + QStringLiteral("</oneText><x/>"));
    text->appendItem(item);
    auto number =
        std::make_shared<INDINumberProperty>(group, hostile, INDIState::IDLE, INDIPermission::RW, hostile);
    number->appendItem(std::make_shared<INDINumberItem>(number, hostile, hostile, 0, 1, 0, hostile));

    device->newTextVector(hostile, {{hostile, hostile}});
    device->newSwitchVector(hostile, {{hostile, true}});
    device->newNumberVector(hostile, {{hostile, 2}});
    // Both the writer's command texts and the property texts are checked. Each must parse as XML,
    // and none may contain the special text unescaped.
    QStringList documents = writer->texts();
    documents << text->defXML() << text->setXML() << text->delXML() << number->defXML() << number->setXML();
    for (const QString &document : documents) {
        QString why;
        EXPECT_TRUE(wellFormed(document, &why)) << qPrintable(document) << "\n" << qPrintable(why);
        EXPECT_FALSE(document.contains(hostile));
    }
    // Quotes are escaped too, as &apos; and &quot;, so a value cannot close a single-quoted
    // attribute.
    EXPECT_TRUE(text->defXML().contains(QStringLiteral("a&apos;b&quot;c&lt;d&gt;e&amp;f")));
}

// The alias is the device name followed by a bracket naming where the device is.
TEST(INDIDeviceAlias, LocalHostsAndPortsChooseTheAlias) {
    TemporarySettings settings;
    auto make = [](const QString &host, qint64 port, bool local = false) {
        return std::make_shared<INDIDevice>(std::make_shared<RecordingWriter>(host, port),
                                            QStringLiteral("CCD"), local);
    };
    // Port 7624 is left out of the bracket, while any other port follows the host after a colon.
    EXPECT_EQ(make(QStringLiteral("scope.example.org"), 7624)->alias(),
              QStringLiteral("CCD [scope.example.org]"));
    EXPECT_EQ(make(QStringLiteral("scope.example.org"), 7625)->alias(),
              QStringLiteral("CCD [scope.example.org:7625]"));
    // The local flag turns the bracket into [local] whatever the host and port.
    EXPECT_EQ(make(QStringLiteral("scope.example.org"), 7625, true)->alias(), QStringLiteral("CCD [local]"));
    // The standard defaults are initialized before the host-based check. After that, a device on
    // the host named localhost counts as local and gets the [local] alias.
    standardDefaults().initialize();
    const auto local = make(QStringLiteral("localhost"), 7624);
    EXPECT_TRUE(local->isLocal());
    EXPECT_EQ(local->alias(), QStringLiteral("CCD [local]"));
    // Other spellings of the same host, in capitals or as a number, do not count as local.
    for (const char *other : {"LOCALHOST", "127.0.0.1"})
        EXPECT_FALSE(make(QLatin1String(other), 7624)->isLocal()) << other;
}

// Lookups by name answer from a table: the first member of a name, every one of 10,000, and the
// members left after a list is set anew (a property deleted) while a removed one is gone.
TEST(INDIModelLookup, ByNameFindsTheFirstOfANameAmongManyAndFollowsTheList) {
    // Ten thousand properties P0 to P9999, and then a second P7, are appended to one group.
    Model m;
    constexpr int count = 10000;
    for (int i = 0; i < count; ++i)
        m.property<INDITextProperty>(QStringLiteral("P%1").arg(i), INDIState::IDLE, INDIPermission::RW,
                                     std::nullopt);
    // The second P7 has the ALERT state, so a lookup that answered with it instead of the first P7
    // would fail the IDLE check below.
    const auto second = m.property<INDITextProperty>(QStringLiteral("P7"), INDIState::ALERT,
                                                     INDIPermission::RO, std::nullopt);
    for (int i = 0; i < count; ++i) {
        const auto found = m.group->property(QStringLiteral("P%1").arg(i));
        ASSERT_TRUE(found) << i;
        EXPECT_EQ(found->name(), QStringLiteral("P%1").arg(i));
    }
    EXPECT_EQ(m.group->property(QStringLiteral("P7"))->state(), INDIState::IDLE) << "not the first P7";
    // P10000 is past the last index, 9999, and the empty name matches no property, so both lookups
    // are empty.
    EXPECT_FALSE(m.group->property(QStringLiteral("P10000")));
    EXPECT_FALSE(m.group->property(QString()));

    // The first P7 and P3 leave: the second P7 answers, P3 is gone, the rest stay.
    auto properties = m.group->properties();
    // The erase-remove keeps the second P7 and drops every other P7 and P3. setProperties then
    // replaces the whole list, and the lookups below check that the answers follow the new list.
    properties.erase(std::remove_if(properties.begin(), properties.end(),
                                    [&](const auto &p) {
                                        return p != second && (p->name() == QLatin1String("P7") ||
                                                               p->name() == QLatin1String("P3"));
                                    }),
                     properties.end());
    m.group->setProperties(properties);
    EXPECT_EQ(m.group->property(QStringLiteral("P7")), second);
    EXPECT_FALSE(m.group->property(QStringLiteral("P3")));
    EXPECT_TRUE(m.group->property(QStringLiteral("P4")));

    // Items of a property and groups of a device are found the same way.
    const auto property = m.group->property(QStringLiteral("P1"));
    // A third item, again named A, is appended after A and B. The lookup must still answer with
    // the first A, at index 0.
    for (const char *name : {"A", "B", "A"})
        property->appendItem(std::make_shared<INDITextItem>(property, QLatin1String(name), std::nullopt));
    EXPECT_EQ(property->item(QStringLiteral("A")), property->items()[0]);
    EXPECT_EQ(property->item(QStringLiteral("B")), property->items()[1]);
    // The group becomes one of the device's groups only here. The device's property lookup
    // searches through its groups and must answer with the same object the group gives.
    m.device->appendGroup(m.group);
    EXPECT_EQ(m.device->group(QStringLiteral("Main")), m.group);
    EXPECT_EQ(m.device->property(QStringLiteral("P9999")), m.group->property(QStringLiteral("P9999")));
    EXPECT_FALSE(m.device->group(QStringLiteral("Other")));
}
