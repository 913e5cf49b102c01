/*
 * Runs StdioGuard first, then returns LogServMain::Main's result as the exit status.
 */
#include "common/StdioGuard.h"
#include "logd/LogServMain.h"

int main()
{
    QelCommon::StdioGuard();
    return QelLogServer::LogServMain::Main();
}
