// A smart-card reader and the card in it, over the PC/SC daemon (pcsc-lite): list the
// readers, connect to the card of one of them, exchange APDUs. Replies and the card's
// answer-to-reset are also offered as hexadecimal text in the connector pack's form: each
// byte taken as a Windows-1252 character, its UTF-16 code in upper-case hexadecimal with at
// least two digits, then a space (so most bytes 80-9F take three or four digits).
#pragma once

#include "rtl/Classes.h"
#include "rtl/StringList.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pcsc {

class TPCSCConnector : public rtl::TComponent {
public:
    explicit TPCSCConnector(rtl::TComponent *owner);
    ~TPCSCConnector() override;
    std::string ClassName() const override { return "TPCSCConnector"; }

    // Connects to the PC/SC daemon and lists its readers into ReaderList. False (with
    // LastError) when the daemon does not answer or has no reader.
    bool Open();
    // Disconnects from the card and from the daemon.
    void Close();
    bool Opened() const;
    const rtl::TStringList &ReaderList() const { return FReaderList; }
    // The reader Connect and WaitForCard use: an index into ReaderList (0 at first).
    int UseReaderNum() const { return FUseReaderNum; }
    void SetUseReaderNum(int value) { FUseReaderNum = value; }

    // Waits up to timeoutMs for a card to be in the reader (present) or gone from it (not
    // present); true when the reader reached that state.
    bool WaitForCard(bool present, unsigned timeoutMs);
    // Connects (shared, T=0 or T=1) to the card in the reader and reads its answer-to-reset;
    // a card connected before is disconnected first. False (with LastError) on failure.
    bool Connect();
    void Disconnect();
    bool Connected() const;

    // The answer-to-reset of the connected card: its bytes and its hexadecimal text.
    const std::string &AttrCardATR() const { return FAttrCardATR; }
    const std::string &AttrCardATRHex() const { return FAttrCardATRHex; }

    // Sends an APDU and returns the whole reply (status bytes included); empty when the
    // transmission failed (LastError says why).
    std::string GetResponseFromCard(const std::string &apdu);
    // The same with the APDU as hexadecimal text (other characters are ignored, a last single
    // digit too) and the reply in the hexadecimal text form; empty on failure.
    std::string GetResponseFromCardHex(const std::string &apduHex);

    // Each pair of hexadecimal digits becomes the character of that code (UTF-8 text);
    // a last single digit is ignored.
    static std::string HexToString(const std::string &hex);
    // Bytes in the hexadecimal text form described above.
    static std::string StringToHex(const std::string &bytes);

    // The PC/SC result of the last call that failed (0 when none did) and its text.
    long LastError() const { return FLastError; }
    std::string LastErrorText() const;

protected:
    std::string FAttrCardATR;
    std::string FAttrCardATRHex;

private:
    struct Session;
    std::unique_ptr<Session> FSession;
    rtl::TStringList FReaderList;
    int FUseReaderNum = 0;
    long FLastError = 0;
};

} // namespace pcsc
