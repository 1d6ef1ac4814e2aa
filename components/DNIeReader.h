// Reads the holder's data from a Spanish electronic identity card (DNIe) in a PC/SC reader:
// the values are found by searching the card's certificate directory file for the DER
// encoding of each X.520 attribute type, without parsing the ASN.1 structure. The host
// opens the reader and connects to the card through the connector, then calls DNIe_Read.
#pragma once

#include "pcsc/PCSCConnector.h"
#include "rtl/DateUtils.h"

#include <string>

using AnsiString = std::string; // UTF-8 text limited to the ANSI code page's repertoire
using TDateTime = rtl::TDateTime;

class TDNIeReader : public pcsc::TPCSCConnector {
public:
    explicit TDNIeReader(rtl::TComponent *owner);
    ~TDNIeReader() override;
    std::string ClassName() const override { return "TDNIeReader"; }

    // Reads the holder's data; true when the card was recognised and read. On false the
    // card data keep their values (Version tells the result of the ATR test).
    bool DNIe_Read();

    // The ATR test; sets Version.
    bool FEsDNIe();
    // Select the master file 5015 and the certificate directory file 6004; false only when
    // the card answers "6D 00" (instruction not supported).
    bool FDNIe_Root();
    bool FDNIe_CDF();
    // The value after the first occurrence of pattern in data (hexadecimal text): count
    // hexadecimal characters from skip characters after the occurrence's start, as text
    // (UTF-8 sequences decoded, other bytes as the character of that code); empty when the
    // pattern does not occur.
    static std::string FFindDataFromPattern(const AnsiString &data, const AnsiString &pattern, int skip, int count);
    // Whether the text matches the mask: '?' stands for any one character, every other
    // character for itself, letters in any case; the whole text must match.
    static bool FMatchesMask(const std::string &text, const std::string &mask);

    // Published, read-only.
    bool EsDNIe() { return FEsDNIe(); }
    const AnsiString &TipoDoc() const { return FTipoDoc; }
    const AnsiString &Nacionalidad() const { return FNacionalidad; }
    const AnsiString &DNI() const { return FDNI; }
    const AnsiString &ApellidosNombre() const { return FApellidosNombre; }
    const std::string &PrimerApellido() const { return FPrimerApellido; }
    const AnsiString &SegundoApellido() const { return FSegundoApellido; }
    const AnsiString &Nombre() const { return FNombre; }
    TDateTime FechaExpedicion() const { return FFechaExpedicion; }
    const AnsiString &NSerie() const { return FNSerie; }
    const AnsiString &Version() const { return FVersion; }

private:
    AnsiString FTipoDoc;
    AnsiString FNacionalidad;
    AnsiString FDNI;
    AnsiString FApellidosNombre;
    std::string FPrimerApellido;
    AnsiString FSegundoApellido;
    AnsiString FNombre;
    TDateTime FFechaExpedicion = 0;
    AnsiString FNSerie;
    AnsiString FVersion;
};

namespace DNIeReaderUnit {
// Puts TDNIeReader on the palette page "Talvor".
void Register();
} // namespace DNIeReaderUnit
