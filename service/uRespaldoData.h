// The service's global configuration data module: folders and file names, the database
// port, the service log and (later) the configuration database and mail components.
#pragma once

#include "rtl/Classes.h"
#include "uVistaPaths.h"

#include <cstdint>
#include <mutex>
#include <string>

class TFRespaldoData : public rtl::TDataModule {
public:
    explicit TFRespaldoData(rtl::TComponent *owner);
    ~TFRespaldoData() override;
    std::string ClassName() const override { return "TFRespaldoData"; }

    AnsiString NombreLog;      // "Modulo Respaldo"
    AnsiString NombreAplicacion; // "Zoziruzuv", last element of the application sub-folder
    int PuertoBD = 3050;
    std::string CarpetaLog;
    std::string FicheroLog;
    int HandleLog = -1;        // open log file; -1 when none
    std::string CarpetaCopias; // local backup folder

    // Serialises EscribirLog, so that a rotation never closes a handle in use.
    std::mutex LogMutex;

private:
    void AbrirLog();
};

// The one instance, set from the start of its construction.
extern TFRespaldoData *FRespaldoData;

// Writes one 500-byte line (level, message) to the service log. Never throws.
void EscribirLog(std::uint8_t level, const AnsiString &message);
