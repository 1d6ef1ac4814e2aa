// The notice of one backup run: composes the message and sends it through an SMTP client of
// its own. Runs on the task pool; EnviarCorreo (uRespaldoData.h) starts it.
#pragma once

#include "TCopiaSeguridad.h"

class TEnviarCorreoTask {
public:
    // Keeps a copy of the job, so that the caller may release its record at once.
    TEnviarCorreoTask(const TCopiaSeguridad &copia, int resultado);
    // Sends the notice and writes its log line; never throws.
    void Invoke();

    static const char *const kAsunto;    // subject and sender name
    // The third body line for a run's result.
    static std::string Texto(const TCopiaSeguridad &copia, int resultado);

private:
    TCopiaSeguridad FCopia;
    int FResultado;
};
