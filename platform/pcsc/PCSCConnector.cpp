/*
 * Wraps one PC/SC reader session. Open establishes a system-scope context and fills ReaderList
 * from the daemon's reader multi-string. Connect then opens the card in the reader chosen by
 * UseReaderNum and caches its answer-to-reset as bytes and as hex text. The private Session holds
 * the context and card handles, with flags that say whether each is live, so Close and Disconnect
 * may be called any number of times. Each failing call stores its PC/SC result in FLastError, and
 * no success sets it back to 0.
 */
#include "pcsc/PCSCConnector.h"

#include "rtl/CodePage.h"

#include <PCSC/winscard.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace pcsc {

// Liveness is kept in the two flags, not in the handle values, so a handle of 0 is never taken to
// mean "none".
struct TPCSCConnector::Session {
    SCARDCONTEXT context = 0;
    bool hasContext = false;
    SCARDHANDLE card = 0;
    bool hasCard = false;
    // The protocol SCardConnect negotiated; GetResponseFromCard chooses the T=0 or T=1 protocol
    // header from it.
    DWORD protocol = 0;
};

namespace {

// Returns -1 for any non-hex character; callers test for it to drop or skip that input.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Callers pass only 0–255, so only the one- and two-byte forms are reached; e.g. 0xE9 gives C3 A9.
void appendUtf8(unsigned code, std::string &out)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The UTF-16 code of a Windows-1252 byte (every code of the code page lies in the BMP).
unsigned ansiCode(unsigned char byte)
{
    // Built once: all 256 bytes are converted together through UTF-8 to UTF-16, giving one code
    // per byte.
    static const std::u16string codes = [] {
        std::string all;
        for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
        return rtl::Utf8ToUtf16(rtl::AnsiToUtf8(all));
    }();
    // If the conversion did not yield exactly 256 units, each byte stands for its own code.
    return codes.size() == 256 ? codes[byte] : byte;
}

} // namespace

// The session exists for the object's whole life, so every member dereferences it without a check.
TPCSCConnector::TPCSCConnector(rtl::TComponent *owner) : rtl::TComponent(owner), FSession(new Session) {}

TPCSCConnector::~TPCSCConnector() { Close(); }

bool TPCSCConnector::Open()
{
    // Closing first keeps a second Open from leaking the earlier context; clearing the list leaves
    // it empty whenever Open fails.
    Close();
    FReaderList.Clear();
    LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &FSession->context);
    if (rc != SCARD_S_SUCCESS) {
        FLastError = rc;
        return false;
    }
    FSession->hasContext = true;
    DWORD length = 0;
    // The first call, with no buffer, only reports the size needed. The buffer holds at least one
    // byte so data() is valid even when the size is 0. A failure of either call closes the context
    // again.
    rc = SCardListReaders(FSession->context, nullptr, nullptr, &length);
    std::vector<char> names(length ? length : 1);
    if (rc == SCARD_S_SUCCESS) rc = SCardListReaders(FSession->context, nullptr, names.data(), &length);
    if (rc != SCARD_S_SUCCESS) {
        FLastError = rc;
        Close();
        return false;
    }
    // A multi-string: names ended by NUL, the list by one more NUL.
    for (const char *p = names.data(); p < names.data() + length && *p; p += std::char_traits<char>::length(p) + 1)
        FReaderList.Add(p);
    return true;
}

void TPCSCConnector::Close()
{
    // The card handle belongs to the context, so it is released before the context.
    Disconnect();
    if (FSession->hasContext) SCardReleaseContext(FSession->context);
    FSession->hasContext = false;
}

bool TPCSCConnector::Opened() const { return FSession->hasContext; }

bool TPCSCConnector::WaitForCard(bool present, unsigned timeoutMs)
{
    // Both a context and a valid reader index are needed before the reader's state can be asked
    // for.
    if (!FSession->hasContext || FUseReaderNum < 0 || FUseReaderNum >= FReaderList.Count()) {
        FLastError = SCARD_E_UNKNOWN_READER;
        return false;
    }
    const std::string reader = FReaderList[FUseReaderNum];
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    // UNAWARE makes the first call report the reader's present state at once instead of waiting
    // for a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    DWORD wait = 0; // the first call only reads the current state
    for (;;) {
        const LONG rc = SCardGetStatusChange(FSession->context, wait, &state, 1);
        // A timeout is not a failure here: the loop checks its own deadline below.
        if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) {
            FLastError = rc;
            return false;
        }
        // A mute card, one that did not answer the reset, counts as absent.
        const bool isPresent = (state.dwEventState & SCARD_STATE_PRESENT) && !(state.dwEventState & SCARD_STATE_MUTE);
        if (isPresent == present) return true;
        // The remaining time is recomputed on every pass, so events that are not the wanted state
        // never stretch the total. With 5000 ms and an unwanted event at 2000 ms, the next wait is
        // about 3000 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            FLastError = SCARD_E_TIMEOUT;
            return false;
        }
        wait = static_cast<DWORD>(left.count());
        // Handing back the last reported state, without the CHANGED bit, makes the next call block
        // until the reader differs from it.
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
}

