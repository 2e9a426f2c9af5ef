#pragma once
// Binary property lists whose objects share references, as a damaged or crafted saved state holds
// them: a few hundred bytes that stand for far more once every shared object is copied.
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::testsupport {

// A binary property list whose top dictionary holds, under "k", `levels` containers each referring
// twice to the next (an array of two references, or a dictionary of two keys, "a" and "b"), and an
// integer 7 at the bottom: nine bytes a level (seventeen for dictionaries) that stand for 2^levels
// integers once every shared object is copied.
inline std::string sharedReferencePlist(uint32_t levels, bool dictionaries) {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    auto be = [&](uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out.push_back(char((value >> (8 * i)) & 0xFF));
    };
    // Objects: the top dictionary, the containers 1 to levels, the integer, then the keys.
    const uint64_t keyK = levels + 2, keyA = levels + 3, keyB = levels + 4;
    offsets.push_back(out.size());
    out.push_back(char(0xD1));
    be(keyK, 4);
    be(1, 4);
    for (uint32_t i = 1; i <= levels; ++i) {
        offsets.push_back(out.size());
        if (dictionaries) {
            out.push_back(char(0xD2));
            be(keyA, 4);
            be(keyB, 4);
        } else {
            out.push_back(char(0xA2));
        }
        be(i + 1, 4);
        be(i + 1, 4);
    }
    for (const char* text : {"\x10\x07",
                             "\x51"
                             "k",
                             "\x51"
                             "a",
                             "\x51"
                             "b"}) {
        offsets.push_back(out.size());
        out += text;
    }
    const uint64_t tableAt = out.size();
    for (uint64_t offset : offsets) be(offset, 4);
    out.append(6, '\0');
    out.push_back(4);  // offset width
    out.push_back(4);  // reference width
    be(offsets.size(), 8);
    be(0, 8);  // top object
    be(tableAt, 8);
    return out;
}

// A dictionary whose one array refers `references` times to one text of `length` characters.
inline std::string sharedTextPlist(uint32_t references, uint32_t length) {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    auto be = [&](uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out.push_back(char((value >> (8 * i)) & 0xFF));
    };
    offsets.push_back(out.size());
    out += "\xD1";
    be(1, 4);  // key "k"
    be(2, 4);  // the array
    offsets.push_back(out.size());
    out += "\x51k";
    offsets.push_back(out.size());
    out += "\xAF\x13";
    be(references, 8);
    for (uint32_t i = 0; i < references; ++i) be(3, 4);
    offsets.push_back(out.size());
    out += "\x5F\x12";
    be(length, 4);
    out.append(length, 'x');
    const uint64_t tableAt = out.size();
    for (uint64_t offset : offsets) be(offset, 8);
    out.append(6, '\0');
    out.push_back(8);
    out.push_back(4);
    be(offsets.size(), 8);
    be(0, 8);
    be(tableAt, 8);
    return out;
}

}  // namespace kiv::testsupport
