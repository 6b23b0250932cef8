#pragma once

// The constants holder of the knpush module. The module declares no
// constants, so there is nothing to hold and nothing to set up.
class knpushConstants {
public:
    // The class initialiser: does nothing.
    static void initialize() {}
};
