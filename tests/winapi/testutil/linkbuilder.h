/*
 * BuildLink turns a LinkSpec into the bytes of one shortcut. It writes a fixed header, then an
 * item-id list, LinkInfo, string data and an environment block in that order, and ends with a zero
 * block. Each optional section is written only when its spec field is set. The Put helpers append
 * little-endian values to the growing string.
 */
#pragma once

// Writes shortcut (.lnk) files in their published binary layout, for tests.

#include <cstdint>
#include <string>

namespace TestUtil {

// An empty string leaves its section and its flag bit out; idList alone is a plain switch.
struct LinkSpec {
    std::u16string localPath;    // LinkInfo target (ASCII here)
    std::u16string description;  // name string
    std::u16string relativePath;
    std::u16string environmentTarget;  // environment-variable data block
    bool idList = true;                // a small item-id list ahead of LinkInfo
};

// Appends only the low 16 bits of v, low byte first; any higher bits are dropped.
inline void PutU16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void PutU32(std::string& out, std::uint32_t v) {
    PutU16(out, v & 0xFFFF);
    PutU16(out, v >> 16);
}
// Writes each UTF-16 unit as two bytes with no length or terminator, so callers add those
// themselves.
inline void PutWide(std::string& out, const std::u16string& text) {
    for (char16_t c : text) PutU16(out, c);
}

inline std::string BuildLink(const LinkSpec& spec) {
    // Each further bit is set only when the matching section is written below, which keeps the
    // flags and the body in step.
    std::uint32_t flags = 0x80;  // IsUnicode
    if (spec.idList) flags |= 0x1;
    if (!spec.localPath.empty()) flags |= 0x2;
    if (!spec.description.empty()) flags |= 0x4;
    if (!spec.relativePath.empty()) flags |= 0x8;
    std::string out;
    PutU32(out, 0x4C);
    const unsigned char clsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    out.append(reinterpret_cast<const char*>(clsid), 16);
    PutU32(out, flags);
    PutU32(out, 0x20);                // attributes
    out.append(24, '\0');             // three times
    PutU32(out, 0);                   // file size
    PutU32(out, 0);                   // icon index
    PutU32(out, 1);                   // show command
    out.append(2 + 2 + 4 + 4, '\0');  // hot key, reserved
    // The first word counts the 6 bytes that follow: one 4-byte item (its size word, then two
    // bytes) and a zero terminator.
    if (spec.idList) {
        PutU16(out, 6);
        PutU16(out, 4);
        out.push_back('\x1F');
        out.push_back('\x50');
        PutU16(out, 0);
    }
    if (!spec.localPath.empty()) {
        std::string volume;
        PutU32(volume, 0x14);
        PutU32(volume, 3);
        PutU32(volume, 0x1234);
        PutU32(volume, 0x10);
        PutU32(volume, 0);
        std::string ansi;
        // Narrows each unit by dropping its high byte, so only ASCII paths come through unchanged.
        for (char16_t c : spec.localPath) ansi.push_back(static_cast<char>(c));
        ansi.push_back('\0');
        // Offsets count from the start of LinkInfo. The header is nine 32-bit words (0x24),
        // followed by the 20-byte volume block, the ANSI path, a one-byte empty ANSI suffix, the
        // wide path and an empty wide suffix. For a 4-character path: base 56, suffix 61, wide
        // base 62, wide suffix 72 and size 74, matching the bytes appended below.
        const std::uint32_t volumeAt = 0x24;
        const std::uint32_t baseAt = volumeAt + static_cast<std::uint32_t>(volume.size());
        const std::uint32_t suffixAt = baseAt + static_cast<std::uint32_t>(ansi.size());
        const std::uint32_t baseWideAt = suffixAt + 1;
        const std::uint32_t suffixWideAt =
            baseWideAt + static_cast<std::uint32_t>(spec.localPath.size() + 1) * 2;
        const std::uint32_t size = suffixWideAt + 2;
        PutU32(out, size);
        PutU32(out, 0x24);
        PutU32(out, 1);  // volume id and local base path
        PutU32(out, volumeAt);
        PutU32(out, baseAt);
        PutU32(out, 0);
        PutU32(out, suffixAt);
        PutU32(out, baseWideAt);
        PutU32(out, suffixWideAt);
        out += volume;
        out += ansi;
        // This is the empty ANSI suffix that suffixAt points at.
        out.push_back('\0');
        PutWide(out, spec.localPath);
        // The first zero word ends the wide path; the second is the empty wide suffix at
        // suffixWideAt.
        PutU16(out, 0);
        PutU16(out, 0);
    }
    // The length word counts characters, not bytes; the description always comes before the
    // relative path.
    for (const std::u16string* text : {&spec.description, &spec.relativePath}) {
        if (text->empty()) continue;
        PutU16(out, static_cast<std::uint32_t>(text->size()));
        PutWide(out, *text);
    }
    if (!spec.environmentTarget.empty()) {
        // The block size is 8 header bytes + 260 ANSI + 520 wide bytes = 788 = 0x314.
        PutU32(out, 0x314);
        PutU32(out, 0xA0000001);
        std::string ansi(260, '\0');
        std::string wide(520, '\0');
        // At most 259 characters are copied, so both fixed-size fields keep a zero terminator;
        // longer targets are cut off.
        for (std::size_t i = 0; i < spec.environmentTarget.size() && i < 259; ++i) {
            ansi[i] = static_cast<char>(spec.environmentTarget[i]);
            wide[i * 2] = static_cast<char>(spec.environmentTarget[i] & 0xFF);
            wide[i * 2 + 1] = static_cast<char>(spec.environmentTarget[i] >> 8);
        }
        out += ansi + wide;
    }
    PutU32(out, 0);  // terminal block
    return out;
}

}  // namespace TestUtil
