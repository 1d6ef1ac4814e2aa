/*
 * Builds the configuration database's upgrade steps and binds them to it. Each step is a script
 * owned by the module, filled through paso. The constructor then walks every owned component and
 * binds each script whose name NombreExcluido lets through to FRespaldoData's BDRESPALDO and
 * TranSIS, so FRespaldoData must exist before construction. The destructor clears the global
 * FScriptsDB only when it still points at this instance.
 */
#include "uFScriptsDB.h"

#include "uRespaldoData.h"

TFScriptsDB *FScriptsDB = nullptr;

namespace {

// Creates a script owned by owner with ";" as terminator, and adds one script line per item, in
// order.
ibx::TIBScript *paso(rtl::TComponent *owner, const char *name, std::initializer_list<const char *> lines)
{
    auto *script = new ibx::TIBScript(owner);
    script->Name = name;
    script->Terminator = ";";
    for (const char *line : lines) script->Script.Add(line);
    return script;
}

} // namespace

TFScriptsDB::TFScriptsDB(rtl::TComponent *owner) : rtl::TDataModule(owner)
{
    Name = "FScriptsDB";
    // Each statement is committed on its own, and the step ends by writing its version, so the
    // stored version always names the last step that ran to its end.
    V_1_01_00_000 = paso(this, "V_1_01_00_000",
                         {"ALTER TABLE RESPALDO ALTER KEY_GDRIVE TYPE VARCHAR(350);", "COMMIT;",
                          "ALTER TABLE RESPALDO ALTER TOKEN_REFRESH TYPE VARCHAR(350);", "COMMIT;",
                          "UPDATE APP_VERSION SET V_MAYOR=1, V_MENOR=1, V_RELEASE=0, V_COMPILACION=0;", "COMMIT;"});
    V_1_02_00_000 = paso(this, "V_1_02_00_000",
                         {"ALTER TABLE RESPALDO ADD FTP_PASIVO VARCHAR(1);", "COMMIT;",
                          "ALTER TABLE RESPALDO ADD FTP_TLS VARCHAR(1);", "COMMIT;",
                          "ALTER TABLE RESPALDO ADD SMTP_VERSIONSSL INTEGER;", "COMMIT;",
                          "UPDATE APP_VERSION SET V_MAYOR=1, V_MENOR=2, V_RELEASE=0, V_COMPILACION=0;", "COMMIT;"});
    V_1_03_00_000 = paso(this, "V_1_03_00_000",
                         {"ALTER TABLE RESPALDO ADD PATH_UNC VARCHAR(1);", "COMMIT;",
                          "UPDATE APP_VERSION SET V_MAYOR=1, V_MENOR=3, V_RELEASE=0, V_COMPILACION=0;", "COMMIT;"});

    // Walks all owned components rather than the three fields, so a step added through paso is
    // bound without further code here.
    for (int i = 0; i < ComponentCount(); ++i) {
        rtl::TComponent *c = Components(i);
        if (c->ClassName() != "TIBScript" || NombreExcluido(c->Name)) continue;
        auto *script = static_cast<ibx::TIBScript *>(c);
        script->SetDatabase(FRespaldoData->BDRESPALDO);
        script->SetTransaction(FRespaldoData->TranSIS);
    }
}

TFScriptsDB::~TFScriptsDB()
{
    // Only this instance is cleared; a newer instance already stored in the global stays.
    if (FScriptsDB == this) FScriptsDB = nullptr;
}

bool TFScriptsDB::NombreExcluido(const std::string &name)
{
    return name == "APP_VERSION_SCRIPT" || name == "BD_SCRIPT_ERROR" || name == "ScriptBDSistema";
}
