#pragma once
// QKGuider: a marker for devices that can guide. QKCamera is one; it has no operations.

class QKGuider {
public:
    virtual ~QKGuider() = default;
};
