// The durable note that the service switched a database's "ChannelManagerActivo" option off.
// It is on disk (synced) before the option goes off and is removed once the option is on
// again, so a process killed in between (SIGKILL, the out-of-memory killer, a power loss)
// leaves the note behind, and the next start, or the next run, switches the option back on.
// Notes are files "ChannelManagerActivo.<random>.pendiente" in the service's folder, holding
// the database's connection name; only regular files of the service's own account count.
#pragma once

#include <mutex>
#include <string>

class NotaChannelManager {
public:
    NotaChannelManager() = default;
    ~NotaChannelManager(); // the note, if any, stays: only Borrar removes it
    NotaChannelManager(const NotaChannelManager &) = delete;
    NotaChannelManager &operator=(const NotaChannelManager &) = delete;

    // Writes the note for the database and syncs it and its folder; raises rtl::Exception
    // when it cannot, and the option must then not be switched off.
    void Escribir(const std::string &databaseName);
    // Removes the note (the option is on again) and syncs the folder; errors are dropped.
    void Borrar();

private:
    std::mutex mutex_;
    std::string nombre_; // the note's file name; empty when none is written
};

// Switches the option back on in every database with a note of an earlier process, or of a run
// of this one that could not do it itself, and removes each note whose database took it.
// Notes of runs still inside their server backup are left alone. Errors are dropped: the note
// stays for the next try. The number of notes cleared.
int ReactivarChannelManagerPendientes();

// The folder of the notes: the service's own folder.
std::string CarpetaNotasChannelManager();
