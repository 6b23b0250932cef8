#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/QZDataBase.h"
#include "devices/QZRareFields.h"
#include "platform/Value.h"

class QZSafeDictionary;
class IVOKMsg;

// The owner of a device that was shared with the user.
class QZDataDeviceOwner : public QZDataBase {
public:
    // None unless `object` is a dictionary. userid is read as a number
    // (numeric text converted) and kept as its decimal text; nickname and icon
    // as texts.
    static std::shared_ptr<QZDataDeviceOwner> dataWithJSONObject(const platform::Value& object);

    const std::optional<std::string>& userid() const { return userid_; }
    void setUserid(std::optional<std::string> v) { userid_ = std::move(v); }
    const std::optional<std::string>& nickname() const { return nickname_; }
    void setNickname(std::optional<std::string> v) { nickname_ = std::move(v); }
    const std::optional<std::string>& icon() const { return icon_; }
    void setIcon(std::optional<std::string> v) { icon_ = std::move(v); }

private:
    std::optional<std::string> userid_;
    std::optional<std::string> nickname_;
    std::optional<std::string> icon_;
};

// A sub-device description: did, name, model and code table, kept as they
// arrive whatever their type (null when absent).
class QZDataDeviceExtra : public QZDataBase {
public:
    static std::shared_ptr<QZDataDeviceExtra> dataWithJSONObject(const platform::Value& object);

    const platform::Value& sdid() const { return sdid_; }
    void setSdid(platform::Value v) { sdid_ = std::move(v); }
    const platform::Value& sdname() const { return sdname_; }
    void setSdname(platform::Value v) { sdname_ = std::move(v); }
    const platform::Value& sdmodel() const { return sdmodel_; }
    void setSdmodel(platform::Value v) { sdmodel_ = std::move(v); }
    const platform::Value& sdcodes() const { return sdcodes_; }
    void setSdcodes(platform::Value v) { sdcodes_ = std::move(v); }

private:
    platform::Value sdid_;
    platform::Value sdname_;
    platform::Value sdmodel_;
    platform::Value sdcodes_;
};

// The plain record of one device as the cloud's device list reports it.
// Fields not in the reply keep their zero value (absent text, 0, NO).
class QZDataDevice : public QZDataBase {
public:
    // Bit of permitLevel that marks a read-only share.
    static constexpr std::int64_t kPermitReadOnlyBit = 32;

    // One entry of the device-list reply; none when it is not a dictionary.
    // A value of the wrong type leaves its field at zero.
    static std::shared_ptr<QZDataDevice> dataWithJSONObject(const platform::Value& object);
    // The same, taking the entry's parts over instead of copying them.
    static std::shared_ptr<QZDataDevice> dataWithJSONObject(platform::Value&& object);
    // The same into a record the caller made (a device object that is to
    // become the device, say), taking the entry's parts over; NO, leaving
    // the record as it was, when the entry is not a dictionary.
    static bool readEntry(QZDataDevice& into, platform::Value&& object);

    // A record from the fields of a decoded local hello reply: did is the
    // signed decimal text of the 64-bit device id, token the token bytes read
    // as UTF-8 text, localip the sender's address; everything else zero.
    static std::shared_ptr<QZDataDevice> dataWithHello(std::int64_t deviceId,
                                                       const platform::Bytes& token,
                                                       std::string senderIp);
    // The same from the decoded hello reply itself (defined with the local
    // protocol, QZDataDevice+IvokMsg.cpp).
    static std::shared_ptr<QZDataDevice> dataWithIvokMsg(const IVOKMsg& msg);

    // A one-line description for logs: identity, model, flags and address.
    // The token never appears in it.
    std::string description() const;

    QZDataDevice() = default;
    QZDataDevice(const QZDataDevice&) = default;
    QZDataDevice(QZDataDevice&&) = default;
    QZDataDevice& operator=(const QZDataDevice&) = default;
    QZDataDevice& operator=(QZDataDevice&&) = default;
    virtual ~QZDataDevice() = default;

#define QZ_FIELD(type, name, setter) \
    const type& name() const { return name##_; } \
    void setter(type v) { name##_ = std::move(v); }
#define QZ_RARE_FIELD(type, name, setter) \
    const type& name() const { return rare_.get().name; } \
    void setter(type v) { rare_.set(&Rare::name, std::move(v)); }
    QZ_FIELD(std::optional<std::string>, did, setDid)
    QZ_FIELD(std::optional<std::string>, token, setToken)
    QZ_RARE_FIELD(double, longitude, setLongitude)
    QZ_RARE_FIELD(double, latitude, setLatitude)
    QZ_FIELD(std::optional<std::string>, name, setName)
    QZ_FIELD(std::optional<std::string>, model, setModel)
    QZ_RARE_FIELD(std::optional<std::string>, parent_id, setParent_id)
    QZ_RARE_FIELD(std::optional<std::string>, parent_model, setParent_model)
    QZ_FIELD(std::int64_t, pid, setPid)
    QZ_FIELD(bool, isOnline, setIsOnline)
    QZ_FIELD(bool, adminFlag, setAdminFlag)
    QZ_FIELD(bool, shareFlag, setShareFlag)
    QZ_FIELD(bool, resetFlag, setResetFlag)
    QZ_FIELD(platform::Value, prop, setProp)
    QZ_FIELD(std::optional<std::string>, localip, setLocalip)
    QZ_RARE_FIELD(std::shared_ptr<QZDataDeviceOwner>, owner, setOwner)
    QZ_FIELD(platform::Value, extra, setExtra)
    QZ_RARE_FIELD(std::int64_t, showMode, setShowMode)
    QZ_RARE_FIELD(std::optional<std::string>, desc, setDesc)
    QZ_FIELD(std::optional<std::string>, ssid, setSsid)
    QZ_FIELD(std::optional<std::string>, bssid, setBssid)
    QZ_RARE_FIELD(std::optional<std::string>, mac, setMac)
    QZ_RARE_FIELD(platform::Value, method, setMethod)
    QZ_RARE_FIELD(std::int64_t, rssi, setRssi)
    QZ_FIELD(std::int64_t, permitLevel, setPermitLevel)
#undef QZ_RARE_FIELD
#undef QZ_FIELD

private:
    // The record of one entry, made from the entry's own copy (its
    // containers are moved into the record).
    static std::shared_ptr<QZDataDevice> fromEntry(QZSafeDictionary&& dict);
    static void fill(QZDataDevice& into, QZSafeDictionary&& dict);

    // The fields most devices leave at zero: kept aside until one is set.
    struct Rare {
        double longitude = 0;
        double latitude = 0;
        std::optional<std::string> parent_id;
        std::optional<std::string> parent_model;
        std::shared_ptr<QZDataDeviceOwner> owner;
        std::int64_t showMode = 0;
        std::optional<std::string> desc;
        std::optional<std::string> mac;
        platform::Value method;  // a list, or null
        std::int64_t rssi = 0;
    };

    std::optional<std::string> did_;
    std::optional<std::string> token_;
    std::optional<std::string> name_;
    std::optional<std::string> model_;
    std::int64_t pid_ = 0;
    bool isOnline_ = false;
    bool adminFlag_ = false;
    bool shareFlag_ = false;
    bool resetFlag_ = false;
    platform::Value prop_;
    std::optional<std::string> localip_;
    platform::Value extra_;  // a dictionary, or null
    std::optional<std::string> ssid_;
    std::optional<std::string> bssid_;
    std::int64_t permitLevel_ = 0;
    QZRareFields<Rare> rare_;
};
