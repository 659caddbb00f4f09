#pragma once
// Small logs as the board's words, for the readers' tests: whole sweeps, parts joined around a
// gap's marker pair, and the bytes the writer makes of them raw or as text.
// Header only: adlog_test_support links only platform; Text needs logging.

#include "logging/log_format.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

// `sweeps` sweeps of 4 channels (0, 8, 1, 9) as the board's words: channel field in bits
// 20-22, gain 1, counts 100 + place.
inline std::vector<uint32_t> Sweeps(int sweeps) {
    std::vector<uint32_t> words;
    for (int sweep = 0; sweep < sweeps; ++sweep)
        for (uint32_t place = 0; place < 4; ++place)
            words.push_back((place / 2) << 20 | 0x00010000u | (100 + place));
    return words;
}

inline std::vector<uint32_t> Join(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> words;
    for (const auto& part : parts)
        words.insert(words.end(), part.begin(), part.end());
    return words;
}

// The raw log of `words`.
inline std::string Bytes(const std::vector<uint32_t>& words) {
    std::string bytes(words.size() * 4, '\0');
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// The log the writer makes of `words` in a text format, in one buffer.
inline std::string Text(uint8_t format, const std::vector<uint32_t>& words) {
    logging::TLogConverter converter(format);
    logging::TOutputBlock block;
    converter.ConvertBuffer(reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4,
                            block);
    return std::string(logging::LogHeaderLine(format)) +
           std::string(static_cast<const char*>(block.data()), block.size());
}

} // namespace testsupport
