#pragma once

// The files of tests/data, for benchmarks that read the same captures and published examples as
// the tests.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/inspection/Hex.h"

namespace tovrin::bench {

// A file of tests/data, whole.
inline std::vector<uint8_t> readTestData(const std::string& name) {
    std::ifstream in(std::string(TOVRIN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing test data " + name);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A hex file of tests/data, as bytes.
inline std::vector<uint8_t> readHexTestData(const std::string& name) { return test::hexFile(name); }

}  // namespace tovrin::bench
