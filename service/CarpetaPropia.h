// Folders of the service's own inside the common folder that the desktop users' group may
// write into (mode 3775): "Log", "Copias de seguridad", "Temp", "html_docs".
#pragma once

#include <initializer_list>
#include <string>
#include <sys/types.h>

// True when carpeta is a real folder (not a link) whose owner is root, this process's account
// or the owner of the folder that holds it (the service's account once installed).
bool EsCarpetaPropia(const std::string &carpeta);

// Makes sure carpeta is a folder of the service's own. A missing one is created (with its
// missing parents) with mode 2750 and this process's group, so that inside the shared,
// set-group-ID folder it takes neither the desktop group nor its write bit. An entry that
// another account made in its place is moved aside, renamed to carpeta + ".ajena-" + a
// random suffix (returned in apartada), and a new folder is made. False when the folder
// cannot be made ours.
bool PreparaCarpetaPropia(const std::string &carpeta, std::string *apartada = nullptr);

// A folder of the service's table of modes (see README, "Folders, files and their modes"):
// a missing carpeta is made with mode, whatever the umask (created private, then given the
// mode through its own descriptor); its parent must exist. One that exists is left as it is
// (an administrator may have narrowed it): when its mode is neither mode nor one of otros, the
// returned text names it for the log; otherwise it is empty.
std::string CreaCarpetaConModo(const std::string &carpeta, mode_t mode, std::initializer_list<mode_t> otros = {});
// The same check alone, for a folder made elsewhere.
std::string CompruebaModoCarpeta(const std::string &carpeta, mode_t mode, std::initializer_list<mode_t> otros = {});
