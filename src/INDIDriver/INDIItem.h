#pragma once
// The leaves of the INDI object model: one member of a property vector (INDIItem) in its five kinds.
//
// An item holds an owning reference to its property, so an item handed to a listener keeps its
// property, group and device usable for as long as the listener holds it, also after the server
// deleted them. The property's item list owns its items too; making an item does not append it.
//
// Texts: defXML is the one-member definition ("<defSwitch name='CONNECT'>On</defSwitch>\n"), oneXML
// the one-member value ("<oneSwitch name='CONNECT'>On</oneSwitch>\n"); the kind word comes from the
// property's type, names, labels and values are XML-escaped.
//
// Threads: the INDI client sets values on a connection's parser thread while devices read them on
// the main thread, so every field is read and written under the item's own small mutex (never held
// while anything else runs); getters return copies.

#include "INDIDriver/INDIEnums.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class INDIProperty;

class INDIItem {
public:
    INDIItem(std::shared_ptr<INDIProperty> property, const QString &name,
             const std::optional<QString> &label);
    virtual ~INDIItem() = default;
    INDIItem(const INDIItem &) = delete;
    INDIItem &operator=(const INDIItem &) = delete;

    std::shared_ptr<INDIProperty> property() const;
    void setProperty(std::shared_ptr<INDIProperty> property);
    QString name() const;
    void setName(const QString &name);
    std::optional<QString> label() const;
    void setLabel(const std::optional<QString> &label);

    // The property's name, ".", the item's name: "CCD_EXPOSURE.CCD_EXPOSURE_VALUE".
    QString fullName() const;
    // The value as wire text; "Undefined" for a plain item.
    virtual QString stringValue() const;
    virtual QString defXML() const;
    QString oneXML() const;

protected:
    // The property's type text ("Undefined" when the item has no property).
    QString typeText() const;
    mutable std::mutex mutex_;

private:
    std::shared_ptr<INDIProperty> property_;
    QString name_;
    std::optional<QString> label_;
};

class INDITextItem : public INDIItem {
public:
    using INDIItem::INDIItem;
    QString value() const;
    void setValue(const QString &value);
    QString stringValue() const override;

private:
    QString value_;
};

class INDISwitchItem : public INDIItem {
public:
    using INDIItem::INDIItem;
    bool value() const;
    void setValue(bool value);
    // "On" or "Off".
    QString stringValue() const override;

private:
    bool value_ = false;
};

class INDINumberItem : public INDIItem {
public:
    // The only way to make a number item: its format and limits are always known. The format is
    // stored and written back in the definition only; it never shapes the value, and the limits are
    // never enforced.
    INDINumberItem(std::shared_ptr<INDIProperty> property, const QString &name, const QString &format,
                   double min, double max, double step, const std::optional<QString> &label);

    QString format() const;
    void setFormat(const QString &format);
    double min() const;
    void setMin(double min);
    double max() const;
    void setMax(double max);
    double step() const;
    void setStep(double step);
    double value() const;
    void setValue(double value);
    // The value by "%g" in the C locale.
    QString stringValue() const override;
    QString defXML() const override;

private:
    QString format_;
    double min_;
    double max_;
    double step_;
    double value_ = 0.0;
};

class INDILightItem : public INDIItem {
public:
    using INDIItem::INDIItem;
    INDIState value() const;
    void setValue(INDIState value);
    QString stringValue() const override;

private:
    INDIState value_ = INDIState::IDLE;
};

class INDIBLOBItem : public INDIItem {
public:
    using INDIItem::INDIItem;
    // Format and size of the latest member element received ("" and 0 until then).
    QString format() const;
    void setFormat(const QString &format);
    qint64 size() const;
    void setSize(qint64 size);
    // True from the start of a member element until its content has been stored (or failed).
    bool downloading() const;
    void setDownloading(bool downloading);
    // The path of the file that holds the most recently received content; none before the first
    // arrives and after a frame that could not be decoded, inflated or written.
    std::optional<QString> value() const;
    void setValue(const std::optional<QString> &value);
    // Always empty.
    QString stringValue() const override;

private:
    QString format_;
    qint64 size_ = 0;
    bool downloading_ = false;
    std::optional<QString> value_;
};
