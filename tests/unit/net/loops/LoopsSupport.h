// Starts the network engine once in its inline mode with three loops, the
// set-up every test of this folder shares.
#pragma once

#include "net/EngineBindStatic.h"
#include "net/EventLoops.h"
#include "net/NetCore.h"

#include <gtest/gtest.h>

#include <csignal>

namespace NetTest {

inline void EnsureLoops()
{
    static const bool ready = [] {
        std::signal(SIGPIPE, SIG_IGN);
        QelNetEngine::BindStatic();
        QelNetEngine::EventLoops::Configure(3);
        QelNetEngine::NetCore::Start();
        return QelNetEngine::EventLoops::Enabled();
    }();
    ASSERT_TRUE(ready);
}

}  // namespace NetTest
