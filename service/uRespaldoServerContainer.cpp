/*
 * Builds the service module that runs everything after start-up. The constructor registers the
 * global instance and sends all job runs through EjecutarRespaldo. It reads the listen address and
 * the PC1 key from the configuration module's ini when there is one. It then creates the DataSnap
 * listener, the minute timer, the scheduler's database components and the client templates, and
 * finally tests the configuration database. ServiceStart and ServiceStop switch the listeners on
 * and off, and the destructor stops the trigger server before anything else goes.
 */
#include "uRespaldoServerContainer.h"

#include "ServiceAccount.h"
#include "uRespaldoData.h"

#include "rtl/DateUtils.h"

TTalvorModuloRespaldo *TalvorModuloRespaldo = nullptr;

const char *const TTalvorModuloRespaldo::kName = "TalvorModuloRespaldo";
const char *const TTalvorModuloRespaldo::kDescription = "Servicio de copias de seguridad";
const char *const TTalvorModuloRespaldo::kServiceStartName = kServiceAccount;

namespace {

const char *const kSeccion = "Configuracion";

} // namespace

TTalvorModuloRespaldo::TTalvorModuloRespaldo(rtl::TComponent *owner) : rtl::TDataModule(owner)
{
    TalvorModuloRespaldo = this;
    Name = "TalvorModuloRespaldo";
    // The lambda captures this, so it must not be called after the module is gone.
    EjecutarRespaldo = [this](int id, std::optional<long long> minutoDebido) { RealizarRespaldo(id, minutoDebido); };
    Reloj = rtl::Now;

    // Trigger and DataSnap listeners bind one address, the loopback unless configured.
    std::string direccion = "127.0.0.1";
    // With no configuration module, or an ini that could not be read, both listeners bind the
    // loopback address.
    if (FRespaldoData && FRespaldoData->Ini)
        direccion = FRespaldoData->Ini->ReadString(kSeccion, "Direccion escucha", direccion);

    DSServer1 = new datasnap::TDSServer(this);
    DSServer1->Name = "DSServer1";
    // With AutoStart off, DSServer1 starts only from ServiceStart.
    DSServer1->AutoStart = false;

    DSTCPServerTransport1 = new datasnap::TDSTCPServerTransport(this);
    DSTCPServerTransport1->Name = "DSTCPServerTransport1";
    DSTCPServerTransport1->SetServer(DSServer1);
    DSTCPServerTransport1->BindingAddress = direccion;
    DSTCPServerTransport1->Port = 2116;
    DSTCPServerTransport1->PoolSize = 100;
    DSTCPServerTransport1->BufferKBSize = 64;
    DSTCPServerTransport1->KeepAliveEnablement = datasnap::kaEnabled;
    DSTCPServerTransport1->KeepAliveTime = 30000;
    DSTCPServerTransport1->OnListenException = [](const std::exception &e) {
        EscribirLog(0, std::string("DSTCPServerTransport1: ") + e.what());
    };
    // Clients of the listener must share these settings; the PC1 key is configuration.
    DSTCPServerTransport1->Filters = {
        {"PC1", {{"Key", FRespaldoData && FRespaldoData->Ini
                             ? FRespaldoData->Ini->ReadString(kSeccion, "Clave PC1", "TalvorDSFilter01")
                             : "TalvorDSFilter01"}}},
        {"RSA", {{"UseGlobalKey", "true"}, {"KeyLength", "1024"}, {"KeyExponent", "3"}}},
        {"ZLibCompression", {{"CompressMoreThan", "1024"}}},
    };

    TimerRealizarCopia = new rtl::TTimer(this);
    TimerRealizarCopia->Name = "TimerRealizarCopia";
    // 60000 ms gives one tick a minute, which matches the minute-based scheduling.
    TimerRealizarCopia->Interval = 60000;
    TimerRealizarCopia->Enabled = true;
    TimerRealizarCopia->OnTimer = [this](rtl::TObject *sender) { TimerRealizarCopiaTimer(sender); };

    BDRESPALDO = new ibx::TIBDatabase(this);
    BDRESPALDO->Name = "BDRESPALDO";
    BDRESPALDO->ServerType = "IBServer";

    IBQuery1 = new ibx::TIBQuery(this);
    IBQuery1->Name = "IBQuery1";
    IBQuery1->BufferChunks = 1000;
    IBQuery1->CachedUpdates = false;
    IBQuery1->ParamCheck = true;

    TranSIS = new ibx::TIBTransaction(this);
    TranSIS->Name = "TranSIS";
    TranSIS->Params.Add("read_committed");
    TranSIS->Params.Add("rec_version");
    TranSIS->Params.Add("nowait");
    TranSIS->SetDefaultDatabase(BDRESPALDO);
    // The query and transaction are wired to BDRESPALDO here; conecta changes only its name and
    // parameters.
    BDRESPALDO->SetDefaultTransaction(TranSIS);
    IBQuery1->SetDatabase(BDRESPALDO);
    IBQuery1->SetTransaction(TranSIS);

    RESTRequest1 = new rest::TRESTRequest(this);
    RESTRequest1->Name = "RESTRequest1";
    RESTClient1 = new rest::TRESTClient(this);
    RESTClient1->Name = "RESTClient1";
    RESTRequest1->Client = RESTClient1;

    IdHTTP1 = new indy::TIdHTTP(this);
    IdHTTP1->Name = "IdHTTP1";
    IdHTTP1->Request.Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

    IdTCPServer1 = new indy::TIdTCPServer(this);
    IdTCPServer1->Name = "IdTCPServer1";
    IdTCPServer1->BindingAddress = direccion;
    IdTCPServer1->DefaultPort = 50003;
    IdTCPServer1->MaxConnections = 100; // as the DataSnap listener's pool
    // Keep-alive as the DataSnap listener's, with probes that give up a vanished peer about a
    // minute after its last packet; a live client may keep its connection as long as it likes.
    IdTCPServer1->KeepAliveTime = 30000;
    // Idle for 30 s, then 6 probes 5 s apart: 30 + 6 × 5 = 60 s before a silent peer is dropped.
    IdTCPServer1->KeepAliveInterval = 5000;
    IdTCPServer1->KeepAliveProbes = 6;
    IdTCPServer1->OnExecute = [this](indy::TIdContext *context) { IdTCPServer1Execute(context); };
    IdTCPServer1->OnListenException = [](const std::exception &e) { EscribirLog(0, std::string("IdTCPServer: ") + e.what()); };

    IdFTP1 = new indy::TIdFTP(this);
    IdFTP1->Name = "IdFTP1";
    // Each run's own FTP client copies this value.
    IdFTP1->ConnectTimeout = 0;

    try {
        // This path is written out in full and has to match FRespaldoData->RutaBD.
        const std::string ruta = GetVistaPaths()->CommonAppDataPath() + "/Talvor Informatica/Zoziruzuv" +
                                 "/data/" + "RESPALDOS.SISTEMA.FDB";
        // Database errors are logged inside conecta. Anything else is caught below at level 2, so
        // construction still finishes.
        ProbarConexion(ruta);
    } catch (const std::exception &e) {
        EscribirLog(2, std::string("Error en TModuloRespaldo: ") + e.what());
    }
}

