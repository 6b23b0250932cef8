#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

// The message tree of the statistics upload. Every message renders itself as
// a JSON-ready dictionary through getSource(), or as a null value when it has
// nothing to say; containers keep only the renderings that are non-empty
// dictionaries, so nothing is ever sent as an empty object.
class ZoASendMessageJsonBase {
  public:
    virtual ~ZoASendMessageJsonBase() = default;

    // A dictionary, or a null value for nothing. The base has nothing.
    virtual platform::Value getSource() const { return {}; }

    // A time in seconds written as whole milliseconds ("%.0f" of t × 1000:
    // rounded to the nearest, no exponent). A missing time is "0".
    static std::string millisecondText(std::optional<double> seconds);

    // Whether `v` is a dictionary with at least one entry.
    static bool isNonEmptyDictionary(const platform::Value& v) {
        return v.isDictionary() && !v.empty();
    }
};

// One event line of a custom or basic category.
class ZoASMJCustomStatItem : public ZoASendMessageJsonBase {
  public:
    ZoASMJCustomStatItem(std::string key, std::optional<std::string> type, std::string value,
                         platform::Value param = {});

    const std::string& strKey() const { return strKey_; }
    const std::optional<std::string>& strType() const { return strType_; }
    const std::string& strValue() const { return strValue_; }
    const platform::Value& dicParam() const { return dicParam_; }

    // Nothing unless key and value are non-empty; else {"key", "type" (when
    // there is one), "value", "params" (when a non-empty dictionary)}.
    platform::Value getSource() const override;

  private:
    std::string strKey_;
    std::optional<std::string> strType_;
    std::string strValue_;
    platform::Value dicParam_;
};

// What the categories of a package share: a fixed or given name and the
// renderings of the items added, in order.
class ZoASMJCategoryBase : public ZoASendMessageJsonBase {
  public:
    const std::string& strCategory() const { return strCategory_; }
    const platform::List& arrValues() const { return arrValues_; }

    // Appends the item's rendering when it is a non-empty dictionary.
    void addItem(const ZoASendMessageJsonBase& item);
    void addItem(const std::shared_ptr<ZoASendMessageJsonBase>& item) {
        if (item) addItem(*item);
    }

    // Nothing without values; else {"category", "values"}.
    platform::Value getSource() const override;

  protected:
    explicit ZoASMJCategoryBase(std::string category) : strCategory_(std::move(category)) {}

  private:
    std::string strCategory_;
    platform::List arrValues_;
};

// A category named by the host.
class ZoASMJCustomCategory : public ZoASMJCategoryBase {
  public:
    static constexpr const char* kDefaultCategory = "default_category";
    ZoASMJCustomCategory() : ZoASMJCategoryBase(kDefaultCategory) {}
    explicit ZoASMJCustomCategory(std::string category) : ZoASMJCategoryBase(std::move(category)) {}
};

// The kit's basic facts.
class ZoASMJBasicCategory : public ZoASMJCategoryBase {
  public:
    static constexpr const char* kCategory = "zostat_basic";
    ZoASMJBasicCategory() : ZoASMJCategoryBase(kCategory) {}
};

// The sessions of a package.
class ZoASMJTimeCategory : public ZoASMJCategoryBase {
  public:
    static constexpr const char* kCategory = "zostat_session";
    ZoASMJTimeCategory() : ZoASMJCategoryBase(kCategory) {}
};

// One session.
class ZoASMJTimeStatItem : public ZoASendMessageJsonBase {
  public:
    ZoASMJTimeStatItem(std::optional<double> start, std::optional<double> end)
        : nStart_(start), nEnd_(end) {}

    std::optional<double> nStart() const { return nStart_; }
    std::optional<double> nEnd() const { return nEnd_; }
    const platform::Value& dicParam() const { return dicParam_; }

    // Merges the entries of `param` into the session's parameters (later keys
    // replace earlier ones).
    void addParam(const platform::Value& param);

    // Nothing unless both times are set; else {"start", "end"} as millisecond
    // texts, then the parameters when there are any (a parameter named "start"
    // or "end" replaces the time), else "env" with the current network type.
    platform::Value getSource() const override;

  private:
    std::optional<double> nStart_;
    std::optional<double> nEnd_;
    platform::Value dicParam_;
};

// The page views of a package.
class ZoASMJPVCategory : public ZoASendMessageJsonBase {
  public:
    static constexpr const char* kCategory = "zostat_pv";

    const std::string& strCategory() const { return strCategory_; }
    const std::vector<std::string>& arrIndex() const { return arrIndex_; }
    const std::vector<std::vector<std::int64_t>>& arrValues() const { return arrValues_; }

    // Appends a non-empty page name.
    void addIndex(const std::string& name);
    // Appends a non-empty list of zero-based positions into the page names.
    void addValue(const std::vector<std::int64_t>& positions);

    // Nothing unless both lists hold something; else {"category", "index": the
    // names joined with ",", "values": per session the one-based positions
    // joined with "," (negative positions write nothing)}.
    platform::Value getSource() const override;

  private:
    std::string strCategory_ = kCategory;
    std::vector<std::string> arrIndex_;
    std::vector<std::vector<std::int64_t>> arrValues_;
};

// One day bucket: its categories and the times of its first and last events.
class ZoASMJPackage : public ZoASendMessageJsonBase {
  public:
    std::optional<double> nStart() const { return nStart_; }
    std::optional<double> nEnd() const { return nEnd_; }
    const std::vector<std::shared_ptr<ZoASendMessageJsonBase>>& arrContent() const {
        return arrContent_;
    }

    void setTsWithStart(double start, double end) {
        nStart_ = start;
        nEnd_ = end;
    }
    // Appends the category object itself (rendered with the package).
    void addCategory(std::shared_ptr<ZoASendMessageJsonBase> category);
    // The last custom category of that name (an empty name means
    // "default_category"), made and added on first use.
    std::shared_ptr<ZoASMJCustomCategory> getCustomCategory(const std::optional<std::string>& name);

    // Nothing without categories; else {"content": the categories that
    // render, "startTS", "endTS"}.
    platform::Value getSource() const override;

  private:
    std::optional<double> nStart_;
    std::optional<double> nEnd_;
    std::vector<std::shared_ptr<ZoASendMessageJsonBase>> arrContent_;
};

// The whole upload: {"stat_value": compact JSON text of the packages}.
class ZoASMJRoot : public ZoASendMessageJsonBase {
  public:
    static constexpr const char* kStatValueKey = "stat_value";

    const platform::List& arrLists() const { return arrLists_; }

    // Appends the package's rendering when it is a non-empty dictionary.
    void addPackage(const std::shared_ptr<ZoASMJPackage>& package);

    platform::Value getSource() const override;

  private:
    platform::List arrLists_;
};
