// Ledgers for the benchmarks, written as the program writes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/sha256.hpp"

namespace pellcove::bench {

inline constexpr const char* kEnteredAt = "2026-03-09T14:05:07.123456700+01:00";

// "sent.json" with `entries` digests (of the numbers from 0), written
// without holding it whole.
inline void write_ledger_file(const std::filesystem::path& path, std::int64_t entries) {
  std::ofstream out(path, std::ios::binary);
  out << "{\"sent\":{";
  for (std::int64_t i = 0; i < entries; ++i) {
    if (i > 0) out << ',';
    out << '"' << sha256_hex(std::to_string(i)) << "\":\"" << kEnteredAt << '"';
  }
  out << "}}";
}

}  // namespace pellcove::bench
