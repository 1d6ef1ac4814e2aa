// The browser authorization form: shows the provider's sign-in page in an embedded browser
// (Qt WebEngine) and takes the authorization code from the address the browser ends on.
#pragma once

#include "vcl/widgets/Forms.h"

#include <string>

class QWebEngineProfile;
class QWebEngineView;

// What an address tells about an authorization: a code (possibly empty), an error, or
// nothing yet.
enum class TRedirectOutcome { None, Code, Error };
// The rule of the form: with "code=" anywhere in the address, the code is the text after the
// first "code=" within the part before the first "&" (empty when "code=" lies after it);
// otherwise "error=" anywhere is an error.
TRedirectOutcome CodeFromAddress(const std::string &address, std::string &code);

class TFWebBrowser : public vcl::TForm {
public:
    explicit TFWebBrowser(vcl::TComponent *AOwner);
    ~TFWebBrowser() override;
    std::string ClassName() const override { return "TFWebBrowser"; }

    // Shows the form modally at the address; the code, or empty when the form closed
    // without one.
    std::string GetCode(const std::string &AURL);

    void FormShow(vcl::TComponent *Sender);
    void FBrowserDocumentTitleChanged(const QString &title);

    // The browser's user-data folder: the per-user data folder, the application sub-folder
    // and "WebBrowser".
    static std::string UserDataFolder();

    std::string URL;
    std::string Code;
    QWebEngineView *FBrowser;

private:
    QWebEngineProfile *profile_;
};

// Set while a browser form is open.
extern TFWebBrowser *FWebBrowser;

// Installs the browser form as the OAuth2 account's way to obtain a code (with the busy
// cursor and the message processing of this application). A desktop host calls it once.
void InstallWebBrowserHooks();
