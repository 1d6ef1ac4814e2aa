#include "rest/RESTClient.h"

#include "indy/CurlSession.h"

namespace rest {

void TRESTRequestParameterList::AddItem(const std::string &name, const std::string &value,
                                        TRESTRequestParameterKind kind)
{
    for (auto &item : items_)
        if (item.Name == name && item.Kind == kind) {
            item.Value = value;
            return;
        }
    items_.push_back({name, value, kind});
}

TRESTClient::TRESTClient(rtl::TComponent *owner) : rtl::TComponent(owner) {}
TRESTClient::TRESTClient(const std::string &baseURL) : rtl::TComponent(nullptr), BaseURL(baseURL) {}
TRESTClient::~TRESTClient() = default;

net::CurlSession &TRESTClient::Session()
{
    if (!session_) session_ = std::make_unique<net::CurlSession>();
    return *session_;
}

TRESTRequest::TRESTRequest(rtl::TComponent *owner) : rtl::TComponent(owner), Response(new TRESTResponse) {}
TRESTRequest::~TRESTRequest() { delete Response; }

void TRESTRequest::ClearBody()
{
    bodyStream_ = nullptr;
    bodyText_.clear();
    hasBody_ = false;
    bodyContentType_.clear();
}

void TRESTRequest::AddBody(rtl::TStream *body, const std::string &contentType)
{
    ClearBody();
    bodyStream_ = body;
    hasBody_ = true;
    bodyContentType_ = contentType;
}

void TRESTRequest::AddBody(const std::string &body, const std::string &contentType)
{
    ClearBody();
    bodyText_ = body;
    hasBody_ = true;
    bodyContentType_ = contentType;
}

std::string TRESTRequest::GetFullRequestURL() const { return Client ? Client->BaseURL + Resource : Resource; }

void TRESTRequest::Execute() { throw ERESTException("not yet available"); }

std::string RESTRequestMethodToString(TRESTRequestMethod method)
{
    switch (method) {
    case rmPOST: return "POST";
    case rmPUT: return "PUT";
    case rmGET: return "GET";
    case rmDELETE: return "DELETE";
    case rmPATCH: return "PATCH";
    }
    return "GET";
}

} // namespace rest
