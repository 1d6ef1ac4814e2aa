#include "uRespaldoData.h"

#include "rtl/SysUtils.h"

#include <fcntl.h>
#include <unistd.h>

TFRespaldoData *FRespaldoData = nullptr;

namespace {
const char *const kSubcarpeta = "/Talvor Informatica/";
}

TFRespaldoData::TFRespaldoData(rtl::TComponent *owner) : rtl::TDataModule(owner)
{
    FRespaldoData = this;
    Name = "FRespaldoData";
    NombreLog = "Modulo Respaldo";
    NombreAplicacion = "Zoziruzuv";
    PuertoBD = 3050;
    try {
        TVistaPaths *paths = GetVistaPaths();
        paths->SetAppSubFolder(kSubcarpeta + NombreAplicacion);
        const std::string base = paths->CommonAppDataPath() + paths->AppSubFolder;
        CarpetaLog = base + "/Log";
        FicheroLog = CarpetaLog + "/" + NombreLog + ".log";
        CarpetaCopias = base + "/Copias de seguridad";
        AbrirLog();
    } catch (const std::exception &e) {
        EscribirLog(0, std::string("Error en TFRespaldoData: ") + e.what());
    }
}

TFRespaldoData::~TFRespaldoData()
{
    // The log file stays open until the process ends.
    if (FRespaldoData == this) FRespaldoData = nullptr;
}

void TFRespaldoData::AbrirLog()
{
    if (!rtl::DirectoryExists(CarpetaLog)) rtl::ForceDirectories(CarpetaLog);
    std::lock_guard<std::mutex> lock(LogMutex);
    HandleLog = open(FicheroLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_DSYNC | O_CLOEXEC, 0640);
}
