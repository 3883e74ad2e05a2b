#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Framework::Crypto {

// MD5 as RFC 1321 defines it.
class Md5 {
public:
    Md5();
    void Update(const void* data, std::size_t length);
    // 32 lower-case hexadecimal characters; the object is finished afterwards.
    std::string FinalHex();

private:
    void Transform(const unsigned char* block);

    std::uint32_t state_[4];
    std::uint32_t count_[2];  // bit length, low word first
    unsigned char buffer_[64];
};

}  // namespace Framework::Crypto
