// Schema upgrade of the configuration database: the steps of TFScriptsDB whose version is
// above the one stored in APP_VERSION run in order of name.
#include "uFScriptsDB.h"
#include "uRespaldoData.h"

#include "rtl/SysUtils.h"

#include <memory>

namespace {

// "V_1_02_00_000" -> "10200000".
std::string clavePaso(const std::string &name)
{
    std::string key;
    for (char c : name.substr(name.size() > 2 ? 2 : name.size()))
        if (c != '_') key += c;
    return key;
}

// The text before the next '.', the rest moving past it; without a '.' the part is empty
// and the rest stays whole.
std::string siguienteParte(std::string &resto)
{
    const size_t punto = resto.find('.');
    if (punto == std::string::npos) return {};
    std::string parte = resto.substr(0, punto);
    resto.erase(0, punto + 1);
    return parte;
}

// Closes the connection when the upgrade ends by a failure, without hiding that failure.
struct CierreTrasFallo {
    ibx::TIBDatabase &db;
    bool terminado = false;
    ~CierreTrasFallo()
    {
        if (terminado) return;
        try {
            db.Close();
        } catch (const std::exception &) {
            // Dropped: the failure that brought us here is the one reported.
        }
    }
};

} // namespace

int TFRespaldoData::NumeroVersion(int mayor, int menor, int release, int compilacion) const
{
    const std::string texto = PadLeft(std::to_string(mayor), "0", 2) + PadLeft(std::to_string(menor), "0", 2)
                              + PadLeft(std::to_string(release), "0", 2) + PadLeft(std::to_string(compilacion), "0", 3);
    return rtl::StrToIntDef(texto, -1);
}

std::unique_ptr<rtl::TStringList> TFRespaldoData::ListaScripts() const
{
    if (!FScriptsDB) return nullptr;
    auto lista = std::make_unique<rtl::TStringList>();
    lista->SetSorted(true);
    lista->SetCaseSensitive(false);
    for (int i = 0; i < FScriptsDB->ComponentCount(); ++i) {
        rtl::TComponent *c = FScriptsDB->Components(i);
        if (c->ClassName() == "TIBScript" && !TFScriptsDB::NombreExcluido(c->Name)) lista->AddObject(c->Name, c);
    }
    if (lista->Count() == 0) return nullptr;
    return lista;
}

void TFRespaldoData::ActualizarBD()
{
    CierreTrasFallo cierre{*BDRESPALDO};
    BDRESPALDO->Close();
    BDRESPALDO->LoginPrompt = false;
    BDRESPALDO->Params.Clear();
    BDRESPALDO->Params.Add("user_name=SYSDBA");
    BDRESPALDO->Params.Add("password=" + PasswordBD);
    BDRESPALDO->Open();

    IBQuery1->Close();
    IBQuery1->SQL.Clear();
    IBQuery1->SQL.Add("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'APP_VERSION' ");
    IBQuery1->Open();
    if (IBQuery1->IsEmpty()) {
        if (!ScriptTablaVersion->Transaction()->InTransaction()) ScriptTablaVersion->Transaction()->StartTransaction();
        ScriptTablaVersion->ExecuteScript();
    }

    IBQuery1->SQL.Clear();
    IBQuery1->SQL.Add("SELECT * FROM APP_VERSION");
    IBQuery1->Open();
    const int actual = NumeroVersion(IBQuery1->FieldByName("V_MAYOR").AsInteger(), IBQuery1->FieldByName("V_MENOR").AsInteger(),
                                     IBQuery1->FieldByName("V_RELEASE").AsInteger(),
                                     IBQuery1->FieldByName("V_COMPILACION").AsInteger());

    std::string resto = VersionInfo->QueryStringValue("DBVersion");
    const int mayor = rtl::StrToInt(siguienteParte(resto));
    const int menor = rtl::StrToInt(siguienteParte(resto));
    const int release = rtl::StrToInt(siguienteParte(resto));
    const int compilacion = rtl::StrToInt(resto);
    const int objetivo = NumeroVersion(mayor, menor, release, compilacion);

    if (actual < objetivo) {
        std::unique_ptr<TFScriptsDB> scripts(FScriptsDB = new TFScriptsDB(this));
        std::unique_ptr<rtl::TStringList> lista = ListaScripts();
        if (lista) {
            // Steps are chosen against the stored version alone, by comparing texts.
            const std::string textoActual = std::to_string(actual);
            for (int i = lista->Count() - 1; i >= 0; --i)
                if (!(textoActual < clavePaso(lista->Strings(i)))) lista->Delete(i);
            try {
                for (int i = 0; i < lista->Count(); ++i) {
                    EscribirLog(2, "Ejecutando script " + lista->Strings(i));
                    static_cast<ibx::TIBScript *>(lista->Objects(i))->ExecuteScript();
                }
            } catch (const ibx::EIBError &e) {
                EscribirLog(2, std::string("Ha habido un problema actualizando la Base de Datos a la nueva versión ") + "\n" + e.what());
                if (TranSIS->InTransaction()) TranSIS->Rollback();
            }
        }
        lista.reset();
        scripts.reset(); // FScriptsDB goes with it
    }
    cierre.terminado = true;
    BDRESPALDO->Close();
}
