#pragma once
// An INDI property vector (INDIProperty) in its five kinds, and the texts that publish it.
//
// A property holds an owning reference to its group, and its `items` list owns its items. Making a
// property does not append it to the group.
//
// Texts (all names, labels and values XML-escaped, attribute values in apostrophes, no timestamps):
//   defXML: "<def<Type>Vector device='D' name='P' group='G'[ label='L'] state='Idle' perm='rw'
//            [ rule='OneOfMany']>\n", each item's defXML indented by two blanks, "</def<Type>Vector>\n"
//   setXML: the same with "set" and each item's oneXML
//   delXML: "<delProperty device='D' name='P'/>\n"
//
// Threads: the item list has its own recursive lock (itemsLock), taken by the INDI client while it
// finds or appends an item; `items()` returns a copy taken under it. Other fields are guarded by a
// small mutex of their own and read and written whole.

#include "INDIDriver/INDIEnums.h"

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

    std::shared_ptr<INDIGroup> group() const;
    void setGroup(std::shared_ptr<INDIGroup> group);
    QString name() const;
    void setName(const QString &name);
    INDIPermission permission() const;
    void setPermission(INDIPermission permission);
    INDIState state() const;
    void setState(INDIState state);
    std::optional<QString> label() const;
    void setLabel(const std::optional<QString> &label);

    std::vector<std::shared_ptr<INDIItem>> items() const;
    void setItems(std::vector<std::shared_ptr<INDIItem>> items);
    void appendItem(std::shared_ptr<INDIItem> item);
    // The first item of that name, or none.
    std::shared_ptr<INDIItem> item(const QString &name) const;
    std::recursive_mutex &itemsLock() const { return itemsLock_; }

    // "Text", "Switch", "Number", "Light", "BLOB"; "Undefined" for a plain property.
    virtual QString type() const;
    // The attribute list of the vector element: "device='D' name='P' group='G' ... perm='rw'".
    virtual QString attributes() const;
    QString defXML() const;
    QString setXML() const;
    QString delXML() const;

protected:
    mutable std::mutex mutex_;

private:
    QString vectorXML(const char *verb, bool definition) const;
    QString deviceName() const;

    std::shared_ptr<INDIGroup> group_;
    QString name_;
    INDIPermission permission_;
    INDIState state_;
    std::optional<QString> label_;
    mutable std::recursive_mutex itemsLock_;
    std::vector<std::shared_ptr<INDIItem>> items_;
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
    INDIRule rule() const;
    void setRule(INDIRule rule);
    QString type() const override { return QStringLiteral("Switch"); }
    // The base attributes followed by " rule='OneOfMany'".
    QString attributes() const override;

private:
    INDIRule rule_;
};
