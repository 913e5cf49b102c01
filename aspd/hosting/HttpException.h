// An error that carries an HTTP status code, raised by applications and
// by the worker request; the caller of the runtime turns it into an
// error page with that status.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace QelAspd::Hosting {

class HttpException : public std::runtime_error {
public:
    // Code 500.
    explicit HttpException(const std::string& message);
    HttpException(int httpCode, const std::string& message);
    HttpException(int httpCode, const std::string& message, std::exception_ptr inner);

    int GetHttpCode() const noexcept { return _httpCode; }
    std::exception_ptr InnerException() const noexcept { return _inner; }
    // An HTML fragment describing the error; every caller text in it is
    // escaped.
    std::string GetHtmlErrorMessage() const;

private:
    int _httpCode;
    std::exception_ptr _inner;
};

}  // namespace QelAspd::Hosting
