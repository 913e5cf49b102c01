// Binds the network engine to the native engine linked into this program
// (QelHttpd and the unit tests link the static engine). Only this header
// names the engine's symbols, so only programs that include it need them.
#pragma once

#include "engine/qelepoll.h"
#include "engine/qelepoll_loops.h"
#include "net/EngineBinding.h"

namespace QelNetEngine {

// True when the table was installed now or was already installed.
inline bool BindStatic() noexcept
{
    EngineFunctions f;
    f.QelEpoll_Init = &::QelEpoll_Init;
    f.QelEpoll_Start = &::QelEpoll_Start;
    f.QelEpoll_IsRunning = &::QelEpoll_IsRunning;
    f.QelEpoll_Close = &::QelEpoll_Close;
    f.QelEpoll_Listen = &::QelEpoll_Listen;
    f.QelEpoll_Remove = &::QelEpoll_Remove;
    f.QelNowMsec = &::QelNowMsec;
    f.Qel_Accept_Init = &::Qel_Accept_Init;
    f.Qel_Accept_Add = &::Qel_Accept_Add;
    f.Qel_Accept_Remove = &::Qel_Accept_Remove;
    f.Qel_Tcp_WriteByteAsync = &::Qel_Tcp_WriteByteAsync;
    f.Qel_Tcp_WriteFileAsync = &::Qel_Tcp_WriteFileAsync;
    f.QelEpoll_UseLoops = &::QelEpoll_UseLoops;
    f.QelEpoll_LoopCount = &::QelEpoll_LoopCount;
    f.QelEpoll_RunOnLoop = &::QelEpoll_RunOnLoop;
    f.QelEpoll_CurrentLoop = &::QelEpoll_CurrentLoop;
    f.QelEpoll_ConnectWait = &::QelEpoll_ConnectWait;
    f.QelEpoll_ForgetClosing = &::QelEpoll_ForgetClosing;
    f.QelEpoll_ListenEdge = &::QelEpoll_ListenEdge;
    f.QelEpoll_PlaceOnLoop = &::QelEpoll_PlaceOnLoop;
    f.QelEpoll_LoopOf = &::QelEpoll_LoopOf;
    return EngineBinding::Install(f) || EngineBinding::IsBound();
}

}  // namespace QelNetEngine
