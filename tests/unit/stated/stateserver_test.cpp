/*
 * Checks how the state server takes its configuration path from the environment and how an escaped
 * error ends its run. DaemonWatch keeps its state for the whole process, so the second test resets
 * it before and after.
 */
#include "common/DaemonWatch.h"
#include "stated/StateServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

using QelCommon::DaemonWatch;
using QelState::StateServer;

TEST(StateServer, ConfigVariableIsReadAndRemoved)
{
    ::setenv("QEL_STATED_CONFIG", "/opt/qel/stated.xml", 1);
    EXPECT_EQ(StateServer::TakeConfigPath(), "/opt/qel/stated.xml");
    EXPECT_EQ(std::getenv("QEL_STATED_CONFIG"), nullptr);  // no child would see it
    ::setenv("QEL_STATED_CONFIG", "", 1);
    // An empty variable counts as not set, yet it is removed too.
    EXPECT_EQ(StateServer::TakeConfigPath(), std::nullopt);
    EXPECT_EQ(std::getenv("QEL_STATED_CONFIG"), nullptr);
    EXPECT_EQ(StateServer::TakeConfigPath(), std::nullopt);
    EXPECT_EQ(std::string(StateServer::kNotSetText).size(), 28u);
}

TEST(StateServer, TerminatingErrorEndsTheWatch)
{
    DaemonWatch::Reset();
    const auto error = std::make_exception_ptr(std::runtime_error("escaped"));
    StateServer::CurrentDomain_UnhandledException(error, false);
    EXPECT_FALSE(DaemonWatch::ExitRequested());
    StateServer::CurrentDomain_UnhandledException(error, true);
    EXPECT_TRUE(DaemonWatch::ExitRequested());
    DaemonWatch::RecordParent();
    // Without the stop request made above, this call could hold up the test.
    StateServer::Runner();  // returns at once: the stop was asked for before
    DaemonWatch::Reset();
}
