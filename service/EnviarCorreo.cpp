/*
 * Emails a backup's result on a background task: EnviarCorreo hands a copy of the job's settings
 * and result to a task whose Invoke builds the message, connects to the job's SMTP server, with
 * explicit TLS when the job asks for it, and sends. Success is logged at level 2 and failure at
 * level 0; the caller never waits for or learns the outcome.
 */
#include "TEnviarCorreoTask.h"
#include "uRespaldoData.h"

#include "indy/IdCoderUUE.h"
#include "indy/IdSMTP.h"
#include "rtl/Threading.h"

#include <memory>

const char *const TEnviarCorreoTask::kAsunto = "Copia de seguridad Talvor Software";

TEnviarCorreoTask::TEnviarCorreoTask(const TCopiaSeguridad &copia, int resultado)
    : FCopia(copia), FResultado(resultado)
{
}

std::string TEnviarCorreoTask::Texto(const TCopiaSeguridad &copia, int resultado)
{
    // Only a result of 0 counts as success; any other value gives the problem text.
    if (resultado == 0) return "Copia de seguridad: '" + copia.NOMBRE_BD + "' realizada correctamente.";
    return "Ha habido algún problema al generar la copia de seguridad: " + copia.NOMBRE_BD;
}

void TEnviarCorreoTask::Invoke()
{
    indy::TIdDecoderUUE decoder;
    // Message and TLS settings start from the data module's components but are this
    // notice's own: overlapping notices never write into each other's.
    indy::TIdMessage mensaje;
    indy::TIdSSLIOHandlerSocketOpenSSL ssl;
    if (FRespaldoData) ssl.SSLOptions = FRespaldoData->iohSSL->SSLOptions;
    auto smtp = std::make_unique<indy::TIdSMTP>();
    try {
        mensaje.Clear();
        mensaje.Body.Add("");
        mensaje.Body.Add("");
        mensaje.Body.Add(Texto(FCopia, FResultado));
        mensaje.Recipients.push_back({FCopia.EMAIL_DESTINO, FCopia.EMAIL_DESTINO});
        mensaje.From.Name = kAsunto;
        mensaje.From.Address = FCopia.DIR_REMITENTE;
        mensaje.Subject = kAsunto;

        smtp->Host = FCopia.SERVIDOR_SMTP;
        smtp->Port = FCopia.PUERTO_EMAIL;
        smtp->Username = FCopia.USUARIO_EMAIL;
        // The stored password is UU-encoded and is decoded only for the login.
        smtp->Password = decoder.DecodeString(FCopia.PASS_EMAIL);
        if (FCopia.TLS) ssl.SSLOptions.SetMethod(static_cast<indy::TIdSSLVersion>(FCopia.SMTP_VERSIONSSL));
        // The local ssl handler is attached only when TLS is on; otherwise no handler is set.
        smtp->IOHandler = FCopia.TLS ? &ssl : nullptr;
        smtp->UseTLS = FCopia.TLS ? indy::utUseExplicitTLS : indy::utNoTLSSupport;
        smtp->ValidateAuthLoginCapability = false;
        smtp->Connect();
        smtp->Send(mensaje);
        EscribirLog(2, "Mensaje de aviso enviado");
    } catch (const std::exception &) {
        // The reason stays out of the log: it may quote the server's reply to the login.
        EscribirLog(0, "Error al enviar el email");
        smtp->Disconnect();
    }
    smtp->Disconnect();
}

void TFRespaldoData::EnviarCorreo(const TCopiaSeguridad &copia, int resultado)
{
    // The shared pointer, captured by the lambda, keeps the task alive after this method returns.
    auto tarea = std::make_shared<TEnviarCorreoTask>(copia, resultado);
    rtl::TTask::Create([tarea] { tarea->Invoke(); })->Start();
}
