#pragma once
// The product IDs the kit lists and the camera class that answers each. The model classes register
// themselves here (registerBuiltInCameraClasses); a product ID without a class opens as unknown.

#include <functional>

class CCameraBase;

namespace zwo {

constexpr int kZwoVendorId = 0x03C3;
constexpr int kProductCount = 38;
extern const int kProductIds[kProductCount];

using CameraFactory = std::function<CCameraBase *()>;
// Binds `productId` to a class; an empty factory removes the binding. Returns false for an ID outside
// the table.
bool registerCameraClass(int productId, CameraFactory factory);
// The classes built into the kit; the call interface registers them once, at first use.
void registerBuiltInCameraClasses();
bool isKnownProductId(int productId);

} // namespace zwo
