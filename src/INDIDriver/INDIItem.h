#pragma once
// The leaves of the INDI object model: one member of a property vector (INDIItem) in its five kinds.
//
// An item holds a weak reference to its property: the property's item list owns its items, so the
// links up never keep a tree alive (a tree with owning links both ways would never be freed). A
// listener reaches an item's property, group and device while it is told of the item (the client
// holds the tree then); one that keeps an item longer finds none once the tree is gone. Making an
// item does not append it.
//
// Texts: defXML is the one-member definition ("<defSwitch name='CONNECT'>On</defSwitch>\n"), oneXML
// the one-member value ("<oneSwitch name='CONNECT'>On</oneSwitch>\n"); the kind word comes from the
// property's type, names, labels and values are XML-escaped.
//
// Threads: the INDI client sets values on a connection's parser thread while devices read them on
// the main thread, so every field is read and written whole under a mutex of its own (INDILocked).

#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDILocked.h"

#include <QString>

#include <memory>
#include <optional>

class INDIProperty;

class INDIItem {
public:
    INDIItem(std::shared_ptr<INDIProperty> property, const QString &name,
             const std::optional<QString> &label);
    virtual ~INDIItem() = default;
    INDIItem(const INDIItem &) = delete;
    INDIItem &operator=(const INDIItem &) = delete;

    // The property, or none once nothing else holds it.
    std::shared_ptr<INDIProperty> property() const { return property_.get().lock(); }
    void setProperty(const std::shared_ptr<INDIProperty> &v) { property_.set(v); }
    QString name() const { return name_.get(); }
    void setName(const QString &v) { name_.set(v); }
    std::optional<QString> label() const { return label_.get(); }
    void setLabel(const std::optional<QString> &v) { label_.set(v); }

    // The property's name, ".", the item's name: "CCD_EXPOSURE.CCD_EXPOSURE_VALUE".
    QString fullName() const;
    // The value as wire text; "Undefined" for a plain item.
    virtual QString stringValue() const;
    virtual QString defXML() const;
    QString oneXML() const;

protected:
    // The property's type text ("Undefined" when the item has no property).
    QString typeText() const;

private:
    INDILocked<std::weak_ptr<INDIProperty>> property_;
    INDILocked<QString> name_;
    INDILocked<std::optional<QString>> label_;
};

class INDITextItem : public INDIItem {
public:
    using INDIItem::INDIItem;
    QString value() const { return value_.get(); }
    void setValue(const QString &v) { value_.set(v); }
    QString stringValue() const override;

private:
    INDILocked<QString> value_;
};

class INDISwitchItem : public INDIItem {
public:
    using INDIItem::INDIItem;
    bool value() const { return value_.get(); }
    void setValue(bool v) { value_.set(v); }
    // "On" or "Off".
    QString stringValue() const override;

private:
    INDILocked<bool> value_{false};
};

class INDINumberItem : public INDIItem {
public:
    // The only way to make a number item: its format and limits are always known. The format is
    // stored and written back in the definition only; it never shapes the value, and the limits are
    // never enforced.
    INDINumberItem(std::shared_ptr<INDIProperty> property, const QString &name, const QString &format,
                   double min, double max, double step, const std::optional<QString> &label);

    QString format() const { return format_.get(); }
    void setFormat(const QString &v) { format_.set(v); }
    double min() const { return min_.get(); }
    void setMin(double v) { min_.set(v); }
    double max() const { return max_.get(); }
    void setMax(double v) { max_.set(v); }
    double step() const { return step_.get(); }
    void setStep(double v) { step_.set(v); }
    double value() const { return value_.get(); }
    void setValue(double v) { value_.set(v); }
    // The value by "%g" in the C locale.
    QString stringValue() const override;
    QString defXML() const override;

private:
    INDILocked<QString> format_;
    INDILocked<double> min_;
    INDILocked<double> max_;
    INDILocked<double> step_;
    INDILocked<double> value_{0.0};
};

class INDILightItem : public INDIItem {
public:
    using INDIItem::INDIItem;
    INDIState value() const { return value_.get(); }
    void setValue(INDIState v) { value_.set(v); }
    QString stringValue() const override;

private:
    INDILocked<INDIState> value_{INDIState::IDLE};
};

class INDIBLOBItem : public INDIItem {
public:
    using INDIItem::INDIItem;
    // Format and size of the latest member element received ("" and 0 until then).
    QString format() const { return format_.get(); }
    void setFormat(const QString &v) { format_.set(v); }
    qint64 size() const { return size_.get(); }
    void setSize(qint64 v) { size_.set(v); }
    // True from the start of a member element until its content has been stored (or failed).
    bool downloading() const { return downloading_.get(); }
    void setDownloading(bool v) { downloading_.set(v); }
    // The path of the file that holds the most recently received content; none before the first
    // arrives and after a frame that could not be decoded, inflated or written.
    std::optional<QString> value() const { return value_.get(); }
    void setValue(const std::optional<QString> &v) { value_.set(v); }

    // Always empty.
    QString stringValue() const override;

private:
    INDILocked<QString> format_;
    INDILocked<qint64> size_{0};
    INDILocked<bool> downloading_{false};
    INDILocked<std::optional<QString>> value_;
};
