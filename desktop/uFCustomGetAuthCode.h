// The authorization-code form that uses the user's own browser: it opens the provider's
// page there and catches the redirect with a local HTTP server on the redirect port, which
// answers with the pages of the html_docs folder.
#pragma once

#include "indy/IdHTTPServer.h"
#include "vcl/widgets/ExtCtrls.h"
#include "vcl/widgets/Forms.h"
#include "vcl/widgets/JvGIFAnimator.h"
#include "vcl/widgets/StdCtrls.h"

#include <QTimer>

#include <memory>
#include <string>

// The browser's file name from a command line of the "http" association: the text between
// the first two double quotes, without folders and trimmed; empty without a double quote.
std::string BrowserFromCommand(const std::string &command);

// url with "state=<state>" added to its query (before a fragment).
std::string WithState(const std::string &url, const std::string &state);

// The file URL of a local path, every byte but letters, digits and "/-._~" percent-encoded
// (so the URL holds no blank and is one argument).
std::string FileUrl(const std::string &path);

class TFCustomGetAuthCode : public vcl::TForm {
public:
    explicit TFCustomGetAuthCode(vcl::TComponent *AOwner);
    ~TFCustomGetAuthCode() override; // the server stops before the form goes
    std::string ClassName() const override { return "TFCustomGetAuthCode"; }

    // Shows the form modally while the browser signs in; the code, or empty when the form
    // closed without one. URL becomes AURL with a fresh unpredictable State added; only a
    // code or an error that brings that state back is taken.
    std::string GetCode(const std::string &AURL);

    // A page of HtmlFolder: only a plain file name of a regular file inside the folder (no
    // folders, no "..", no link); nullptr otherwise.
    std::unique_ptr<rtl::TStream> OpenHtmlFile(const std::string &FileName) const;
    std::string GetDefaultBrowser() const;

    void FormShow(vcl::TComponent *Sender);
    // Runs on a connection thread of the server: it answers there and hands the form's
    // updates to the form's thread.
    void HTTPServerCommandGet(indy::TIdContext *AContext, indy::TIdHTTPRequestInfo &ARequestInfo,
                              indy::TIdHTTPResponseInfo &AResponseInfo);
    void timAutoCloseTimer();

    std::string URL;
    std::string Code;
    // The state of the address given to the browser; empty until GetCode, when no answer is
    // taken.
    std::string State;
    std::string HtmlFolder;

    // The page that sends the browser on to URL (see FormShow): its file URL is what the
    // browser is given; empty until the form is shown, and when the page could not be made.
    std::string PageUrl;

    // The server's port (the redirect port); tests may take a free one with 0.
    int ServerPort = 20858;
    // Milliseconds after which the form closes by itself; tests shorten it.
    int AutoCloseInterval = 60000;

    vcl::TPanel *pnBaseTop;
    vcl::TLabel *lbBaseCaption;
    vcl::TPanel *pnAPPColor;
    vcl::TPanel *pnBaseMain;
    vcl::TJvGIFAnimator *waitSpinGIF;
    vcl::TLabel *lbError;
    vcl::TPanel *pnBaseBottom;
    vcl::TPanel *pnBottomBtns;
    vcl::TButton *btnClose;
    indy::TIdHTTPServer *HTTPServer; // owned by the form
    QTimer *timAutoClose;

private:
    void buildFace();
    // Stops the waiting picture and shows text in place of it.
    void showError(const QString &text);
    // Writes the page for URL in a fresh private folder and sets PageUrl; raises on failure.
    void writeRedirectPage();
    void removeRedirectPage();

    std::string pageFolder_; // the page's private folder, removed with the form
};

extern TFCustomGetAuthCode *FCustomGetAuthCode;
