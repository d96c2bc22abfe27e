#pragma once
// How an interface is declared: its methods are listed once, in a macro named
// ORVIK_COM_METHODS_<interface>(M) that writes M(name, (parameters), (arguments)) for each method,
// e.g. M(SetRate, (DWORD rate, DWORD* revised), (rate, revised)); then
// ORVIK_COM_INTERFACE(IThing, IUnknown, <the IID's eleven parts>) in namespace orvik yields the
// interface (pure virtual methods returning HRESULT) and its proxy (every method forwarded through
// TProxyBase::Forward). An interface derived from another one names its base; the proxy then
// forwards the base's methods too. Methods take in-arrays as std::span and give out-arrays and
// strings as owning containers (see ComInterfaces.h).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "com/ComProxy.h"

// The interface type with its identity, and the proxy class registered for its IID.
#define ORVIK_COM_DECLARE_METHOD(name, params, args) virtual HRESULT name params = 0;
#define ORVIK_COM_PROXY_METHOD(name, params, args)                     \
    HRESULT name params override {                                     \
        return this->Forward([&](Target* t) { return t->name args; }); \
    }

#define ORVIK_COM_INTERFACE(Name, Base, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)              \
    struct Name : Base {                                                                         \
        static constexpr ::orvik::IID InterfaceId{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}}; \
        ORVIK_COM_METHODS_##Name(ORVIK_COM_DECLARE_METHOD)                                       \
    };                                                                                           \
    ORVIK_COM_PROXY_CLASS(Name, ORVIK_COM_METHODS_##Name(ORVIK_COM_PROXY_METHOD))

// For an interface derived from one that is not IUnknown: the proxy forwards Base's list as well.
#define ORVIK_COM_INTERFACE_DERIVED(Name, Base, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)      \
    struct Name : Base {                                                                         \
        static constexpr ::orvik::IID InterfaceId{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}}; \
        ORVIK_COM_METHODS_##Name(ORVIK_COM_DECLARE_METHOD)                                       \
    };                                                                                           \
    ORVIK_COM_PROXY_CLASS(Name, ORVIK_COM_METHODS_##Base(ORVIK_COM_PROXY_METHOD)                 \
                                    ORVIK_COM_METHODS_##Name(ORVIK_COM_PROXY_METHOD))

// The proxy class of Name and its registration under Name's IID (at static initialisation of any
// program that includes the declaration).
#define ORVIK_COM_PROXY_CLASS(Name, methods)                               \
    template <>                                                            \
    class TInterfaceProxy<Name> final : public ::orvik::TProxyBase<Name> { \
    public:                                                                \
        using Target = Name;                                               \
        using ::orvik::TProxyBase<Name>::TProxyBase;                       \
        methods                                                            \
    };                                                                     \
    inline const bool ProxyClassRegistered_##Name =                        \
        ::orvik::RegisterProxyClass(Name::InterfaceId, &::orvik::MakeInterfaceProxy<Name>);
