/*
 * Tests the DNIe reader component in two layers. Pure checks put ATR text straight into a small
 * subclass and call the static mask and pattern helpers. Card tests go through PC/SC to a virtual
 * reader that holds a scripted card described as JSON, whose file is an ASN.1 certificate
 * directory built here so that DNIe_Read finds the holder, serial and date where its reads land.
 * Each card test calls Insert before each DNIe_Read, since Insert disconnects, swaps the card and
 * reconnects. A read that fails must leave the holder read before unchanged.
 */
#include "DNIeReader.h"

#include "rtl/ComponentPalette.h"
#include "support/PcscTestCard.h"

#include <gtest/gtest.h>

#include <chrono>

using testing_support::PcscTestCard;

namespace {

// ATRs as uppercase hex text with no spaces: the first two are accepted as the two card versions
// and the third is rejected, as the cases in AtrMasks expect.
const std::string kAtr20 = "3B7F38000000" "6A444E4965" "20024C340113" "039000";
const std::string kAtr30 = "3B7F96000000" "6A444E4965" "10020F340221" "039000";
const std::string kAtrForeign = "3B8F8001804F0CA000000306030001000000006A";

std::string hexOf(const std::string &bytes)
{
    // Each byte becomes two uppercase digits, high nibble first; byte 0x1F gives "1F".
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned char loop variable keeps bytes of 0x80 and above from shifting as negative
    // values.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string tlv(unsigned char tag, const std::string &value)
{
    // The length is a single byte, so this builds valid DER only for values up to 127 bytes, the
    // short-form range; tlv(0x13, "ES") gives 13 02 45 53, the bytes FindDataFromPattern searches
    // for below.
    return std::string(1, static_cast<char>(tag)) + static_cast<char>(value.size()) + value;
}

// One name component: SET { SEQUENCE { OID 2.5.4.n, string } }.
std::string rdn(unsigned char attribute, unsigned char stringTag, const std::string &value)
{
    // OID tag 06 and length 3 come first, then the encoded 2.5.4 prefix and the attribute byte;
    // the pair is wrapped in SEQUENCE (30) and then in SET (31).
    return tlv(0x31, tlv(0x30, std::string("\x06\x03\x55\x04", 4) + static_cast<char>(attribute) + tlv(stringTag, value)));
}

// The defaults are the values ReadsTheHolderOfBothVersions expects; other tests copy this and
// change single fields.
struct Holder {
    std::string tipo = "DNIE", pais = "ES", dni = "99999999R";
    std::string apellido = "APELLIDOUNO", nombre = "NOMBRE";
    std::string comun = "APELLIDOUNO APELLIDODOS, NOMBRE (AUTENTICACION)";
    std::string serie = "BAA000000TEST1", fecha = "20210315";
};

// A certificate directory file holding the subject of the holder's certificate and the
// serial-number block, where the two READ BINARY ranges (from 50 and 90 hex) reach them.
std::string cdfFile(const Holder &h)
{
    // Zero padding up to 0x60 places the subject inside the read range that starts at 0x50.
    std::string file(0x60, '\0');
    file += tlv(0x30, rdn(0x06, 0x13, h.pais) + rdn(0x0B, 0x0C, h.tipo) + rdn(0x05, 0x13, h.dni) + rdn(0x04, 0x0C, h.apellido)
                          + rdn(0x2A, 0x0C, h.nombre) + rdn(0x03, 0x0C, h.comun));
    // resize also truncates, so the subject must end before 0x110 or its tail is cut off; the
    // serial block then always starts at 0x110, inside the read from 0x90.
    file.resize(0x110, '\0');
    // The four marker bytes are followed by serial and date with no separator, then filler.
    file += std::string("\x1F\x04\x1D\x1C", 4) + h.serie + h.fecha + "XXXXXX";
    // A fixed final size of 0x1A0 keeps both read ranges inside the file.
    file.resize(0x1A0, '\0');
    return file;
}

// Builds the scripted card: its ATR, the status word answered to SELECT, the file as hex, and
// drop, which loses the link at the first (1) or second (2) read, or never (0). Values are pasted
// in without escaping, so they must hold no quote characters.
std::string cardJson(const std::string &atr, const std::string &file, const std::string &select = "9000", int drop = 0)
{
    return R"({"atr": ")" + atr + R"(", "select": ")" + select + R"(", "file": ")" + hexOf(file) + R"(", "drop": )"
           + std::to_string(drop) + "}";
}

// A reader whose ATR text a test sets directly.
class AtrOnly : public TDNIeReader {
public:
    // No owner is given; only the ATR text is ever set.
    AtrOnly() : TDNIeReader(nullptr) {}
    void SetAtr(const std::string &hexBytes)
    {
        std::string bytes;
        // Pairs of hex digits become bytes; an odd trailing digit is ignored, and an empty string
        // leaves no ATR at all.
        for (size_t i = 0; i + 1 < hexBytes.size(); i += 2) bytes += static_cast<char>(std::stoi(hexBytes.substr(i, 2), nullptr, 16));
        // The bytes pass back through StringToHex, so EsDNIe and Version see text in the reader's
        // own hex format rather than in the test's spelling.
        FAttrCardATRHex = StringToHex(bytes);
    }
};

TEST(DNIeReaderPure, AtrMasks)
{
    const struct {
        std::string atr;
        bool dnie;
        const char *version;
    } cases[] = {
        {kAtr20, true, "DNIe 2.0"},
        {kAtr30, true, "DNIe 3.0"},       // 96 reads as 2013: the second mask's four digits
        {kAtrForeign, false, "Unknown"},
        {"", false, "Unknown"},           // no card connected
        {"3B7F38000000" "6A444E4965" "20024C3401" "039000", false, "Unknown"}, // one byte short
        {"3B7F38000000" "6A444E4966" "20024C340113" "039000", false, "Unknown"},
        {"3B7F83000000" "6A444E4965" "20024C340113" "039000", false, "Unknown"}, // 83 reads as 192
    };
    // A fresh reader per case keeps one case's ATR from carrying over to the next.
    for (const auto &c : cases) {
        AtrOnly reader;
        reader.SetAtr(c.atr);
        EXPECT_EQ(reader.EsDNIe(), c.dnie) << c.atr;
        EXPECT_EQ(reader.Version(), c.version) << c.atr;
    }
    EXPECT_TRUE(TDNIeReader::FMatchesMask("3b 7f", "3B ??"));
    EXPECT_FALSE(TDNIeReader::FMatchesMask("3B 7F ", "3B ??"));
}

TEST(DNIeReaderPure, FindDataFromPattern)
{
    const struct {
        std::string data, pattern;
        int skip, count;
        std::string text;
    } cases[] = {
        {"00060355040613024553", "060355040613", 12, 6, "\x02" "ES"},
        {"0060355040613024553", "060355040613", 12, 6, "\x02" "ES"},   // found at an odd position
        {"060355040613024553", "0603550406FF", 12, 6, ""},             // not found
        {"AB12414243", "AB12", 4, 100, "ABC"},                         // fewer at the end
        {"AB12", "AB12", 4, 6, ""},                                    // nothing after it
        {"AB12414", "AB12", 4, 3, "A"},                                // a last single digit is dropped
        {"AB124DC391", "AB12", 4, 100, "MÑ"},                        // UTF-8 decoded (C3 91, 91 in 80..9F)
        {"AB124DD1", "AB12", 4, 100, "MÑ"},                            // not UTF-8: the byte's own character
        {"AB124DC3", "AB12", 4, 100, "MÃ"},                            // a sequence cut short
        {"ab12414243", "AB12", 4, 6, ""},                              // case-sensitive
    };
    // data is hex text and the pattern is searched for as text, at any digit position; skip counts
    // digits from the start of the match and count caps the digits taken. In the first case the
    // match is at 2, skipping 12 reaches 14, and six digits "024553" give "\x02ES".
    for (const auto &c : cases) {
        const std::string got = TDNIeReader::FFindDataFromPattern(c.data, c.pattern, c.skip, c.count);
        EXPECT_EQ(got, c.text) << c.data << " / " << c.pattern;
    }
}

TEST(DNIeReaderPure, RegistersOnThePalette)
{
    // The class is expected among the components registered under the palette page "Talvor".
    DNIeReaderUnit::Register();
    const auto classes = rtl::RegisteredComponents("Talvor");
    EXPECT_NE(std::find(classes.begin(), classes.end(), "TDNIeReader"), classes.end());
}

// Against pcscd, the virtual reader and the scripted card of scripts/pcsc-server.
class DNIeCardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Any card left by an earlier run is removed first, so each test starts with an empty
        // reader.
        const std::string removed = PcscTestCard::Remove();
        ASSERT_EQ(removed, "ok") << removed;
        ASSERT_TRUE(reader.Open()) << "PC/SC daemon not reachable (" << reader.LastErrorText()
                                   << "): run 'bash scripts/pcsc-server start' as root";
        // The virtual reader is chosen by name, because its index in the list may vary.
        const int index = reader.ReaderList().IndexOf("Virtual PCD 00 00");
        ASSERT_GE(index, 0) << "the virtual reader of vsmartcard-vpcd is not listed";
        reader.SetUseReaderNum(index);
        // Waits for the reader to report no card before any test inserts one.
        ASSERT_TRUE(reader.WaitForCard(false, 10000)) << reader.LastErrorText();
    }
    void TearDown() override { PcscTestCard::Remove(); }

