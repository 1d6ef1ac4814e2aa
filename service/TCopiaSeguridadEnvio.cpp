// Compression of a backup file and its upload by FTP.
#include "TCopiaSeguridad.h"

#include "DestinationFolder.h"
#include "ServiceStop.h"

#include "chilkat/CkFtp2.h"
#include "rtl/CodePage.h"
#include "rtl/ParallelDeflate.h"
#include "rtl/SafeFiles.h"
#include "rtl/SysUtils.h"
#include "uEncryptedZipFile.h"
#include "uRespaldoData.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// The zip of a backup, written under a temporary name beside ruta and put in its place by
// Commit, with the backup file's group and mode whatever the umask; every zip of the run is
// created here. With carpeta (the descriptor of ruta's folder, as the run opened and checked
// it) the zip is created and renamed there, whatever the names on the way lead to meanwhile.
std::unique_ptr<rtl::TReplacingFileStream> creaFicheroZip(const std::string &ruta, int carpeta)
{
    const auto barra = ruta.find_last_of('/') + 1; // 0 without a folder
    auto destino = carpeta >= 0
                       ? std::make_unique<rtl::TReplacingFileStream>(carpeta, ruta.substr(0, barra), ruta.substr(barra), 0660)
                       : std::make_unique<rtl::TReplacingFileStream>(ruta, 0660);
    (void)giveBackupMode(destino->Handle());
    return destino;
}

// Closes the zip written into destino and puts it in place; returns the file as written, taken
// from the open file (the rename keeps it).
net::FileIdentity terminaZip(TEncryptedZipFile &zip, rtl::TReplacingFileStream &destino)
{
    zip.Close();
    struct stat st {};
    if (fstat(destino.Handle(), &st) != 0)
        throw rtl::Exception("unable to read the attributes of '" + destino.Target() + "'");
    destino.Commit();
    return net::FileIdentity::Of(st);
}

// Read at once from the backup file: the zip's read-ahead.
constexpr std::size_t kLecturaCopia = 256 * 1024;
// How long the zip waits for the server's next bytes before it looks again.
constexpr auto kEsperaCopia = std::chrono::milliseconds(2);

// The backup file read through the run's descriptor with pread, from its start: the
// descriptor's offset never moves, and a read at the end gives 0 until the server writes more.
class LecturaCopia : public rtl::TStream {
public:
    explicit LecturaCopia(int descriptor, off_t desde = 0) : fd_(descriptor), pos_(desde) {}
    std::int64_t Read(void *buffer, std::int64_t count) override
    {
        for (;;) {
            const ssize_t n = pread(fd_, buffer, static_cast<std::size_t>(count), pos_);
            if (n >= 0) {
                pos_ += n;
                return n;
            }
            if (errno != EINTR)
                throw rtl::EReadError(std::string("unable to read the backup file: ") + std::strerror(errno));
        }
    }
    std::int64_t Write(const void *, std::int64_t) override { throw rtl::EWriteError("the backup file is read only"); }
    // Position query only.
    std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override
    {
        if (offset != 0 || origin != rtl::soCurrent) throw rtl::EStreamError("the backup file is read in order");
        return pos_;
    }

private:
    int fd_;
    off_t pos_;
};

// The temporary file of the zip that follows the server, as the zip writes it: a write that
// fails (a full disk) empties the file at once, on whichever thread wrote (the parallel
// deflate's writer reports it only on a later write), so that its room goes back to the
// server before the zip is dropped; Fallo then tells the zip's thread.
class EscrituraZip : public rtl::TStream {
public:
    explicit EscrituraZip(rtl::TReplacingFileStream &fichero) : f_(fichero) {}
    std::int64_t Read(void *buffer, std::int64_t count) override { return f_.Read(buffer, count); }
    std::int64_t Write(const void *buffer, std::int64_t count) override
    {
        if (std::exception_ptr fallo = Fallo()) std::rethrow_exception(fallo); // nothing more takes room
        std::int64_t n = -1;
        try {
            n = f_.Write(buffer, count);
        } catch (...) {
            vacia(std::current_exception());
            throw;
        }
        if (n < count) vacia(std::make_exception_ptr(rtl::EWriteError("unable to write the zip '" + f_.Target() + "'")));
        return n;
    }
    std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override { return f_.Seek(offset, origin); }
    std::int64_t GetSize() override { return f_.GetSize(); }
    void SetSize(std::int64_t size) override { f_.SetSize(size); }

