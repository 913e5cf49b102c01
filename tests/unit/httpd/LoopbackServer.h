// The server's intake on a loopback listener for in-process tests: the
// engine started, the cached clock ticking, the listener registered with
// the acceptor, so connections take the server's own road (intake, router,
// the sites of the host pool); removed again when the object goes. The
// host pool starts and ends empty.
#pragma once

#include "unit/httpd/ClockTicker.h"
#include "unit/net/NetTestSupport.h"

#include "httpd/intake/HttpdAcceptor.h"
#include "httpd/intake/RequestPreprocessor.h"
#include "httpd/sites/HttpdHostPool.h"

#include <cstdint>
#include <thread>

struct LoopbackServer {
    LoopbackServer()
    {
        NetTest::EnsureNet();
        QelHttpd::RequestPreprocessor::SetLimits(QelHttpd::RequestPreprocessor::Limits{});
        QelHttpd::HttpdHostPool::Clear();
        clock = StartClockTicker();
        QelCommon::UniqueFd listener = NetTest::LoopbackListener();
        port = NetTest::PortOf(listener.Get());
        listenFd = listener.Release();
        QelNetEngine::NetCore::AddListener_epoll(listenFd, false, &QelHttpd::HttpdAcceptor::OnAcceptEvent);
    }
    ~LoopbackServer()
    {
        QelNetEngine::NetCore::RemoveListener(listenFd);
        QelHttpd::HttpdHostPool::Clear();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port = 0;
    int listenFd = -1;
    std::jthread clock;
};