    void Insert(const std::string &json)
    {
        // Disconnecting first lets the card be removed while the reader holds no connection to it.
        reader.Disconnect();
        ASSERT_EQ(PcscTestCard::Remove(), "ok");
        // Waiting for absence before inserting makes the wait for presence below see the new card
        // rather than the old one.
        ASSERT_TRUE(reader.WaitForCard(false, 10000)) << reader.LastErrorText();
        const std::string inserted = PcscTestCard::Insert(json);
        ASSERT_EQ(inserted, "ok") << inserted;
        ASSERT_TRUE(reader.WaitForCard(true, 10000)) << "the card did not appear: " << reader.LastErrorText();
        ASSERT_TRUE(reader.Connect()) << reader.LastErrorText();
    }

    // One reader per test, with no owner; SetUp has already opened it and chosen the reader.
    TDNIeReader reader{nullptr};
};

TEST_F(DNIeCardTest, ReadsTheHolderOfBothVersions)
{
    // Version 3.0 is read first, so the second pass shows that a new read replaces the version.
    for (const auto &[atr, version] : {std::pair{kAtr30, "DNIe 3.0"}, std::pair{kAtr20, "DNIe 2.0"}}) {
        Insert(cardJson(atr, cdfFile(Holder{})));
        // The same expectations hold for both ATRs, so the fields do not depend on which version
        // was detected.
        ASSERT_TRUE(reader.DNIe_Read()) << version;
        EXPECT_EQ(reader.Version(), version);
        EXPECT_EQ(reader.TipoDoc(), "DNIE");
        EXPECT_EQ(reader.Nacionalidad(), "ES");
        EXPECT_EQ(reader.DNI(), "99999999R");
        // The common name loses its parenthesised suffix, and the surnames are split from the part
        // before the comma.
        EXPECT_EQ(reader.ApellidosNombre(), "APELLIDOUNO APELLIDODOS, NOMBRE");
        EXPECT_EQ(reader.PrimerApellido(), "APELLIDOUNO");
        EXPECT_EQ(reader.SegundoApellido(), "APELLIDODOS");
        EXPECT_EQ(reader.Nombre(), "NOMBRE");
        EXPECT_EQ(reader.NSerie(), "BAA000000TEST1");
        EXPECT_EQ(reader.FechaExpedicion(), 44270.0); // 15 March 2021
    }
}

