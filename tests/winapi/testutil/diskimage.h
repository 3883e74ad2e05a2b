/*
 * Builds a raw disk image in memory as a zeroed buffer of 512-byte sectors, fills in partition
 * tables and writes the buffer to a file with Save. Mbr writes a four-entry table into any sector.
 * Gpt writes a single-slot MBR at sector 0, the GPT header at sector 1 and the partition entries
 * from sector 2. All multi-byte fields are stored little-endian through Put.
 */
#pragma once

// Writes disk images with an MBR or a GPT partition table (512-byte sectors).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace TestUtil {

struct MbrSlot {
    std::uint8_t type = 0;
    std::uint32_t startLba = 0;
    std::uint32_t sectors = 0;
};

struct GptPartition {
    std::string typeGuid;  // "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
    std::uint64_t firstLba = 0;
    std::uint64_t lastLba = 0;
    std::u16string name;
};

class DiskImage {
public:
    DiskImage(std::string path, std::uint64_t sectors)
        : path_(std::move(path)), bytes_(sectors * 512, 0) {}

    // Each slot fills a 16-byte entry starting at byte 446 of sector lba, and slots past the
    // fourth are dropped. For lba 0, the second slot starts at byte 462.
    void Mbr(std::uint64_t lba, const std::vector<MbrSlot>& slots) {
        for (std::size_t i = 0; i < slots.size() && i < 4; ++i) {
            const std::size_t at = lba * 512 + 446 + i * 16;
            bytes_[at + 4] = slots[i].type;
            Put(at + 8, slots[i].startLba, 4);
            Put(at + 12, slots[i].sectors, 4);
        }
        bytes_[lba * 512 + 510] = 0x55;
        bytes_[lba * 512 + 511] = 0xAA;
    }

    void Gpt(const std::vector<GptPartition>& parts) {
        const std::uint64_t total = bytes_.size() / 512;
        // One slot of type 0xEE covers sector 1 to the end of the image, so a 2048-sector image
        // gives it 2047 sectors.
        Mbr(0, {{0xEE, 1, static_cast<std::uint32_t>(total - 1)}});
        const std::size_t h = 512;
        const char sig[] = "EFI PART";
        for (int i = 0; i < 8; ++i) bytes_[h + i] = static_cast<unsigned char>(sig[i]);
        Put(h + 8, 0x00010000, 4);
        Put(h + 12, 92, 4);
        Put(h + 24, 1, 8);
        Put(h + 32, total - 1, 8);
        // Usable sectors run from 34 to total - 34. This leaves room for the 128 entries of 128
        // bytes in sectors 2 to 33; with 2048 sectors, the last usable sector is 2014.
        Put(h + 40, 34, 8);
        Put(h + 48, total - 34, 8);
        for (int i = 0; i < 16; ++i) bytes_[h + 56 + i] = static_cast<unsigned char>(0xA0 + i);
        Put(h + 72, 2, 8);
        Put(h + 80, 128, 4);
        Put(h + 84, 128, 4);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::size_t e = 1024 + i * 128;
            PutGuid(e, parts[i].typeGuid);
            // Each partition gets its own GUID bytes from its index: partition 0 gets bytes 1..16
            // and partition 1 gets bytes 2..17.
            for (int k = 0; k < 16; ++k) bytes_[e + 16 + k] = static_cast<unsigned char>(i + 1 + k);
            Put(e + 32, parts[i].firstLba, 8);
            Put(e + 40, parts[i].lastLba, 8);
            // A name keeps at most 36 UTF-16 units, two bytes each, in the 72 bytes from offset
            // 56.
            for (std::size_t k = 0; k < parts[i].name.size() && k < 36; ++k)
                Put(e + 56 + k * 2, parts[i].name[k], 2);
        }
    }

    void Save() const {
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes_.data()),
                  static_cast<std::streamsize>(bytes_.size()));
    }

    const std::string& path() const { return path_; }

private:
    // Writes the low `size` bytes of value, least significant byte first.
    void Put(std::size_t at, std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes_[at + i] = static_cast<unsigned char>(value >> (8 * i));
    }
    // On-disk GUIDs: the first three fields little-endian, the last eight bytes as written.
    void PutGuid(std::size_t at, const std::string& text) {
        // Any field that sscanf cannot parse stays zero.
        unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
        std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0],
                    &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
        Put(at, d1, 4);
        Put(at + 4, d2, 2);
        Put(at + 6, d3, 2);
        for (int i = 0; i < 8; ++i) bytes_[at + 8 + i] = static_cast<unsigned char>(b[i]);
    }

    std::string path_;
    std::vector<unsigned char> bytes_;
};

}  // namespace TestUtil
