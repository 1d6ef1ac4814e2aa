#include "indy/IdHTTP.h"

#include "indy/CurlSession.h"

namespace indy {

EIdHTTPProtocolException::EIdHTTPProtocolException(const std::string &message, int errorCode,
                                                   const std::string &errorMessage)
    : EIdHTTPException(message), ErrorCode(errorCode), ErrorMessage(errorMessage)
{
}

TIdHTTP::TIdHTTP(rtl::TComponent *owner) : rtl::TComponent(owner) {}
TIdHTTP::~TIdHTTP() = default;

std::string TIdHTTP::Post(const std::string &url, const rtl::TStringList &fields)
{
    return exchange("POST", url, EncodeForm(fields));
}

std::string TIdHTTP::Get(const std::string &url) { return exchange("GET", url, std::string()); }

std::string TIdHTTP::EncodeForm(const rtl::TStringList &) { return std::string(); }

std::string TIdHTTP::exchange(std::string, std::string, const std::string &)
{
    throw EIdHTTPException("not yet available");
}

} // namespace indy
