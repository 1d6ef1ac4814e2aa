// Installation of the service under systemd: the unit "TalvorModuloRespaldo.service" and the
// system account it runs under.
#pragma once

#include <string>
#include <sys/types.h>

// Folder of the unit: SYSTEMD_UNIT_DIR when set (tests, packaging roots), else
// /etc/systemd/system.
std::string carpetaUnidad();
// The unit's text for the executable at that path.
std::string textoUnidad(const std::string &ejecutable);
// Writes the unit. Writing into /etc/systemd/system also creates the account and the desktop
// users' group "talvor" (when missing), hands the account the service's folders, shares the
// common folder with the group, and enables the unit when systemd runs. Failures raise.
void instalarServicio(const std::string &ejecutable);
// What installing prepares besides the unit, without systemd: the account and the group
// "talvor" (when missing), the staging folder, the service's folders handed to the account and
// the common folder shared with the group. Run as root; failures raise.
void preparaCuenta();
// The folders the service writes or serves under the common folder base ("html_docs", made
// when missing, "Log", "Copias de seguridad", "Temp", "data"): each must be a real folder of
// root or propietario, else the install is refused with a message that names it; the write
// bit of others, and of the desktop users' group grupo, is taken from them.
void preparaCarpetasServidas(const std::string &base, uid_t propietario, gid_t grupo);
// Opens the product's common folder to the group of its desktop users: the folder (mode
// 3775), its picture cache "pics_cache" (2775) and the display's "DEC.ini" and "display.log"
// (0664, made when missing) belong to owner and group. preparaCarpetasServidas runs first.
void compartirCarpetaComun(const std::string &base, uid_t propietario, gid_t grupo);
// Raises, naming the first folder in the way, when the account (the service's unless told)
// cannot run the executable at that path: every folder above it searchable and the file
// executable for the account, as the kernel decides for its credentials. An account not made
// yet is taken with the credentials the service's gets (group firebird, owner of nothing).
// Checks only as root.
void compruebaEjecutableDeCuenta(const std::string &ejecutable, const char *cuenta = nullptr);
// Disables (when systemd runs) and removes the unit; the account and the files stay.
void desinstalarServicio();
