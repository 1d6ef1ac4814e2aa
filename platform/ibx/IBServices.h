// The server's services manager as the backup and restore code drives it: attach, start a
// backup or a restore with verbose output, read the server's output line by line until the
// server has finished, detach. Server errors arrive as EIBError.
//
// Local protocol: the server on this machine, reached over the loopback address
// ("localhost:service_mgr"), never an engine inside this process; the server itself opens the
// database and writes the backup file, so both paths are as the server sees them.
#pragma once

#include "ibx/IBX.h"
#include "rtl/Classes.h"
#include "rtl/StringList.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace ibx {

enum class TProtocol { TCP, Local };

class TIBCustomService : public rtl::TComponent {
public:
    explicit TIBCustomService(rtl::TComponent *owner = nullptr);
    ~TIBCustomService() override; // detaches
    std::string ClassName() const override { return "TIBCustomService"; }

    // "host" or "host/port"; not used with the Local protocol.
    std::string ServerName;
    TProtocol Protocol = TProtocol::Local;
    // "user_name=" and "password=" lines.
    rtl::TStringList Params;
    bool LoginPrompt = false; // no prompt exists here; kept for the settings

    bool Active() const { return handle_ != 0; }
    void SetActive(bool value) { value ? Attach() : Detach(); }
    void Attach();
    void Detach();

    // The name the attachment goes to: "<ServerName>:service_mgr", or the loopback one.
    std::string ServiceManagerName() const;

protected:
    void checkActive() const;
    virtual void attached() {}

    std::uint32_t handle_ = 0;
};

class TIBControlService : public TIBCustomService {
public:
    using TIBCustomService::TIBCustomService;

    // Starts the service's action on the server; returns at once.
    void ServiceStart();
    // True while the action started on this attachment is still at work on the server.
    bool IsServiceRunning();

protected:
    virtual std::string actionBlock() const = 0;
    virtual void started() {}
};

class TIBControlAndQueryService : public TIBControlService {
public:
    using TIBControlService::TIBControlService;

    // True once the server has finished and its output has been read to the end. Waits for
    // the server's next line to know it; raises the action's error when the server ended
    // with one (for example a backup file it cannot create).
    bool Eof();
    // The next line of the server's output as it sent it; empty at the end.
    std::string GetNextLine();

protected:
    void attached() override { reset(); }
    void started() override { reset(); }

private:
    void reset();
    void fetch();

    std::optional<std::string> pending_;
    bool eof_ = false;
};

class TIBBackupRestoreService : public TIBControlAndQueryService {
public:
    using TIBControlAndQueryService::TIBControlAndQueryService;
    bool Verbose = false;
};

class TIBBackupService : public TIBBackupRestoreService {
public:
    using TIBBackupRestoreService::TIBBackupRestoreService;
    std::string ClassName() const override { return "TIBBackupService"; }

    std::string DatabaseName; // as the server sees it
    rtl::TStringList BackupFile; // one file per line, as the server sees it; no backup option is passed

protected:
    std::string actionBlock() const override;
};

// Replace: overwrite an existing database; CreateNewDB: create it when it is missing.
enum class TRestoreOption { Replace, CreateNewDB };
using TRestoreOptions = std::set<TRestoreOption>;

class TIBRestoreService : public TIBBackupRestoreService {
public:
    using TIBBackupRestoreService::TIBBackupRestoreService;
    std::string ClassName() const override { return "TIBRestoreService"; }

    rtl::TStringList DatabaseName; // the database to write, one file per line
    rtl::TStringList BackupFile;   // the backup to read, one file per line
    TRestoreOptions Options = {TRestoreOption::CreateNewDB};
    int PageSize = 0; // 0: the page size stored in the backup

protected:
    std::string actionBlock() const override;
};

} // namespace ibx
