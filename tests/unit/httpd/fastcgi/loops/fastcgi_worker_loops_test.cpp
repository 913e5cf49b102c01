// The FastCGI worker on the engine's inline mode: several event loops,
// completions inline when the result is there, else on the socket's loop
// (the client's and the responder's loops differ).
#include "net/EventLoops.h"

namespace {
// Before the first test starts the engine.
const bool g_loops = [] {
    QelNetEngine::EventLoops::Configure(3);
    return true;
}();
}  // namespace

#include "unit/httpd/fastcgi/FastCgiWorkerCases.h"

TEST(FastCgiLoopMode, EngineRunsEventLoops)
{
    NetTest::EnsureNet();
    EXPECT_TRUE(g_loops && QelNetEngine::EventLoops::Enabled());
}
