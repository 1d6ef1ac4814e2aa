// The road of a backup job against the real local server: the configuration data module
// started as the service starts it (database created and upgraded, log open), a source
// database holding the application's "CONFIG" table, job rows, and the log read back.
#pragma once

#include "BackupName.h"
#include "TCopiaSeguridad.h"
#include "indy/CurlSession.h"
#include "indy/IdCoderUUE.h"
#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"
#include "support/CloudTestProvider.h"
#include "support/FirebirdTestDb.h"
#include "support/FtpTestServer.h"
#include "support/Sandbox.h"
#include "uGoogleDrive.h"
#include "uRespaldoData.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct LineaLog {
    int nivel;
    std::string mensaje;
    bool operator==(const LineaLog &o) const { return nivel == o.nivel && mensaje == o.mensaje; }
};
inline std::ostream &operator<<(std::ostream &os, const LineaLog &l) { return os << l.nivel << ": " << l.mensaje; }

// A job row; passwords in plain text (stored UU-encoded).
struct Trabajo {
    int id = 0;
    std::string bdPath;
    std::string destino;
    bool unc = false;
    bool comprimir = false;
    std::string passZip;
    bool ftp = false;
    std::string ftpUser, ftpPass, ftpHost;
    bool pasivo = false, tls = false;
    bool gdrive = false;
    std::string keyGdrive, tokenRefresh;
    int mantener = 0;
};

// A clock that stands still.
struct RelojFijo {
    std::time_t ahora = 0;
    void instala()
    {
        setRunClock({[this] { return ahora; }});
    }
};

// Local time as the seconds since the epoch.
inline std::time_t horaLocal(int y, int mo, int d, int h, int mi, int s)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

class BackupJobTest : public SandboxedTest {
protected:
    static void SetUpTestSuite()
    {
        if (!FRespaldoData) {
            TFRespaldoData::FicheroVersion = SERVICE_EXECUTABLE;
            new TFRespaldoData(nullptr); // lives until the process ends, as in the service
        }
        // Both stay for the whole process, as the data module does; their files go with the
        // process's scratch folder.
        if (!configuracion) configuracion = new TestDatabase(FRespaldoData->RutaBD(), "", false);
        if (!fuente) {
            carpetaFuente = MakeTempDir("datos");
            ShareWithServer(carpetaFuente);
            fuente = new TestDatabase(carpetaFuente + "/EMPRESA.FDB", kFuente);
        }
    }

    void SetUp() override
    {
        SandboxedTest::SetUp();
        setRunClock({});
        net::SetCAFile("");
        configuracion->Run("DELETE FROM HISTORIAL_RESPALDO;\nDELETE FROM RESPALDO;\n");
        if (!FRespaldoData->BDRESPALDO->Connected()) FRespaldoData->BDRESPALDO->Open();
        inicioLog = ReadFile(FRespaldoData->FicheroLog).size();
        copias = sandbox + "/copias";
        ShareWithServer(copias);
    }
    void TearDown() override
    {
        setRunClock({});
        if (nube) {
            SetGoogleHosts("https://accounts.google.com", "https://www.googleapis.com", "localhost");
            nube.reset();
        }
        SandboxedTest::TearDown();
    }

    // The local cloud provider, with the service's settings pointing at it.
    CloudTestProvider &usaNube()
    {
        nube = std::make_unique<CloudTestProvider>();
        SetGoogleHosts(nube->Url(), nube->Url(), "localhost");
        net::SetCAFile(nube->CAFile());
        FRespaldoData->GoogleClientId = nube->ClientId;
        FRespaldoData->GoogleClientSecret = nube->ClientSecret;
        FRespaldoData->GoogleApiKey = nube->ApiKey;
        return *nube;
    }
    void conNube(Trabajo &t) const
    {
        t.gdrive = true;
        t.keyGdrive = nube->AuthCode;
        t.tokenRefresh = nube->RefreshToken;
    }

    // A job id no other test of the process used, so that no run of an earlier test holds
    // its second.
    static int nuevoId()
    {
        static int siguiente = 100;
        return ++siguiente;
    }

    Trabajo trabajo()
    {
        Trabajo t;
        t.id = nuevoId();
        t.bdPath = fuente->Path;
        t.destino = copias;
        return t;
    }
    Trabajo trabajoFtp(const FtpTestServer &s)
    {
        Trabajo t = trabajo();
        t.ftp = true;
        t.ftpHost = s.host;
        t.ftpUser = s.user;
        t.ftpPass = s.password;
        return t;
    }

