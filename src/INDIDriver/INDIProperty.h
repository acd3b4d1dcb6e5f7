#pragma once
// An INDI property vector (INDIProperty) in its five kinds, and the texts that publish it.
//
// A property holds a weak reference to its group (the group owns it), and its `items` list owns its
// items. Making a
// property does not append it to the group.
//
// Texts (all names, labels and values XML-escaped, attribute values in apostrophes, no timestamps):
//   defXML: "<def<Type>Vector device='D' name='P' group='G'[ label='L'] state='Idle' perm='rw'
//            [ rule='OneOfMany']>\n", each item's defXML indented by two blanks, "</def<Type>Vector>\n"
//   setXML: the same with "set" and each item's oneXML; a message (why a request was refused) goes
//           after the other attributes as " message='M'"
//   delXML: "<delProperty device='D' name='P'/>\n"
//
// Threads: the item list has its own recursive lock (itemsLock), taken by the INDI client while it
// finds or appends an item; `items()` returns a copy taken under it. Other fields are guarded by a
// small mutex of their own and read and written whole.

#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDILocked.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class INDIGroup;
class INDIItem;

class INDIProperty {
public:
    INDIProperty(std::shared_ptr<INDIGroup> group, const QString &name, INDIState state,
                 INDIPermission permission, const std::optional<QString> &label);
    virtual ~INDIProperty() = default;
    INDIProperty(const INDIProperty &) = delete;
    INDIProperty &operator=(const INDIProperty &) = delete;

    // The group, or none once nothing else holds it.
    std::shared_ptr<INDIGroup> group() const { return group_.get().lock(); }
    void setGroup(const std::shared_ptr<INDIGroup> &v) { group_.set(v); }
    QString name() const { return name_.get(); }
    void setName(const QString &v) { name_.set(v); }
    INDIPermission permission() const { return permission_.get(); }
    void setPermission(INDIPermission v) { permission_.set(v); }
    INDIState state() const { return state_.get(); }
    void setState(INDIState v) { state_.set(v); }
    std::optional<QString> label() const { return label_.get(); }
    void setLabel(const std::optional<QString> &v) { label_.set(v); }

    std::vector<std::shared_ptr<INDIItem>> items() const { return items_.all(); }
    // Out of line: the list reads its members' names, and INDIItem is only declared here.
    void setItems(std::vector<std::shared_ptr<INDIItem>> items);
    void appendItem(std::shared_ptr<INDIItem> item);
    // The first item of that name, or none.
    std::shared_ptr<INDIItem> item(const QString &name) const;
    std::recursive_mutex &itemsLock() const { return items_.lock(); }

    // "Text", "Switch", "Number", "Light", "BLOB"; "Undefined" for a plain property.
    virtual QString type() const;
    // The attribute list of the vector element: "device='D' name='P' group='G' ... perm='rw'".
    virtual QString attributes() const;
    QString defXML() const;
    QString setXML(const QString &message = QString()) const;
    QString delXML() const;

private:
    QString vectorXML(const char *verb, bool definition, const QString &message = QString()) const;
    QString deviceName() const;

    INDILocked<std::weak_ptr<INDIGroup>> group_;
    INDILocked<QString> name_;
    INDILocked<INDIPermission> permission_;
    INDILocked<INDIState> state_;
    INDILocked<std::optional<QString>> label_;
    INDIList<INDIItem> items_;
};

class INDITextProperty : public INDIProperty {
public:
    using INDIProperty::INDIProperty;
    QString type() const override { return QStringLiteral("Text"); }
};

class INDINumberProperty : public INDIProperty {
public:
    using INDIProperty::INDIProperty;
    QString type() const override { return QStringLiteral("Number"); }
};

class INDILightProperty : public INDIProperty {
public:
    using INDIProperty::INDIProperty;
    QString type() const override { return QStringLiteral("Light"); }
};

class INDIBLOBProperty : public INDIProperty {
public:
    using INDIProperty::INDIProperty;
    QString type() const override { return QStringLiteral("BLOB"); }
};

class INDISwitchProperty : public INDIProperty {
public:
    INDISwitchProperty(std::shared_ptr<INDIGroup> group, const QString &name, INDIState state,
                       INDIPermission permission, INDIRule rule, const std::optional<QString> &label);
    INDIRule rule() const { return rule_.get(); }
    void setRule(INDIRule v) { rule_.set(v); }
    QString type() const override { return QStringLiteral("Switch"); }
    // The base attributes followed by " rule='OneOfMany'".
    QString attributes() const override;

private:
    INDILocked<INDIRule> rule_;
};
