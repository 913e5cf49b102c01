/*
 * Runs the stdio guard, then the server, whose result becomes the exit code.
 */
#include "common/StdioGuard.h"
#include "httpd/core/HttpdEntry.h"

int main()
{
    QelCommon::StdioGuard();
    return QelHttpd::HttpdEntry::Main();
}
