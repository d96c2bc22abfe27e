#pragma once
// A process-wide seam of the windows (message boxes, file dialogs): the implementation a test
// installed, else the default. Main thread only.
#include <utility>

namespace orvik {

template <class I>
class TSeam {
public:
    explicit TSeam(I& fallback) : FDefault(fallback) {}
    I& Get() const { return FInstalled ? *FInstalled : FDefault; }
    // nullptr: the default again. Returns the one it replaces.
    I* Install(I* installed) { return std::exchange(FInstalled, installed); }

private:
    I& FDefault;
    I* FInstalled = nullptr;
};

}  // namespace orvik
