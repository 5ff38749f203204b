#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

namespace test_support {

// Collects what a test built for a checker in tools/ that reads it with web3.js. When
// QUILLON_SOLANA_CHECK_DIR names a directory, the entries are written there as `file_name`
// (a JSON array) when the test program ends; otherwise they are dropped. Declare one per test
// program at namespace scope, so it outlives every test that adds to it.
class TransactionExport {
public:
    explicit TransactionExport(std::string file_name);
    ~TransactionExport();
    TransactionExport(const TransactionExport&) = delete;
    TransactionExport& operator=(const TransactionExport&) = delete;

    void add(nlohmann::json entry);

private:
    std::string file_name_;
    std::mutex mutex_;
    nlohmann::json entries_ = nlohmann::json::array();
};

}  // namespace test_support