    // The failure of a write, if any.
    std::exception_ptr Fallo()
    {
        std::lock_guard<std::mutex> guard(m_);
        return fallo_;
    }

private:
    void vacia(std::exception_ptr fallo)
    {
        (void)!::ftruncate(f_.Handle(), 0);
        std::lock_guard<std::mutex> guard(m_);
        if (!fallo_) fallo_ = std::move(fallo);
    }

    rtl::TReplacingFileStream &f_;
    std::mutex m_;
    std::exception_ptr fallo_;
};

// The CRC-32 of the first size bytes of the file open at descriptor, read again: a slice per
// core, each read into a buffer of its own and summed there, the sums combined in order.
// dejar is asked between two pieces: true gives the sum up (EServiceStopping).
std::uint32_t crcDelFichero(int descriptor, std::int64_t size, const std::function<bool()> &dejar)
{
    constexpr std::int64_t kTrozo = 64 * 1024;
    const std::int64_t hilos = std::clamp<std::int64_t>(size / kTrozo, 1, rtl::AvailableCores());
    const std::int64_t porHilo = (size + hilos - 1) / hilos;
    std::vector<std::uint32_t> crcs(static_cast<std::size_t>(hilos));
    std::vector<std::exception_ptr> errores(static_cast<std::size_t>(hilos));
    auto suma = [&](std::int64_t i) {
        try {
            const std::int64_t desde = std::min(size, i * porHilo), hasta = std::min(size, desde + porHilo);
            LecturaCopia lectura(descriptor, desde);
            std::vector<char> buf(static_cast<std::size_t>(kTrozo));
            std::uint32_t crc = 0;
            for (std::int64_t falta = hasta - desde; falta > 0;) {
                if (dejar()) throw EServiceStopping("the check of the backup file was given up");
                const std::int64_t n = std::min(falta, kTrozo);
                lectura.ReadBuffer(buf.data(), n);
                crc = rtl::Crc32(crc, buf.data(), static_cast<std::size_t>(n));
                falta -= n;
            }
            crcs[static_cast<std::size_t>(i)] = crc;
        } catch (...) {
            errores[static_cast<std::size_t>(i)] = std::current_exception();
        }
    };
    std::vector<std::thread> otros;
    try {
        for (std::int64_t i = 1; i < hilos; ++i) otros.emplace_back(suma, i);
    } catch (...) {
        for (std::thread &t : otros) t.join();
        throw;
    }
    suma(0);
    for (std::thread &t : otros) t.join();
    std::uint32_t crc = 0;
    for (std::int64_t i = 0; i < hilos; ++i) {
        if (errores[static_cast<std::size_t>(i)]) std::rethrow_exception(errores[static_cast<std::size_t>(i)]);
        const std::int64_t desde = std::min(size, i * porHilo), hasta = std::min(size, desde + porHilo);
        crc = rtl::Crc32Combine(crc, crcs[static_cast<std::size_t>(i)], hasta - desde);
    }
    return crc;
}

} // namespace

std::function<void(std::int64_t leidos)> TrasSeguirCopia;
std::function<void(const std::string &zip)> AntesDeSubirZip;

ECopiaCambiada::ECopiaCambiada() : rtl::EZipException("the backup file changed behind its zip") {}

