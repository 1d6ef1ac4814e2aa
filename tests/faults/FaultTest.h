// What every fault case shares: the service executable in the test's scratch tree, its
// listeners on a loopback address of their own (127.0.0.18), a destination folder the
// database server may write, and the job's files read back.
#pragma once

#include "support/ServiceProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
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

    // Starts the service so that its minute ticks fall well inside a minute, and returns the
    // minute its first tick examines (the instant of its second 0; 0 when the service does not
    // start). The timer ticks every 60 s from just before the trigger port answers, so the
    // start waits for a second between 5 and 30 of a minute; a start that took so long that
    // the tick would come within 4 s of a minute's turn is made again. antes, when given, is
    // called right before each start.
    std::time_t StartForFirstTick(const std::function<void()> &antes = {})
    {
        for (int intento = 0; intento < 3; ++intento) {
            testing_support::WaitFor([] { const long s = std::time(nullptr) % 60; return s >= 5 && s <= 30; },
                                     std::chrono::seconds(70));
            if (antes) antes();
            if (!service->Start()) return 0;
            primerTick = std::time(nullptr) + 60;
            const long segundo = primerTick % 60; // local minutes turn with UTC ones
            if (segundo >= 4 && segundo <= 55) return primerTick - segundo;
            service->Stop();
        }
        return 0;
    }
    // When StartForFirstTick's tick comes, about.
    std::time_t primerTick = 0;
    // "HH:MM:SS" of a minute, local time.
    static std::string HoraDe(std::time_t minuto)
    {
        std::tm local{};
        localtime_r(&minuto, &local);
        char texto[16];
        std::strftime(texto, sizeof texto, "%H:%M:%S", &local);
        return texto;
    }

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