TTalvorModuloRespaldo::~TTalvorModuloRespaldo()
{
    // Connection threads call back into the module: they end before its members go.
    IdTCPServer1->SetActive(false);
    delete IdTCPServer1;
    if (TalvorModuloRespaldo == this) TalvorModuloRespaldo = nullptr;
}

void TTalvorModuloRespaldo::ProbarConexion(const AnsiString &path)
{
    if (conecta(path)) BDRESPALDO->Close();
}

bool TTalvorModuloRespaldo::conecta(const AnsiString &path)
{
    try {
        BDRESPALDO->Close();
        // Uses FRespaldoData without a check, so the configuration module must exist before any
        // connection is made.
        BDRESPALDO->DatabaseName = "127.0.0.1/" + std::to_string(FRespaldoData->PuertoBD) + ":" + path;
        BDRESPALDO->LoginPrompt = false;
        BDRESPALDO->Params.Clear();
        BDRESPALDO->Params.Add("user_name=SYSDBA");
        BDRESPALDO->Params.Add("password=" + FRespaldoData->PasswordBD);
        BDRESPALDO->Open();
        return true;
    } catch (const ibx::EIBError &e) {
        EscribirLog(0, std::string("Error abriendo base de datos: ") + e.what());
        return false;
    }
}

void TTalvorModuloRespaldo::ServiceStart(rtl::TObject *, bool &)
{
    try {
        // DataSnap starts first; if it throws, the trigger server is never activated.
        DSServer1->Start();
        IdTCPServer1->SetActive(true);
    } catch (const std::exception &e) {
        EscribirLog(0, std::string("Error iniciando servicio ") + e.what());
    }
}

void TTalvorModuloRespaldo::ServiceStop(rtl::TObject *, bool &stopped)
{
    IdTCPServer1->SetActive(false);
    // stopped is always reported true. DSServer1 and the timer are left as they are.
    stopped = true;
}

bool TTalvorModuloRespaldo::CondicionAviso(const TCopiaSeguridad &copia)
{
    // All six conditions must hold; a PUERTO_EMAIL of -1 means no port is set.
    return copia.AVISO_EMAIL && !copia.EMAIL_DESTINO.empty() && !copia.USUARIO_EMAIL.empty() &&
           !copia.PASS_EMAIL.empty() && !copia.SERVIDOR_SMTP.empty() && copia.PUERTO_EMAIL != -1;
}
