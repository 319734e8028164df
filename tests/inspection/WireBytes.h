/*
 * Helpers for loading and building raw wire bytes: readTestData returns a whole file from the
 * directory TOVRIN_TEST_DATA_DIR names, and ByteWriter appends fields to its bytes vector in
 * big-endian order. Each writer method returns the writer, so calls chain and the finished buffer
 * is read from bytes.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::test {

using Bytes = std::vector<uint8_t>;

// A file of tests/data, whole.
inline Bytes readTestData(const std::string& name) {
    std::ifstream in(std::string(TOVRIN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    // Throws when the file cannot be opened, so a missing capture fails the test instead of
    // parsing as an empty stream.
    if (!in) throw std::runtime_error("missing test data " + name);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Appends values to a message under construction, big-endian.
struct ByteWriter {
    Bytes bytes;

    ByteWriter& u8(unsigned value) {
        bytes.push_back(static_cast<uint8_t>(value));
        return *this;
    }
    // Wider writes shift off the high bytes and let u8 keep the low 8 bits: u24(0x012345) writes
    // 01 23 45, and higher bits are dropped without error.
    ByteWriter& u16(unsigned value) { return u8(value >> 8).u8(value); }
    ByteWriter& u24(unsigned value) { return u8(value >> 16).u16(value); }
    ByteWriter& u32(uint32_t value) { return u16(value >> 16).u16(value); }
    ByteWriter& raw(std::span<const uint8_t> data) {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    ByteWriter& raw(std::initializer_list<uint8_t> data) { return raw(std::span(data.begin(), data.size())); }
    ByteWriter& text(std::string_view data) {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    ByteWriter& zeros(size_t count) {
        bytes.insert(bytes.end(), count, 0);
        return *this;
    }
};

}  // namespace tovrin::test