struct ZipEnCurso::Estado {
    // A stop of the service waits for the zip to be ended or dropped, as it waits for the
    // server backup that the zip follows: no partial zip outlives the process. Released as
    // soon as the zip is in place or gone.
    std::optional<ServerBackupStep> paso;
    int fd = -1;
    std::unique_ptr<rtl::TReplacingFileStream> destino;
    std::unique_ptr<EscrituraZip> escritura; // over destino
    std::unique_ptr<TEncryptedZipFile> zip;
    std::int64_t leidos = 0; // the zip thread's until it is joined
    std::thread hilo;
    std::mutex m;
    std::condition_variable cambio;
    bool servidorTerminado = false;
    bool abandonado = false;
    std::exception_ptr error;

    void sigue();
    // Whether the zip is given up: by its run, or by a stop of the service.
    bool dejado()
    {
        {
            std::lock_guard<std::mutex> guard(m);
            if (abandonado) return true;
        }
        return ServerBackupStep::Stopping();
    }
    // The zip and its temporary file go (the file's room is free again).
    void descarta()
    {
        zip.reset();
        escritura.reset();
        destino.reset();
    }
    void para()
    {
        {
            std::lock_guard<std::mutex> guard(m);
            abandonado = true;
        }
        cambio.notify_all();
        if (hilo.joinable()) hilo.join();
        descarta();
        paso.reset();
    }
};

// The zip's thread: what the server has written so far, piece by piece, into the entry; once
// the server has ended, the rest of the file, then the entry's end. A failure (a full disk
// above all) or a stop drops the zip at once, so that it takes no room the server needs.
void ZipEnCurso::Estado::sigue()
{
    try {
        LecturaCopia copia(fd);
        std::unique_ptr<char[]> buf(new char[kLecturaCopia]);
        for (;;) {
            if (dejado()) throw EServiceStopping("the zip that followed the server backup was given up");
            if (std::exception_ptr fallo = escritura->Fallo()) std::rethrow_exception(fallo);
            bool terminado;
            {
                std::lock_guard<std::mutex> guard(m);
                terminado = servidorTerminado;
            }
            const std::int64_t n = copia.Read(buf.get(), kLecturaCopia);
            if (n > 0) {
                zip->WriteEntry(buf.get(), n);
                leidos += n;
                if (TrasSeguirCopia) TrasSeguirCopia(leidos);
                continue;
            }
            // Nothing new: a read after the server's end reached the end of the whole file.
            if (terminado) break;
            std::unique_lock<std::mutex> lock(m);
            cambio.wait_for(lock, kEsperaCopia, [this] { return abandonado || servidorTerminado; });
        }
        zip->EndEntry(); // encrypts the entry in place, asking dejado()
    } catch (...) {
        error = std::current_exception();
        descarta();
    }
}

ZipEnCurso::ZipEnCurso(const std::string &fichero, int descriptor, const std::string &password, std::int64_t previsto,
                       int carpeta)
    : e_(std::make_unique<Estado>())
{
    e_->paso.emplace([] {});
    e_->fd = descriptor;
    try {
        struct stat st {};
        if (fstat(descriptor, &st) != 0) throw rtl::Exception("unable to read the attributes of '" + fichero + "'");
        e_->destino = creaFicheroZip(RutaZip(fichero), carpeta);
        e_->zip = std::make_unique<TEncryptedZipFile>(password);
        e_->zip->GiveUp = [e = e_.get()] { return e->dejado(); };
        e_->escritura = std::make_unique<EscrituraZip>(*e_->destino);
        e_->zip->Open(e_->escritura.get(), rtl::zmWrite);
        e_->zip->BeginEntry(nombreSinCarpeta(fichero), rtl::zcDeflate, st.st_mtime, st.st_mode, previsto);
        e_->hilo = std::thread([e = e_.get()] { e->sigue(); });
    } catch (const std::exception &) {
        // Kept for Termina, which reports it as the zip's failure.
        e_->error = std::current_exception();
        e_->descarta();
    }
}

ZipEnCurso::~ZipEnCurso()
{
    e_->para();
}

