#pragma once
// A small object with two interfaces that stands in for the server's objects in the layer's tests.
#include <thread>

#include "com/ComClasses.h"
#include "com/ComDeclare.h"

namespace orvik {

// Interfaces are declared in the layer's namespace, where their proxies are specialised.
#define ORVIK_COM_METHODS_ITestAlpha(M) \
    M(Alpha, (int* value), (value))     \
    M(RunsOn, (std::thread::id * thread), (thread))
ORVIK_COM_INTERFACE(ITestAlpha, IUnknown, 0x6B1D0C01, 0x5A3E, 0x4F7B, 0x9A, 0x10, 0x00, 0x11, 0x22, 0x33,
                    0x44, 0x01)
#define ORVIK_COM_METHODS_ITestBeta(M) M(Beta, (int* value), (value))
ORVIK_COM_INTERFACE(ITestBeta, IUnknown, 0x6B1D0C02, 0x5A3E, 0x4F7B, 0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44,
                    0x02)

namespace test {

using orvik::ITestAlpha;
using orvik::ITestBeta;

class TTestThing : public TComObject<ITestAlpha, ITestBeta> {
public:
    explicit TTestThing(int* destroyed, std::thread::id* destroyedOn = nullptr)
        : FDestroyed(destroyed), FDestroyedOn(destroyedOn) {}
    ~TTestThing() override {
        ++*FDestroyed;
        if (FDestroyedOn) *FDestroyedOn = std::this_thread::get_id();
    }
    HRESULT Alpha(int* value) override {
        *value = 1;
        return S_OK;
    }
    HRESULT RunsOn(std::thread::id* thread) override {
        *thread = std::this_thread::get_id();
        return S_OK;
    }
    HRESULT Beta(int* value) override {
        *value = 2;
        return S_OK;
    }

private:
    int* FDestroyed;
    std::thread::id* FDestroyedOn;
};

// The test class: TTestThing made by its own class factory.
inline constexpr CLSID CLSID_TestThing{
    0x6B1D0C10, 0x5A3E, 0x4F7B, {0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x10}};
inline constexpr const char* TestThingProgID = "Test.Thing.1";

// Each object made counts itself into *destroyed when it goes.
inline ComPtr<IClassFactory> MakeTestThingFactory(int* destroyed) {
    return MakeClassFactory([destroyed] {
        const ComPtr<ITestAlpha> thing = MakeComObject<ITestAlpha, TTestThing>(destroyed);
        return ComPtr<IUnknown>(thing.Get());
    });
}

// The int a method of the test interfaces gives, or -1 when it fails.
template <typename I>
int Value(I* object, HRESULT (I::*method)(int*)) {
    int v = -1;
    return SUCCEEDED((object->*method)(&v)) ? v : -1;
}

}  // namespace test
}  // namespace orvik
