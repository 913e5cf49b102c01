// The process-wide copy of the native engine's operating-system constant
// table. The table itself lives in the engine (GetSystemDefines); the
// program links either the static engine or libqelepoll.so, and this class
// copies the 44 values once on first use.
#pragma once

#include "engine/qelepoll.h"

#include <cstdint>

namespace QelCommon {

// Table positions, in the engine's order.
enum class Def : int {
    AfInet, AfInet6, AfUnix, AfLocal, AfPacket,
    SolSocket, IpProtoTcp, SockStream, SockDgram, SolTcp,
    IpProtoUdp, IpProtoIp, IpProtoIpv6, Ipv6V6Only,
    SoSndBuf, SoRcvBuf, SoSndTimeo, SoRcvTimeo, SoLinger, SoReuseAddr, SoReusePort, SoError,
    TcpNoDelay, TcpCork, TcpDeferAccept,
    MsgOob, MsgPeek, MsgWaitAll, MsgDontWait, MsgNoSignal,
    ONonBlock, OCreat, OExcl, OAppend,
    SysGetTid, PrSetName, PrGetName, SigSetMask, PathMax,
    ScOpenMax, ScPhysPages, ScPageSize, ScAvPhysPages, RlimitNoFile,
    Count
};
static_assert(static_cast<int>(Def::Count) == 44);

class OsDefs {
public:
    // The engine's export, as it is.
    static const ::Defs* GetSystemDefines() noexcept { return ::GetSystemDefines(); }
    // The copy made on first use; never changed afterwards.
    static const ::Defs& Defs() noexcept;
    static int32_t Get(Def index) noexcept { return Defs().values[static_cast<int>(index)]; }
};

}  // namespace QelCommon
