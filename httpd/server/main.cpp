/*
 * Process entry: StdioGuard comes first, then HttpdEntry::Main's result becomes the exit status.
 */
#include "common/StdioGuard.h"
#include "httpd/server/HttpdEntry.h"

int main()
{
    QelCommon::StdioGuard();
    return QelHttpd::HttpdEntry::Main();
}
