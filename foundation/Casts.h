#pragma once
// The down-cast of a hot path whose object is nearly always of exactly the type asked for.
#include <typeinfo>

namespace orvik {

// The exact type is compared first, far cheaper than the hierarchy search of a dynamic_cast, which
// still answers for a derived type or another type (null).
template <class T, class U>
T* ExactOrDynamicCast(U* object) {
    if (!object) return nullptr;
    if (typeid(*object) == typeid(T)) return static_cast<T*>(object);
    return dynamic_cast<T*>(object);
}

}  // namespace orvik
