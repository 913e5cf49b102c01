/*
 * Calls StdioGuard before anything else, then exits with StateServer::Main's status.
 */
#include "common/StdioGuard.h"
#include "stated/StateServer.h"

int main(int argc, char** argv)
{
    QelCommon::StdioGuard();
    return QelState::StateServer::Main(argc, argv);
}
