// What every fault case shares: the service executable in the test's scratch tree, its
// listeners on a loopback address of their own (127.0.0.18), a destination folder the
// database server may write, and the job's files read back.
#pragma once

#include "support/ServiceProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

class FaultTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        copias = sandbox + "/copias";
        testing_support::ShareWithServer(copias);
        service = std::make_unique<testing_support::ServiceProcess>(sandbox, "127.0.0.18");
    }
    void TearDown() override
    {
        if (HasFailure()) // the service's side of the story
            for (const auto &l : testing_support::ReadLog(service->LogPath())) std::cerr << "  log: " << l << "\n";
        service.reset();
        SandboxedTest::TearDown();
    }

    // The names in a folder, sorted.
    static std::vector<std::string> Files(const std::string &folder)
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The backup file name of a history row ("EMPRESA.yyyymmdd.HHmmss.FBK|N|id").
    static std::string NameOf(const std::string &row) { return row.substr(0, row.find('|')); }
    static std::string FlagOf(const std::string &row)
    {
        const auto a = row.find('|');
        return row.substr(a + 1, row.find('|', a + 1) - a - 1);
    }
    static std::string ZipOf(const std::string &backup) { return backup.substr(0, backup.size() - 4) + ".zip"; }

    testing_support::JobRow Job(int id, const std::string &bdPath) const
    {
        testing_support::JobRow j;
        j.id = id;
        j.bdPath = bdPath;
        j.destino = copias;
        return j;
    }

    std::string copias;
    std::unique_ptr<testing_support::ServiceProcess> service;
};
