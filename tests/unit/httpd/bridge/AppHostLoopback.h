// A site on a loopback listener whose application host is a fake upstream:
// the set-up the bridge's relay tests share. Each suite names its site and
// sets the bridge's limits for its own tests.
#pragma once

#include "unit/httpd/LoopbackServer.h"
#include "unit/httpd/SiteFixture.h"
#include "unit/httpd/bridge/FakeUpstream.h"

#include "httpd/bridge/BridgeBase.h"
#include "httpd/intake/RequestPreprocessor.h"
#include "httpd/sites/HttpdHostPool.h"

#include <gtest/gtest.h>

#include <string>

namespace BridgeTest {

class AppHostLoopback : public ::testing::Test {
protected:
    explicit AppHostLoopback(std::string siteName) : siteName_(std::move(siteName)) {}

    static void UseLimits(const QelHttpd::Bridge::BridgeBase::Limits& limits)
    {
        NetTest::EnsureNet();
        QelHttpd::Bridge::BridgeBase::SetLimits(limits);
    }
    static void TearDownTestSuite() { QelHttpd::Bridge::BridgeBase::SetLimits({}); }

    void SetUp() override { QelHttpd::RequestPreprocessor::SetLimits(QelHttpd::RequestPreprocessor::Limits{}); }
    void TearDown() override { QelHttpd::HttpdHostPool::Clear(); }

    // A site on the test's listener whose application host is `appPort`.
    void UseAppHost(uint16_t appPort)
    {
        QelHttpd::HttpdHostPool::Clear();
        QelHttpd::HttpdHostPool::AddHost(MakeSite(
            dir_, siteName_, "port=" + std::to_string(server_.port) + "\napp.port=" + std::to_string(appPort)));
    }

    Peer Client() { return Peer(NetTest::ConnectTo(server_.port)); }

    const std::string siteName_;
    TempDir dir_;
    LoopbackServer server_;
};

}  // namespace BridgeTest