    void inserta(const Trabajo &t)
    {
        indy::TIdEncoderUUE uu;
        ibx::TIBSQL sql;
        sql.SetDatabase(&configuracion->Db);
        sql.SetTransaction(&configuracion->Tr);
        sql.SQL.Add("INSERT INTO RESPALDO (ID, NOMBRE_BD, IP_SERVIDOR, BD_PATH, BD_PATH_DESTINO, HORA_RESPALDO,"
                    " COMPRIMIR, PASS_COMPRIMIR, FTP, FTP_USER, FTP_PASS, FTP_HOST, FTP_PORT, FTP_PASIVO, FTP_TLS,"
                    " LUNES, MARTES, MIERCOLES, JUEVES, VIERNES, SABADO, DOMINGO, GDRIVE, KEY_GDRIVE,"
                    " TOKEN_REFRESH, NUMCOPIAS_A_MANTENER, PATH_UNC, ACTIVO)"
                    " VALUES (:ID, 'Empresa', '127.0.0.1', :BD, :DESTINO, '22:15:00', :COMPRIMIR, :PASSZIP, :FTP,"
                    " :FTPUSER, :FTPPASS, :FTPHOST, 2121, :PASIVO, :TLS, 'S', 'S', 'S', 'S', 'S', 'S', 'S', :GDRIVE,"
                    " :KEY, :TOKEN, :MANTENER, :UNC, 'S')");
        auto sn = [](bool b) { return std::string(b ? "S" : "N"); };
        sql.ParamByName("ID").SetAsInteger(t.id);
        sql.ParamByName("BD").SetAsString(t.bdPath);
        sql.ParamByName("DESTINO").SetAsString(t.destino);
        sql.ParamByName("COMPRIMIR").SetAsString(sn(t.comprimir));
        sql.ParamByName("PASSZIP").SetAsString(t.passZip.empty() ? "" : uu.EncodeString(t.passZip));
        sql.ParamByName("FTP").SetAsString(sn(t.ftp));
        sql.ParamByName("FTPUSER").SetAsString(t.ftpUser);
        sql.ParamByName("FTPPASS").SetAsString(uu.EncodeString(t.ftpPass));
        sql.ParamByName("FTPHOST").SetAsString(t.ftpHost);
        sql.ParamByName("PASIVO").SetAsString(sn(t.pasivo));
        sql.ParamByName("TLS").SetAsString(sn(t.tls));
        sql.ParamByName("GDRIVE").SetAsString(sn(t.gdrive));
        sql.ParamByName("KEY").SetAsString(t.keyGdrive);
        sql.ParamByName("TOKEN").SetAsString(t.tokenRefresh);
        sql.ParamByName("MANTENER").SetAsInteger(t.mantener);
        sql.ParamByName("UNC").SetAsString(sn(t.unc));
        configuracion->Tr.StartTransaction();
        sql.ExecQuery();
        configuracion->Tr.Commit();
    }

    // The job's record loaded as the road loads it.
    std::unique_ptr<TCopiaSeguridad> carga(int id)
    {
        auto copia = std::make_unique<TCopiaSeguridad>();
        copia->SetID(id);
        EXPECT_EQ(copia->CargarRespaldo(FRespaldoData->IBQuery1), 1);
        return copia;
    }

    // Rows of a query as texts ("<null>" for NULL), read in a transaction of their own.
    std::vector<std::vector<std::string>> filas(const std::string &sql)
    {
        ibx::TIBTransaction tr;
        tr.SetDefaultDatabase(&configuracion->Db);
        ibx::TIBQuery q;
        q.SetDatabase(&configuracion->Db);
        q.SetTransaction(&tr);
        q.SQL.Add(sql);
        q.Open();
        std::vector<std::vector<std::string>> out;
        for (; !q.Eof(); q.Next()) {
            out.emplace_back();
            for (int i = 0; i < q.FieldCount(); ++i) out.back().push_back(q.Fields(i).IsNull() ? "<null>" : q.Fields(i).AsString());
        }
        q.Close();
        tr.Commit();
        return out;
    }
    // (NOMBRE_ARCHIVO, CON_ERRORES) of the job's history, by name.
    std::vector<std::vector<std::string>> historial(int id)
    {
        return filas("SELECT NOMBRE_ARCHIVO, CON_ERRORES FROM HISTORIAL_RESPALDO WHERE ID = " + std::to_string(id) +
                     " ORDER BY NOMBRE_ARCHIVO");
    }

    // The log lines written since the test began.
    std::vector<LineaLog> logNuevo() const
    {
        const std::string bytes = ReadFile(FRespaldoData->FicheroLog).substr(inicioLog);
        std::vector<LineaLog> lineas;
        for (size_t i = 0; i + 500 <= bytes.size(); i += 500) {
            const std::string linea = rtl::AnsiToUtf8(bytes.substr(i, 498));
            const size_t c1 = linea.find(", "), c2 = linea.find(", ", c1 + 2);
            lineas.push_back({std::atoi(linea.substr(c1 + 2, c2 - c1 - 2).c_str()), rtl::Trim(linea.substr(c2 + 2))});
        }
        return lineas;
    }

    static constexpr const char *kFuente =
        "CREATE TABLE CONFIG (SECTION VARCHAR(150) NOT NULL, OPTIONNAME VARCHAR(150) NOT NULL,"
        " OPTIONVALUE VARCHAR(500), PRIMARY KEY (SECTION, OPTIONNAME));\n"
        "COMMIT;\n"
        "INSERT INTO CONFIG VALUES ('General', 'Empresa', 'Ferreteria');\n"
        "INSERT INTO CONFIG VALUES ('General', 'ChannelManagerActivo', 'TRUE');\n";

    static inline TestDatabase *configuracion = nullptr;
    static inline TestDatabase *fuente = nullptr;
    static inline std::string carpetaFuente;
    std::string copias;
    size_t inicioLog = 0;
    std::unique_ptr<CloudTestProvider> nube;
};

} // namespace testing_support
