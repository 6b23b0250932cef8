#pragma once

#include <string>

// The public face of the analytics kit: class operations with which the
// host records page views and events, chooses an upload policy and reads the
// kit's device identifier.
class ZoStatSDK {
  public:
    ZoStatSDK() = delete;

    // The kit's device identifier: the identifier shared between the maker's
    // applications, or the empty text when its store holds none. No failure,
    // and it starts nothing else of the kit.
    static std::string getDeviceID();
};
