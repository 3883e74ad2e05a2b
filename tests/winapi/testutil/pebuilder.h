/*
 * VersionBlock nests VersionNode calls into a VS_VERSION_INFO tree of fixed info, string tables
 * and translations. PeImage wraps any resource bytes into a one-section image with a three-level
 * resource directory. Put16 and Put32 overwrite bytes already present, little-endian, so the
 * vector must already be long enough. Pad4 appends zeros up to a 4-byte boundary between key,
 * value and each child.
 */
#pragma once

// Builds small PE images with a version resource, byte by byte.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace TestUtil {

using Bytes = std::vector<unsigned char>;

inline void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

inline void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void Pad4(Bytes& b) {
    while (b.size() % 4 != 0) b.push_back(0);
}

// One node of a version block: header, key, value, children.
inline Bytes VersionNode(const std::u16string& key, const Bytes& value, std::uint16_t valueLength,
                         bool text, const std::vector<Bytes>& children) {
    // The header stays zero for now, since its length words are known only after key, value and
    // children are appended; it is filled in at the end.
    Bytes b(6, 0);
    for (char16_t c : key) {
        b.push_back(static_cast<unsigned char>(c));
        b.push_back(static_cast<unsigned char>(c >> 8));
    }
    b.push_back(0);
    b.push_back(0);
    Pad4(b);
    b.insert(b.end(), value.begin(), value.end());
    for (const auto& child : children) {
        Pad4(b);
        b.insert(b.end(), child.begin(), child.end());
    }
    // The length covers header, key, padding, value and children, but no padding after the last
    // child. For example, key u"A" with no value: 6 + 2 + 2 (NUL) = 10, padded to 12.
    Put16(b, 0, static_cast<std::uint16_t>(b.size()));
    // The units come from the caller: StringNode passes characters including the NUL, Translation
    // passes bytes, and the root passes 52.
    Put16(b, 2, valueLength);
    Put16(b, 4, text ? 1 : 0);
    return b;
}

inline Bytes StringNode(const std::u16string& key, const std::u16string& value) {
    Bytes v;
    for (char16_t c : value) {
        v.push_back(static_cast<unsigned char>(c));
        v.push_back(static_cast<unsigned char>(c >> 8));
    }
    v.push_back(0);
    v.push_back(0);
    return VersionNode(key, v, static_cast<std::uint16_t>(value.size() + 1), true, {});
}

struct StringTable {
    std::u16string langCodePage;  // e.g. u"040904b0"
    std::vector<std::pair<std::u16string, std::u16string>> values;
};

// translations: pairs of (language, code page), in order.
inline Bytes VersionBlock(
    const std::vector<StringTable>& tables,
    const std::vector<std::pair<std::uint16_t, std::uint16_t>>& translations) {
    // Everything past the first two words stays zero; these 52 bytes become the root node's value.
    Bytes fixed(52, 0);
    Put32(fixed, 0, 0xFEEF04BD);
    Put32(fixed, 4, 0x00010000);
    std::vector<Bytes> stringTables;
    for (const auto& t : tables) {
        std::vector<Bytes> strings;
        for (const auto& [k, v] : t.values) strings.push_back(StringNode(k, v));
        // A string table carries no value of its own, only its string nodes as children.
        stringTables.push_back(VersionNode(t.langCodePage, {}, 0, true, strings));
    }
    Bytes translationValue;
    // Each translation takes 4 bytes: the language word, then the code-page word.
    for (const auto& [lang, cp] : translations) {
        translationValue.push_back(static_cast<unsigned char>(lang));
        translationValue.push_back(static_cast<unsigned char>(lang >> 8));
        translationValue.push_back(static_cast<unsigned char>(cp));
        translationValue.push_back(static_cast<unsigned char>(cp >> 8));
    }
    Bytes var = VersionNode(u"Translation", translationValue,
                            static_cast<std::uint16_t>(translationValue.size()), false, {});
    return VersionNode(u"VS_VERSION_INFO", fixed, 52, false,
                       {VersionNode(u"StringFileInfo", {}, 0, true, stringTables),
                        VersionNode(u"VarFileInfo", {}, 0, true, {var})});
}

// A PE32+ image with one .rsrc section holding one resource of the given type.
inline Bytes PeImage(const Bytes& resource, std::uint32_t resourceType = 16) {
    // The headers fill the first 0x200 bytes, and the section's raw data is appended there,
    // matching the raw pointer set below. The PE signature sits at 0x40, the offset stored at
    // 0x3C.
    Bytes b(0x200, 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, 0x40);
    b[0x40] = 'P';
    b[0x41] = 'E';
    Put16(b, 0x44, 0x8664);
    Put16(b, 0x46, 1);    // sections
    Put16(b, 0x54, 240);  // optional header size
    Put16(b, 0x56, 0x22);
    const std::size_t opt = 0x58;
    Put16(b, opt, 0x20b);
    // Sixteen 8-byte directories start at opt + 112; the resource directory is entry 2, at +16.
    Put32(b, opt + 108, 16);  // data directories
    const std::uint32_t rva = 0x1000;
    // Three 0x18-byte directories (a 16-byte header plus one id entry) hold type, name 1 and
    // language 0x409, followed by a 16-byte data entry at 0x48; the resource starts at 0x58.
    // Offset 14 of each header counts its id entries. A high bit in an entry's offset marks a
    // subdirectory, and its absence marks a data entry.
    Bytes rsrc(0x58, 0);
    Put16(rsrc, 14, 1);
    Put32(rsrc, 16, resourceType);
    Put32(rsrc, 20, 0x80000000u | 0x18);
    Put16(rsrc, 0x18 + 14, 1);
    Put32(rsrc, 0x18 + 16, 1);
    Put32(rsrc, 0x18 + 20, 0x80000000u | 0x30);
    Put16(rsrc, 0x30 + 14, 1);
    Put32(rsrc, 0x30 + 16, 0x409);
    Put32(rsrc, 0x30 + 20, 0x48);
    // The data entry holds an RVA, not a section offset; the section maps at rva, so the value is
    // rva + 0x58.
    Put32(rsrc, 0x48, rva + 0x58);
    Put32(rsrc, 0x4C, static_cast<std::uint32_t>(resource.size()));
    rsrc.insert(rsrc.end(), resource.begin(), resource.end());
    Put32(b, opt + 112 + 16, rva);
    Put32(b, opt + 112 + 20, static_cast<std::uint32_t>(rsrc.size()));
    // The section header follows the 240-byte optional header, at 0x148.
    const std::size_t sec = opt + 240;
    const char name[] = ".rsrc";
    for (int i = 0; i < 5; ++i) b[sec + i] = static_cast<unsigned char>(name[i]);
    // The virtual size and raw size are both the unpadded rsrc size; the raw data sits at file
    // offset 0x200.
    Put32(b, sec + 8, static_cast<std::uint32_t>(rsrc.size()));
    Put32(b, sec + 12, rva);
    Put32(b, sec + 16, static_cast<std::uint32_t>(rsrc.size()));
    Put32(b, sec + 20, 0x200);
    b.insert(b.end(), rsrc.begin(), rsrc.end());
    return b;
}

inline std::string AsString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

}  // namespace TestUtil
