#include "tests/support/transaction_export.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace test_support {

TransactionExport::TransactionExport(std::string file_name) : file_name_(std::move(file_name)) {}

TransactionExport::~TransactionExport() {
    const char* dir = std::getenv("QUILLON_SOLANA_CHECK_DIR");
    if (dir == nullptr || *dir == '\0') return;
    const auto path = std::filesystem::path(dir) / file_name_;
    std::ofstream out(path);
    out << entries_.dump(1) << '\n';
    // The checker then fails on a missing or partial file; this says why.
    if (!out.flush()) std::cerr << "could not write " << path << '\n';
}

void TransactionExport::add(nlohmann::json entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

}  // namespace test_support
