// Compression of a backup file and its upload by FTP.
#include "TCopiaSeguridad.h"

#include "chilkat/CkFtp2.h"
#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"
#include "uEncryptedZipFile.h"

#include <filesystem>
#include <memory>

namespace {

std::string nombreSinCarpeta(const std::string &ruta)
{
    const auto barra = ruta.find_last_of('/');
    return barra == std::string::npos ? ruta : ruta.substr(barra + 1);
}

} // namespace

std::string RutaZip(const std::string &fichero)
{
    const std::string nombre = nombreSinCarpeta(fichero);
    const auto punto = nombre.find_last_of('.');
    std::string ruta = fichero;
    if (punto != std::string::npos) {
        const std::string extension = nombre.substr(punto);
        for (auto at = ruta.find(extension); at != std::string::npos; at = ruta.find(extension, at))
            ruta.erase(at, extension.size());
    }
    // Kept as the file system names it: a path narrowed to the ANSI code page could name
    // another folder.
    return ruta + ".zip";
}

void TCopiaSeguridad::Comprimir(const std::string &fichero, bool borrarOrigen)
{
    {
        auto zip = std::make_unique<TEncryptedZipFile>("");
        if (!PASS_COMPRIMIR.empty()) zip->SetPassword(PASS_COMPRIMIR);
        zip->Open(RutaZip(fichero), rtl::zmWrite); // an existing zip is replaced
        zip->Add(fichero, "", rtl::zcDeflate);
        zip->Close();
    }
    if (borrarOrigen) {
        std::error_code ec;
        std::filesystem::remove(fichero, ec); // the zip is complete; a file left behind is harmless
    }
}

void TCopiaSeguridad::SubirFTP(indy::TIdFTP *ftp, const std::string &fichero)
{
    indy::TIdDecoderUUE decoder;
    ftp->Host = FTP_HOST;
    ftp->Username = FTP_USER;
    ftp->Password = decoder.DecodeString(FTP_PASS);
    ftp->ConnectTimeout = 1000;
    ftp->Connect();
    // Replies unchecked: a server refusing either command still gets the file.
    ftp->SendCmd("OPTS UTF8 ON");
    ftp->SendCmd("TYPE I");
    const std::string remoto = nombreSinCarpeta(fichero);
    if (ftp->Connected()) ftp->Put(fichero, remoto);
    ftp->Disconnect();
}

void TCopiaSeguridad::SubirFTPSeguro(const std::string &fichero)
{
    const std::string remoto = nombreSinCarpeta(fichero);
    indy::TIdDecoderUUE decoder;
    chilkat::CkFtp2 ftp;
    ftp.put_Hostname(rtl::AnsiRoundTrip(FTP_HOST));
    ftp.put_Username(rtl::AnsiRoundTrip(FTP_USER));
    ftp.put_Password(rtl::AnsiRoundTrip(decoder.DecodeString(FTP_PASS)));
    ftp.put_AuthTls(FTP_TLS);
    ftp.put_Ssl(false);
    if (FTP_PASIVO) ftp.put_Passive(true);
    if (!ftp.Connect()) throw rtl::Exception("Imposible conectar al FTP (CK): " + ftp.lastErrorText());
    if (!ftp.PutFile(fichero, remoto)) throw rtl::Exception("Error al subir el fichero al FTP (CK): " + ftp.lastErrorText());
    ftp.Disconnect();
}
