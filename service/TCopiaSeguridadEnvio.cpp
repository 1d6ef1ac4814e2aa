// Compression of a backup file and its upload by FTP.
#include "TCopiaSeguridad.h"

#include "DestinationFolder.h"

#include "chilkat/CkFtp2.h"
#include "rtl/CodePage.h"
#include "rtl/SafeFiles.h"
#include "rtl/SysUtils.h"
#include "uEncryptedZipFile.h"

#include <filesystem>
#include <memory>
#include <sys/stat.h>

namespace {

std::string nombreSinCarpeta(const std::string &ruta)
{
    const auto barra = ruta.find_last_of('/');
    return barra == std::string::npos ? ruta : ruta.substr(barra + 1);
}

// The size of the file that an upload sends: the one the zip step wrote, else what lies at
// the name now (-1 when nothing does).
std::int64_t tamanoLocal(const std::string &fichero, const net::FileIdentity *esperado)
{
    if (esperado) return esperado->size;
    struct stat st {};
    return lstat(fichero.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// What the server holds after the store must be what was sent. A server that does not tell
// the size (no SIZE) is taken at its word.
void compruebaTamanoRemoto(std::int64_t remoto, std::int64_t local, const std::string &prefijo)
{
    if (remoto >= 0 && local >= 0 && remoto != local)
        throw rtl::Exception(prefijo + "the server holds " + std::to_string(remoto) + " bytes of the " +
                             std::to_string(local) + " sent");
}

} // namespace

std::function<void(const std::string &zip)> AntesDeSubirZip;

const net::FileIdentity *TCopiaSeguridad::zipEscrito(const std::string &zip) const
{
    const auto it = zipsEscritos_.find(zip);
    return it == zipsEscritos_.end() ? nullptr : &it->second;
}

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
    const std::string ruta = RutaZip(fichero);
    zipsEscritos_.erase(ruta);
    {
        // Written under a temporary name and renamed over an existing zip once complete.
        rtl::TReplacingFileStream destino(ruta, 0660);
        (void)giveBackupMode(destino.Handle()); // as the backup file, whatever the umask
        auto zip = std::make_unique<TEncryptedZipFile>("");
        if (!PASS_COMPRIMIR.empty()) zip->SetPassword(PASS_COMPRIMIR);
        zip->Open(&destino, rtl::zmWrite);
        zip->Add(fichero, "", rtl::zcDeflate);
        zip->Close();
        // The file as written, taken from the open file: the rename keeps it.
        struct stat st {};
        if (fstat(destino.Handle(), &st) != 0) throw rtl::Exception("unable to read the attributes of '" + ruta + "'");
        destino.Commit();
        zipsEscritos_[ruta] = net::FileIdentity::Of(st);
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
    if (ftp->Connected()) {
        // Only the file the zip step wrote goes out: a link or another file renamed over it
        // since is refused.
        const net::FileIdentity *esperado = zipEscrito(fichero);
        if (AntesDeSubirZip) AntesDeSubirZip(fichero);
        ftp->Put(fichero, remoto, esperado);
        compruebaTamanoRemoto(ftp->Size(remoto), tamanoLocal(fichero, esperado), "Error al subir el fichero al FTP: ");
    }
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
    const net::FileIdentity *esperado = zipEscrito(fichero);
    if (AntesDeSubirZip) AntesDeSubirZip(fichero);
    if (!ftp.PutFile(fichero, remoto, esperado))
        throw rtl::Exception("Error al subir el fichero al FTP (CK): " + ftp.lastErrorText());
    compruebaTamanoRemoto(ftp.GetSizeByName(remoto), tamanoLocal(fichero, esperado),
                          "Error al subir el fichero al FTP (CK): ");
    ftp.Disconnect();
}
