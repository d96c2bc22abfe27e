#pragma once
// A small object with two interfaces that stands in for the engine's objects in the layer's tests.
#include "platform/com/ComObjects.h"

namespace orvik::test {

struct ITestAlpha : IUnknown {
    static constexpr IID InterfaceId{
        0x6B1D0C01, 0x5A3E, 0x4F7B, {0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01}};
    virtual int Alpha() = 0;
};
struct ITestBeta : IUnknown {
    static constexpr IID InterfaceId{
        0x6B1D0C02, 0x5A3E, 0x4F7B, {0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x02}};
    virtual int Beta() = 0;
};

class TTestThing : public TComObject<ITestAlpha, ITestBeta> {
public:
    explicit TTestThing(int* destroyed) : FDestroyed(destroyed) {}
    ~TTestThing() override { ++*FDestroyed; }
    int Alpha() override { return 1; }
    int Beta() override { return 2; }

private:
    int* FDestroyed;
};

}  // namespace orvik::test
