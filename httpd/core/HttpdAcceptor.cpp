#include "httpd/core/HttpdAcceptor.h"

#include "common/UniqueFd.h"

namespace QelHttpd {

void HttpdAcceptor::OnAcceptEvent(int fd, bool /*isSsl*/, const QelNetEngine::NetEndpoint& /*remote*/)
{
    QelCommon::UniqueFd connection(fd);
}

}  // namespace QelHttpd