net::FileIdentity ZipEnCurso::Termina()
{
    {
        std::lock_guard<std::mutex> guard(e_->m);
        e_->servidorTerminado = true;
    }
    e_->cambio.notify_all();
    try {
        if (!e_->hilo.joinable()) std::rethrow_exception(e_->error); // it never began
        // The file as it is now, read again beside the zip's tail: what the zip read earlier
        // must not have been written over since.
        struct stat st {};
        std::uint32_t crc = 0;
        std::exception_ptr error;
        try {
            if (fstat(e_->fd, &st) != 0) throw rtl::Exception("unable to read the attributes of the backup file");
            crc = crcDelFichero(e_->fd, st.st_size, [e = e_.get()] { return e->dejado(); });
        } catch (...) {
            error = std::current_exception();
        }
        e_->hilo.join();
        if (ServerBackupStep::Stopping()) throw EServiceStopping("the zip that followed the server backup was given up");
        if (e_->error) std::rethrow_exception(e_->error);
        if (error) std::rethrow_exception(error);
        const rtl::TZipHeader &entrada = e_->zip->FileInfo(0);
        if (static_cast<std::int64_t>(entrada.UncompressedSize) != st.st_size || entrada.CRC32 != crc)
            throw ECopiaCambiada();
        const net::FileIdentity escrito = terminaZip(*e_->zip, *e_->destino);
        e_->paso.reset();
        return escrito;
    } catch (...) {
        // Gone before anything else is tried: the temporary zip takes room.
        e_->para();
        throw;
    }
}

const net::FileIdentity *TCopiaSeguridad::zipEscrito(const std::string &zip) const
{
    const auto it = zipsEscritos_.find(zip);
    return it == zipsEscritos_.end() ? nullptr : &it->second;
}

std::string RutaZip(const std::string &fichero)
{
    // Within the file name only: a folder whose name holds the extension is still the folder
    // the run checked and wrote the backup into.
    const auto barra = fichero.find_last_of('/');
    const std::size_t inicio = barra == std::string::npos ? 0 : barra + 1;
    std::string nombre = fichero.substr(inicio);
    const auto punto = nombre.find_last_of('.');
    if (punto != std::string::npos) {
        const std::string extension = nombre.substr(punto);
        for (auto at = nombre.find(extension); at != std::string::npos; at = nombre.find(extension, at))
            nombre.erase(at, extension.size());
    }
    // Kept as the file system names it: a path narrowed to the ANSI code page could name
    // another folder.
    return fichero.substr(0, inicio) + nombre + ".zip";
}

void TCopiaSeguridad::Comprimir(const std::string &fichero, bool borrarOrigen, ZipEnCurso *enCurso)
{
    const std::string ruta = RutaZip(fichero);
    zipsEscritos_.erase(ruta);
    bool hecho = false;
    if (enCurso) {
        try {
            zipsEscritos_[ruta] = enCurso->Termina();
            hecho = true;
        } catch (const ECopiaCambiada &) {
            // The run had proof that the backup is not what the server wrote: it fails.
            EscribirLog(0, "La copia de seguridad " + fichero +
                               " ha cambiado después de que el servidor la escribiera: no se comprime ni se sube");
            throw;
        } catch (const EServiceStopping &) {
            throw; // the service is stopping: no zip is begun again
        } catch (const std::exception &e) {
            // That zip is gone; the finished file is zipped below.
            EscribirLog(0, "Se descarta el zip hecho mientras el servidor escribía " + ruta + " (" + e.what() +
                               "): se comprime la copia terminada");
        }
    }
    if (!hecho) {
        // Written under a temporary name and renamed over an existing zip once complete.
        const auto destino = creaFicheroZip(ruta, carpetaZips_);
        auto zip = std::make_unique<TEncryptedZipFile>("");
        if (!PASS_COMPRIMIR.empty()) zip->SetPassword(PASS_COMPRIMIR);
        zip->Open(destino.get(), rtl::zmWrite);
        zip->Add(fichero, "", rtl::zcDeflate);
        zipsEscritos_[ruta] = terminaZip(*zip, *destino);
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
