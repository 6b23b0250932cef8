#pragma once

#include <string>

// A measured span: start and end in seconds since 1970, 0 while unset.
class ZoATimeModel {
  public:
    static constexpr const char* kStartKey = "START";
    static constexpr const char* kEndKey = "END";

    ZoATimeModel() = default;
    ZoATimeModel(double start, double end) : nStart_(start), nEnd_(end) {}

    // Sets the start (or the end) to the current time and answers it.
    double start();
    double end();
    // −1 when either end is unset or the end lies before the start; else the
    // span in seconds.
    double getTimeInterval() const;

    double nStart() const { return nStart_; }
    void setNStart(double v) { nStart_ = v; }
    double nEnd() const { return nEnd_; }
    void setNEnd(double v) { nEnd_ = v; }

    // "start:%f end:%f"
    std::string description() const;

    friend bool operator==(const ZoATimeModel&, const ZoATimeModel&) = default;

  private:
    double nStart_ = 0;
    double nEnd_ = 0;
};
