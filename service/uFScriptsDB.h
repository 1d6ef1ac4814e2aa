// The schema upgrade steps of the configuration database: one script per step, named after
// the version it brings the schema to ("V_" major "_" minor(2) "_" release(2) "_" build(3)).
#pragma once

#include "ibx/IBX.h"
#include "rtl/Classes.h"

class TFScriptsDB : public rtl::TDataModule {
public:
    // Creates the steps, then binds each to the configuration database and transaction of
    // the global FRespaldoData.
    explicit TFScriptsDB(rtl::TComponent *owner);
    ~TFScriptsDB() override;
    std::string ClassName() const override { return "TFScriptsDB"; }

    ibx::TIBScript *V_1_01_00_000;
    ibx::TIBScript *V_1_02_00_000;
    ibx::TIBScript *V_1_03_00_000;

    // Component names that are never steps.
    static bool NombreExcluido(const std::string &name);
};

// The instance while an upgrade runs, else null.
extern TFScriptsDB *FScriptsDB;
