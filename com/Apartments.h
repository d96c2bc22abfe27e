#pragma once
// Apartments and the server's timers. Every object of the layer lives on the main thread and other
// threads reach it through the dispatcher, so initialising a thread only marks it (with a count, as
// the platform keeps one) and process security is a no-op that answers as the platform would once
// set. Group and keep-alive timers are the dispatcher's named timers, keyed by table handles.
#include <chrono>
#include <cstdint>
#include <functional>

#include "com/ComTypes.h"

namespace orvik {

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// The thread asked for the other model than the one it is initialised in (nothing is counted).
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHResult(0x80010106u);

// S_OK for the thread's first initialisation, S_FALSE for each further one (both counted: each needs
// its CoUninitialize), RPC_E_CHANGED_MODE for a change of model. CoInitialize is the apartment model.
HRESULT CoInitialize(void* reserved = nullptr);
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
// Takes back one initialisation of the calling thread; the last one unmarks it. Unbalanced: nothing.
void CoUninitialize();
// Whether the calling thread is initialised.
bool CoIsThreadInitialized();

inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD EOAC_NONE = 0x0;
inline constexpr DWORD EOAC_APPID = 0x8;

// Process security: there is no caller to check in one process, so nothing is set. The first call
// answers S_OK and every later one RPC_E_TOO_LATE, whatever the arguments (all may be left out).
HRESULT CoInitializeSecurity(const void* securityDescriptor = nullptr, std::int32_t authServiceCount = -1,
                             void* authServices = nullptr, void* reserved1 = nullptr,
                             DWORD authnLevel = RPC_C_AUTHN_LEVEL_DEFAULT,
                             DWORD impLevel = RPC_C_IMP_LEVEL_DEFAULT, void* authList = nullptr,
                             DWORD capabilities = EOAC_NONE, void* reserved3 = nullptr);

// The server window's timers, on the main dispatcher: the call runs on the main thread every
// interval until KillTimer. Setting a live id again replaces its call and period; a kill drops a
// tick that already fell due. The period is kept within the platform's 10 ms .. 0x7FFFFFFF ms.
// False when there is no main loop or it has quit.
bool SetTimer(std::uint32_t id, std::uint32_t intervalMs, std::function<void()> call);
void KillTimer(std::uint32_t id);

}  // namespace orvik
