// Why no upstream connection could be had (the local bridge, the reverse
// proxy): the text for the system log, and whether the server ran out of
// descriptors for it. That shortage is the server's own, not the
// upstream's: the client gets the connection cap's 503, not a 502.
#pragma once

#include "common/UnixSocketApis.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace QelHttpd::Bridge {

struct UpstreamFailure {
    UpstreamFailure() = default;
    UpstreamFailure(std::string message, bool outOfDescriptors = false)
        : Message(std::move(message)), OutOfDescriptors(outOfDescriptors)
    {
    }
    UpstreamFailure(const char* message) : Message(message) {}

    // A socket call's error: its number and text follow the message.
    static UpstreamFailure OfErrno(std::string message, int error)
    {
        message += " errno:" + std::to_string(error) + " (" + std::generic_category().message(error) + ")";
        return {std::move(message), QelCommon::UnixSocketApis::OutOfDescriptors(error)};
    }
    // A connect that threw: a socket that could not be made carries its
    // errno (std::system_error).
    static UpstreamFailure Of(const std::exception& error)
    {
        const auto* system = dynamic_cast<const std::system_error*>(&error);
        return {error.what(), system && QelCommon::UnixSocketApis::OutOfDescriptors(system->code().value())};
    }

    std::string Message;
    bool OutOfDescriptors = false;
};

}  // namespace QelHttpd::Bridge
