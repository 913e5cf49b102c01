// A loopback listener whose connections take the server's own road: the
// intake, the router and the sites of the host pool. The cached clock
// ticks while it lives; the host pool is cleared when it goes.
#pragma once

#include "unit/net/NetTestSupport.h"

#include "ClockTicker.h"

#include "httpd/core/HttpdAcceptor.h"
#include "httpd/core/HttpdHostPool.h"
#include "httpd/core/RequestPreprocessor.h"

#include <cstdint>
#include <thread>

struct LoopbackServer {
    LoopbackServer()
    {
        NetTest::EnsureNet();
        QelHttpd::RequestPreprocessor::SetLimits(QelHttpd::RequestPreprocessor::Limits{});
        clock = StartClockTicker();
        QelCommon::UniqueFd listener = NetTest::LoopbackListener();
        port = NetTest::PortOf(listener.Get());
        listenFd = listener.Release();
        QelHttpd::HttpdHostPool::Clear();
    }
    ~LoopbackServer()
    {
        if (started)
            QelNetEngine::NetCore::RemoveListener(listenFd);
        else
            ::close(listenFd);
        QelHttpd::HttpdHostPool::Clear();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Once the sites are in the host pool.
    void Start()
    {
        QelNetEngine::NetCore::AddListener_epoll(listenFd, false, &QelHttpd::HttpdAcceptor::OnAcceptEvent);
        started = true;
    }

    uint16_t port = 0;
    int listenFd = -1;
    bool started = false;
    std::jthread clock;
};
