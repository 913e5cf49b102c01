/*
 * Holds one process-wide table of engine entry points: Install copies a complete table into static
 * storage and then publishes its address, which Table reads without a lock.
 */
#include "net/EngineBinding.h"

#include <atomic>

namespace QelNetEngine {

namespace {
EngineFunctions g_table;
std::atomic<bool> g_claimed{false};
std::atomic<const EngineFunctions*> g_installed{nullptr};
}  // namespace

bool EngineFunctions::Complete() const noexcept
{
    return QelEpoll_Init && QelEpoll_Start && QelEpoll_IsRunning && QelEpoll_Close && QelEpoll_Listen &&
           QelEpoll_Remove && QelNowMsec && Qel_Accept_Init && Qel_Accept_Add && Qel_Accept_Remove &&
           Qel_Tcp_WriteByteAsync && Qel_Tcp_WriteFileAsync;
}

bool EngineBinding::Install(const EngineFunctions& functions) noexcept
{
    // Completeness is tested before the claim, so an incomplete table does not use up the single
    // install.
    if (!functions.Complete() || g_claimed.exchange(true))
        return false;
    g_table = functions;
    // Pairs with the acquire load in Table: a thread that sees the pointer also sees the filled
    // entries.
    g_installed.store(&g_table, std::memory_order_release);
    return true;
}

bool EngineBinding::IsBound() noexcept { return Table() != nullptr; }

const EngineFunctions* EngineBinding::Table() noexcept { return g_installed.load(std::memory_order_acquire); }

}  // namespace QelNetEngine
