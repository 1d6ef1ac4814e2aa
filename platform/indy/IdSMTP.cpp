/*
 * Builds a plain-text mail and sends it over SMTP through a net::CurlSession. TIdMessage::Compose
 * writes the headers and body, choosing 7bit US-ASCII or quoted-printable UTF-8 from the body's
 * content, and writes names and subjects outside ASCII as encoded words. TIdSMTP::Connect opens
 * the session with a NOOP request, securing it for explicit TLS, and keeps it for Send. Send
 * passes the envelope addresses and streams the composed text, and Disconnect drops the session.
 */
#include "indy/IdSMTP.h"

#include "indy/CurlSession.h"
#include "rtl/CodePage.h"
#include "rtl/DateUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace indy {
namespace {

// A header value on one line: a CR or LF from the data would start a header of its own.
std::string oneLine(const std::string &text)
{
    std::string out = text;
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

std::string base64(const std::string &bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each three bytes give four digits; a short last group is padded with '=', so 4 bytes give 4
    // digits for the first three and 2 digits plus "==" for the last.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

// RFC 2047 encoded word for text outside ASCII; ASCII text as it is.
std::string headerText(const std::string &text)
{
    const std::string line = oneLine(text);
    return rtl::IsAscii(line) ? line : "=?utf-8?B?" + base64(line) + "?=";
}

// A display name as a quoted string (RFC 5322 3.2.4), or an encoded word.
std::string displayName(const std::string &name)
{
    const std::string line = oneLine(name);
    if (!rtl::IsAscii(line)) return headerText(line);
    std::string quoted = "\"";
    for (char c : line) {
        // Quote and backslash get a backslash before them, so the name cannot end the quoted
        // string early.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string mailbox(const TIdEmailAddressItem &item)
{
    const std::string address = "<" + oneLine(item.Address) + ">";
    // An empty name gives the bare address in angle brackets.
    return item.Name.empty() ? address : displayName(item.Name) + " " + address;
}

// An address for the envelope: libcurl adds the angle brackets, and a CR, LF or bracket would
// change the command it sends.
const std::string &envelopeAddress(const std::string &address)
{
    // The reference returned is the argument itself; in Send a bad address raises before anything
    // is composed or sent.
    if (address.find_first_of("\r\n<>") != std::string::npos)
        throw EIdSMTPException("invalid e-mail address '" + oneLine(address) + "'");
    return address;
}

// Quoted-printable (RFC 2045 6.7) of one line, soft-broken before 76 characters.
std::string quotedPrintable(const std::string &line)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out, current;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        std::string piece;
        // Printable ASCII other than '=' passes through; space and tab pass too, except as the
        // line's last character, where they are written as =20 and =09; everything else becomes
        // =XX.
        if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last))
            piece = std::string(1, static_cast<char>(c));
        else
            piece = {'=', kHex[c >> 4], kHex[c & 15]};
        // A piece is never split: once it would take the line past 75 characters, the line closes
        // with a soft break '=', keeping each line within 76; 80 plain letters give 75, then 5.
        if (current.size() + piece.size() > 75) {
            out += current + "=\r\n";
            current.clear();
        }
        current += piece;
    }
    return out + current;
}

std::string rfc5322Date(std::time_t date)
{
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const rtl::TDateTime local = rtl::TimeToDateTime(date);
    const rtl::TDateTimeParts p = rtl::DecodeDateTime(local);
    // The offset is in minutes; -90 prints as -0130, with hours and minutes taken from its
    // absolute value.
    const long offset = rtl::UtcOffsetSeconds(date) / 60;
    char text[64];
    // DayOfWeek less one indexes the table that starts at Sunday.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[rtl::DayOfWeek(local) - 1],
                  p.Day, kMonths[p.Month - 1], p.Year, p.Hour, p.Minute, p.Second, offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
    return text;
}

net::TlsVersion tlsVersion(TIdSSLVersion v)
{
    switch (v) {
    case sslvTLSv1: return net::TlsVersion::Tls1_0;
    case sslvTLSv1_1: return net::TlsVersion::Tls1_1;
    // TLS 1.2 and every other value not named above map to the 1.2 bound.
    default: return net::TlsVersion::Tls1_2;
    }
}

const char *versionName(TIdSSLVersion v)
{
    switch (v) {
    case sslvSSLv2: return "SSL 2.0";
    case sslvSSLv3: return "SSL 3.0";
    case sslvTLSv1: return "TLS 1.0";
    case sslvTLSv1_1: return "TLS 1.1";
    case sslvTLSv1_2: return "TLS 1.2";
    default: return "SSL 2.0 to TLS 1.2";
    }
}

// The TLS versions that the options allow, as bounds. SSL 2.0 and 3.0 are gone from today's
// OpenSSL, so options that allow nothing else cannot be negotiated at all.
void applyVersions(net::CurlSession &session, const TIdSSLOptions &options)
{
    bool any = false;
    TIdSSLVersion low = sslvTLSv1_2, high = sslvTLSv1;
    for (TIdSSLVersion v : options.SSLVersions) {
        // Only TLS versions count. low starts at the top and high at the bottom, so the first
        // allowed version sets both. Allowing 1.0 and 1.2 alone gives bounds of 1.0 to 1.2, which
        // let 1.1 through as well.
        if (v < sslvTLSv1 || v > sslvTLSv1_2) continue;
        any = true;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    if (!any)
        throw EIdSMTPException(std::string("TLS handshake not possible: ") + versionName(options.Method) +
                               " is not offered by the TLS library");
    session.setTlsVersions(tlsVersion(low), tlsVersion(high));
}

} // namespace

void TIdSSLOptions::SetMethod(TIdSSLVersion method)
{
    if (method < sslvSSLv2 || method > sslvTLSv1_2)
        throw EIdSMTPException("unknown TLS protocol version " + std::to_string(static_cast<int>(method)));
    Method = method;
    // SSLv23 allows all five versions; any other method allows only itself.
    if (method == sslvSSLv23)
        SSLVersions = {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2};
    else
        SSLVersions = {method};
}

void TIdMessage::Clear()
{
    Body.Clear();
    Recipients.clear();
    From = TIdEmailAddressItem();
    Subject.clear();
}

std::string TIdMessage::Compose(std::time_t date) const
{
    std::string to;
    for (const auto &r : Recipients) to += (to.empty() ? "" : ", ") + mailbox(r);
    std::string text;
    for (int i = 0; i < Body.Count(); ++i) text += Body[i] + "\n";
    // The choice between 7bit and quoted-printable is made once for the whole body, from all its
    // lines joined.
    const bool plain = rtl::IsAscii(text);

    std::string m;
    m += "From: " + mailbox(From) + "\r\n";
    m += "Subject: " + headerText(Subject) + "\r\n";
    m += "To: " + to + "\r\n";
    m += "Date: " + rfc5322Date(date) + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += std::string("Content-Type: text/plain; charset=") + (plain ? "us-ascii" : "utf-8") + "\r\n";
    m += std::string("Content-Transfer-Encoding: ") + (plain ? "7bit" : "quoted-printable") + "\r\n";
    m += "\r\n";
    // In the plain form, a CR or LF inside a line becomes a space; in quoted-printable it is
    // escaped, so each body line ends only with the CR LF added here.
    for (int i = 0; i < Body.Count(); ++i) m += (plain ? oneLine(Body[i]) : quotedPrintable(Body[i])) + "\r\n";
    return m;
}

TIdSMTP::TIdSMTP(rtl::TComponent *owner) : rtl::TComponent(owner) {}

TIdSMTP::~TIdSMTP() { Disconnect(); }

std::string TIdSMTP::url() const { return net::CurlSession::makeUrl("smtp", Host, Port); }

void TIdSMTP::Connect()
{
    if (connected_) throw EIdSMTPException("already connected to " + Host);
    auto session = std::make_unique<net::CurlSession>();
    session->setLogin(Username, Password);
    if (UseTLS == utUseExplicitTLS) {
        if (!IOHandler) throw EIdSMTPException("explicit TLS needs a TLS handler");
        session->setTls(net::TlsMode::Explicit);
        applyVersions(*session, IOHandler->SSLOptions);
    } else if (UseTLS != utNoTLSSupport) {
        // Implicit TLS and any other mode are refused; only none or STARTTLS go on.
        throw EIdSMTPException("only explicit TLS (STARTTLS) is offered");
    }

    // Greeting, EHLO, STARTTLS, login and a NOOP; the session keeps the connection for Send.
    net::CurlRequest hello;
    hello.url = url();
    hello.command = "NOOP";
    // The session is kept only after this request succeeds; on failure it is destroyed with the
    // local pointer and connected_ stays false.
    if (!session->perform(hello)) throw EIdSMTPException(session->errorText(), session->lastReplyCode());
    session_ = std::move(session);
    connected_ = true;
}

void TIdSMTP::Send(const TIdMessage &message)
{
    if (!connected_) throw EIdSMTPException("Send: not connected to an SMTP server");
    if (message.Recipients.empty()) throw EIdSMTPException("Send: the message has no recipient");
    net::CurlRequest request;
    request.url = url();
    request.transfer = true;
    request.mailFrom = envelopeAddress(message.From.Address);
    for (const auto &r : message.Recipients) request.mailRcpt.push_back(envelopeAddress(r.Address));

    const std::string text = message.Compose(std::time(nullptr));
    std::size_t sent = 0;
    request.uploadSize = static_cast<std::int64_t>(text.size());
    // Copies the composed text in chunks of at most size bytes and returns 0 once all of it is
    // sent; text and sent are captured by reference and live until perform returns here.
    request.upload = [&text, &sent](char *buffer, std::size_t size) -> std::size_t {
        const std::size_t n = std::min(size, text.size() - sent);
        std::memcpy(buffer, text.data() + sent, n);
        sent += n;
        return n;
    };
    if (!session_->perform(request)) throw EIdSMTPException(session_->errorText(), session_->lastReplyCode());
}

void TIdSMTP::Disconnect()
{
    // This also runs from the destructor; without a session the reset does nothing.
    connected_ = false;
    session_.reset(); // sends QUIT
}

} // namespace indy
