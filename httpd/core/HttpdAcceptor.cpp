#include "httpd/core/HttpdAcceptor.h"

#include "common/UniqueFd.h"

namespace QelHttpd {

void HttpdAcceptor::OnAcceptEvent(int fd, bool /*isSsl*/, const QelCommon::QelNetAddress& /*remote*/)
{
    QelCommon::UniqueFd connection(fd);
}

}  // namespace QelHttpd