bool TPCSCConnector::Connect()
{
    // A card connected earlier is released before a new connection is tried.
    Disconnect();
    if (!FSession->hasContext || FUseReaderNum < 0 || FUseReaderNum >= FReaderList.Count()) {
        FLastError = SCARD_E_UNKNOWN_READER;
        return false;
    }
    const std::string reader = FReaderList[FUseReaderNum];
    LONG rc = SCardConnect(FSession->context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           &FSession->card, &FSession->protocol);
    if (rc != SCARD_S_SUCCESS) {
        FLastError = rc;
        return false;
    }
    FSession->hasCard = true;
    unsigned char atr[MAX_ATR_SIZE];
    // A reader-name length of 0 with no buffer asks for no name. atrLength goes in as the buffer
    // size and comes back as the bytes written.
    DWORD atrLength = sizeof atr, readerLength = 0, state = 0, protocol = 0;
    rc = SCardStatus(FSession->card, nullptr, &readerLength, &state, &protocol, atr, &atrLength);
    if (rc != SCARD_S_SUCCESS) {
        FLastError = rc;
        Disconnect();
        return false;
    }
    FAttrCardATR.assign(reinterpret_cast<const char *>(atr), atrLength);
    FAttrCardATRHex = StringToHex(FAttrCardATR);
    return true;
}

void TPCSCConnector::Disconnect()
{
    // LEAVE_CARD ends the connection without resetting or ejecting the card.
    if (FSession->hasCard) SCardDisconnect(FSession->card, SCARD_LEAVE_CARD);
    FSession->hasCard = false;
    FAttrCardATR.clear();
    FAttrCardATRHex.clear();
}

bool TPCSCConnector::Connected() const { return FSession->hasCard; }

std::string TPCSCConnector::GetResponseFromCard(const std::string &apdu)
{
    if (!FSession->hasCard) {
        FLastError = SCARD_E_NO_SMARTCARD;
        return {};
    }
    // Any protocol other than T=0 is sent with the T=1 header.
    const SCARD_IO_REQUEST *pci = FSession->protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    // The extended-length buffer lets large replies fit; replyLength goes in as its size and comes
    // back as the reply length.
    unsigned char reply[MAX_BUFFER_SIZE_EXTENDED];
    DWORD replyLength = sizeof reply;
    const LONG rc = SCardTransmit(FSession->card, pci, reinterpret_cast<const unsigned char *>(apdu.data()),
                                  static_cast<DWORD>(apdu.size()), nullptr, reply, &replyLength);
    if (rc != SCARD_S_SUCCESS) {
        FLastError = rc;
        return {};
    }
    return std::string(reinterpret_cast<const char *>(reply), replyLength);
}

std::string TPCSCConnector::GetResponseFromCardHex(const std::string &apduHex)
{
    // Non-hex characters are dropped before pairing, so "00 A4 04 00" and "00A40400" give the same
    // APDU.
    std::string digits;
    for (char c : apduHex)
        if (hexValue(c) >= 0) digits += c;
    std::string apdu;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        apdu += static_cast<char>(hexValue(digits[i]) * 16 + hexValue(digits[i + 1]));
    const std::string reply = GetResponseFromCard(apdu);
    // An empty reply means the transmission failed, so no hex text is made.
    return reply.empty() ? std::string() : StringToHex(reply);
}

std::string TPCSCConnector::HexToString(const std::string &hex)
{
    std::string out;
    // Pairs are taken at fixed positions, and a pair holding a non-hex character is skipped whole.
    // "41 42" gives only "A": " 4" is skipped, and the single "2" left over is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = hexValue(hex[i]), low = hexValue(hex[i + 1]);
        if (high < 0 || low < 0) continue;
        appendUtf8(static_cast<unsigned>(high * 16 + low), out);
    }
    return out;
}

std::string TPCSCConnector::StringToHex(const std::string &bytes)
{
    std::string out;
    // Codes are at most 0xFFFF, so the longest piece, "FFFF " plus NUL, fits; byte 0x41 gives "41
    // ", and byte 0x80 gives "20AC ".
    char buffer[8];
    for (unsigned char byte : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02X ", ansiCode(byte));
        out += buffer;
    }
    return out;
}

std::string TPCSCConnector::LastErrorText() const
{
    // pcsc-lite's message for the stored code; an empty string when no call has failed.
    return FLastError == 0 ? std::string() : pcsc_stringify_error(FLastError);
}

} // namespace pcsc
