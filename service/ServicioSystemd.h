// Installation of the service under systemd: the unit "TalvorModuloRespaldo.service" and the
// system account it runs under.
#pragma once

#include <string>

// Folder of the unit: SYSTEMD_UNIT_DIR when set (tests, packaging roots), else
// /etc/systemd/system.
std::string carpetaUnidad();
// The unit's text for the executable at that path.
std::string textoUnidad(const std::string &ejecutable);
// Writes the unit. Writing into /etc/systemd/system also creates the account (when missing),
// hands it the service's folders, and enables the unit when systemd runs. Failures raise.
void instalarServicio(const std::string &ejecutable);
// Disables (when systemd runs) and removes the unit; the account and the files stay.
void desinstalarServicio();
