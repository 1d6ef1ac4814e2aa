// Data for zip tests: text records with runs of random bytes between them, like a database
// backup, reproducible from the seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace testing_support {

inline std::string MixedData(std::size_t size, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size + 128);
    while (s.size() < size) {
        if (rng() % 4 == 0) {
            for (int i = 0; i < 64; ++i) s.push_back(static_cast<char>(rng() & 0xFF));
        } else {
            s += "CLIENTE;" + std::to_string(rng() % 5000) + ";Talvor Informatica;2025-01-31;IMPORTE=" +
                 std::to_string(rng() % 100000) + "\n";
        }
    }
    s.resize(size);
    return s;
}

} // namespace testing_support
