// Scratch databases on the real local server for tests: folders the server (user firebird)
// may write, creation with a script, and a drop at the end.
#pragma once

#include "ibx/IBX.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

inline std::string SysdbaPassword()
{
    const char *p = std::getenv("FB_SYSDBA_PASSWORD");
    return p && *p ? p : "plumtrove";
}

// Creates dir (when missing) as a folder the server may write: group firebird, mode 2770.
inline void ShareWithServer(const std::string &dir)
{
    mkdir(dir.c_str(), 0770);
    if (const group *g = getgrnam("firebird")) {
        if (chown(dir.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0) throw std::runtime_error("chown " + dir);
    }
    if (chmod(dir.c_str(), 02770) != 0) throw std::runtime_error("chmod " + dir);
}

// The uid of the server's account (-1 when there is none).
inline long FirebirdUid()
{
    const passwd *p = getpwnam("firebird");
    return p ? static_cast<long>(p->pw_uid) : -1;
}

// Runs script (statements ended by ";") on db in tr, then commits.
inline void RunScript(ibx::TIBDatabase &db, ibx::TIBTransaction &tr, const std::string &script)
{
    ibx::TIBScript s;
    s.SetDatabase(&db);
    s.SetTransaction(&tr);
    s.Script.SetText(script);
    s.ExecuteScript();
    tr.Commit();
}

// A database on the local server at path, created and filled by script (statements ended by
// ";", committed), or an existing one when create is false; dropped at the end. The
// connection is left open with a default transaction.
// The backed-up application's "CONFIG" table with its channel-manager option on.
inline constexpr const char *kShopConfigScript =
    "CREATE TABLE CONFIG (SECTION VARCHAR(150) NOT NULL, OPTIONNAME VARCHAR(150) NOT NULL,"
    " OPTIONVALUE VARCHAR(500), PRIMARY KEY (SECTION, OPTIONNAME));\nCOMMIT;\n"
    "INSERT INTO CONFIG VALUES ('General', 'ChannelManagerActivo', 'TRUE');\n";

class TestDatabase {
public:
    TestDatabase(const std::string &path, const std::string &script, bool create = true) : Path(path)
    {
        Db.DatabaseName = path;
        if (create) {
            Db.Params.Add("USER 'SYSDBA'");
            Db.Params.Add("PASSWORD '" + SysdbaPassword() + "'");
            Db.CreateDatabase();
            Db.Close();
            Db.Params.Clear();
        }
        Db.Params.Add("user_name=SYSDBA");
        Db.Params.Add("password=" + SysdbaPassword());
        Tr.SetDefaultDatabase(&Db);
        Db.SetDefaultTransaction(&Tr);
        Db.Open();
        if (!script.empty()) Run(script);
    }
    ~TestDatabase()
    {
        try {
            if (Tr.InTransaction()) Tr.Rollback();
            if (!Db.Connected()) Db.Open();
            Db.DropDatabase();
        } catch (const std::exception &) {
            // Dropped: the sandbox folder goes away with the test anyway.
        }
    }

    void Run(const std::string &script) { RunScript(Db, Tr, script); }

    // The first column of the first row of a query, read in a transaction of its own.
    std::string Value(const std::string &sql)
    {
        ibx::TIBTransaction tr;
        tr.SetDefaultDatabase(&Db);
        ibx::TIBQuery q;
        q.SetDatabase(&Db);
        q.SetTransaction(&tr);
        q.SQL.Add(sql);
        q.Open();
        std::string v = q.IsEmpty() ? "<no row>" : q.Fields(0).IsNull() ? "<null>" : q.Fields(0).AsString();
        q.Close();
        tr.Commit();
        return v;
    }

    std::string Path;
    ibx::TIBDatabase Db;
    ibx::TIBTransaction Tr;
};

} // namespace testing_support
