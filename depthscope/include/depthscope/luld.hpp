#pragma once
// The limit-up/limit-down price band of the symbol.

namespace depthscope {

// The server's LULD message also carries an indicator; the band does not keep it.
struct LuldUpdate {
    double limit_up = 0.0;
    double limit_down = 0.0;

    bool operator==(const LuldUpdate&) const = default;
};

}  // namespace depthscope
