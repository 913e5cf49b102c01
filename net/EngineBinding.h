// The table of the native engine's C functions that the network engine
// calls through. The network engine never names the engine's symbols: a
// program fills this table once at start, from the engine linked into it
// (EngineBindStatic.h) or from libqelepoll.so loaded at run time
// (EngineBindDynamic.h).
#pragma once

#include "engine/qelepoll.h"
#include "engine/qelepoll_loops.h"

namespace QelNetEngine {

struct EngineFunctions {
    int (*QelEpoll_Init)() = nullptr;
    int (*QelEpoll_Start)() = nullptr;
    bool (*QelEpoll_IsRunning)() = nullptr;
    void (*QelEpoll_Close)() = nullptr;
    int (*QelEpoll_Listen)(int, int, void*, QelEpoll_Event_Callback, int) = nullptr;
    void (*QelEpoll_Remove)(int, int) = nullptr;
    int64_t (*QelNowMsec)() = nullptr;
    void (*Qel_Accept_Init)() = nullptr;
    int (*Qel_Accept_Add)(int, AcceptEventCallback) = nullptr;
    void (*Qel_Accept_Remove)(int) = nullptr;
    void (*Qel_Tcp_WriteByteAsync)(int, const void*, size_t, const void*, size_t, void*,
                                   Qel_TcpWrite_Complete_Callback, int) = nullptr;
    void (*Qel_Tcp_WriteFileAsync)(int, const void*, size_t, int, off_t, size_t, void*,
                                   Qel_TcpWrite_Complete_Callback, int) = nullptr;

    // The inline multi-loop mode: only an engine linked into the program
    // offers it; left null when bound from the shared library.
    int (*QelEpoll_UseLoops)(int) = nullptr;
    int (*QelEpoll_LoopCount)() = nullptr;
    int (*QelEpoll_RunOnLoop)(int, QelEpoll_LoopStep, void*) = nullptr;
    int (*QelEpoll_CurrentLoop)() = nullptr;
    int (*QelEpoll_ConnectWait)(int, void*, QelEpoll_Connect_Callback, int) = nullptr;
    void (*QelEpoll_ForgetClosing)(int) = nullptr;
    int (*QelEpoll_ListenEdge)(int, void*, QelEpoll_Event_Callback, int, int) = nullptr;
    int (*QelEpoll_PlaceOnLoop)(int, int) = nullptr;
    int (*QelEpoll_LoopOf)(int) = nullptr;

    // Every entry of the shared library's interface is set.
    bool Complete() const noexcept;
};

class EngineBinding {
public:
    // Installs the table once. False (and nothing changes) when a table is
    // already installed or this one is incomplete. Call before any thread
    // uses the network engine.
    static bool Install(const EngineFunctions& functions) noexcept;
    static bool IsBound() noexcept;
    // The installed table; null before Install.
    static const EngineFunctions* Table() noexcept;
};

}  // namespace QelNetEngine