TEST_F(DNIeCardTest, AccentedNamesComeOutRight)
{
    Holder h;
    // These values are stored as UTF8String, so the reader must decode multibyte sequences to get
    // them back whole.
    h.apellido = "MUÑOZ";
    h.nombre = "JOSÉ";
    h.comun = "MUÑOZ PEÑA, JOSÉ (FIRMA)";
    Insert(cardJson(kAtr30, cdfFile(h)));
    ASSERT_TRUE(reader.DNIe_Read());
    EXPECT_EQ(reader.PrimerApellido(), "MUÑOZ");
    EXPECT_EQ(reader.SegundoApellido(), "PEÑA");
    EXPECT_EQ(reader.Nombre(), "JOSÉ");
    EXPECT_EQ(reader.ApellidosNombre(), "MUÑOZ PEÑA, JOSÉ");
    EXPECT_EQ(reader.NSerie(), "BAA000000TEST1");
    EXPECT_EQ(reader.FechaExpedicion(), 44270.0);
}

TEST_F(DNIeCardTest, RefusedCardsLeaveTheHolderAsItWas)
{
    // A successful first read sets the holder that every refused case must leave in place.
    Insert(cardJson(kAtr30, cdfFile(Holder{})));
    ASSERT_TRUE(reader.DNIe_Read());
    Holder other;
    // Each refused card carries a different DNI, so seeing the first one afterwards proves nothing
    // of the refused card was kept.
    other.dni = "00000000T";
    const struct {
        const char *name;
        std::string json;
        const char *version;
    } cases[] = {
        {"foreign ATR", cardJson(kAtrForeign, cdfFile(other)), "Unknown"},
        {"6D 00 on select", cardJson(kAtr20, cdfFile(other), "6D00"), "DNIe 2.0"},
        {"link dropped at the first read", cardJson(kAtr30, cdfFile(other), "9000", 1), "DNIe 3.0"},
        {"link dropped at the second read", cardJson(kAtr30, cdfFile(other), "9000", 2), "DNIe 3.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Insert(c.json);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(reader.DNIe_Read());
        // A failing read must give up within 20 seconds rather than wait indefinitely on a lost
        // link.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        // The version still follows the new ATR even when the read fails.
        EXPECT_EQ(reader.Version(), c.version);
        EXPECT_EQ(reader.DNI(), "99999999R");
        EXPECT_EQ(reader.NSerie(), "BAA000000TEST1");
        EXPECT_EQ(reader.FechaExpedicion(), 44270.0);
    }
}

TEST_F(DNIeCardTest, DateThatDoesNotConvertLeavesNoDate)
{
    Insert(cardJson(kAtr30, cdfFile(Holder{})));
    ASSERT_TRUE(reader.DNIe_Read());
    ASSERT_EQ(reader.FechaExpedicion(), 44270.0);
    Holder next;
    next.dni = "11111111H";
    next.serie = "BAA000000TEST2";
    // A month field of 13 cannot convert, so the date must reset to 0.0 while the DNI and serial
    // still update.
    next.fecha = "20211315";
    Insert(cardJson(kAtr30, cdfFile(next)));
    ASSERT_TRUE(reader.DNIe_Read());
    EXPECT_EQ(reader.DNI(), "11111111H");
    EXPECT_EQ(reader.NSerie(), "BAA000000TEST2");
    EXPECT_EQ(reader.FechaExpedicion(), 0.0); // not the first holder's date
}

} // namespace
