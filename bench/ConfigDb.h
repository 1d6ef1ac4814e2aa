// The benchmarks' own connection to the service's configuration database.
#pragma once

#include "uRespaldoData.h"

namespace bench {

inline void AbreConfiguracion(ibx::TIBDatabase &db, ibx::TIBTransaction &tr)
{
    db.DatabaseName = FRespaldoData->NombreConexion(FRespaldoData->RutaBD());
    db.Params.Add("user_name=SYSDBA");
    db.Params.Add("password=" + FRespaldoData->PasswordBD);
    tr.SetDefaultDatabase(&db);
    db.SetDefaultTransaction(&tr);
    db.Open();
}

} // namespace bench
