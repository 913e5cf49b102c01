/*
 * Packs input bytes into 64-bit words and mixes each into four state words that start from the
 * key. A partial word waits in the tail between calls, so how the input is cut into pieces does
 * not change the hash. Finishing mixes in the tail and length, then folds the state into one
 * value.
 */
#include "httpd/base/KeyedHash.h"

#include <bit>
#include <random>

namespace QelHttpd {

KeyedHash::KeyedHash(uint64_t key0, uint64_t key1) noexcept
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL)
{
}

void KeyedHash::Round() noexcept
{
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
}

void KeyedHash::Compress(uint64_t word) noexcept
{
    v3_ ^= word;
    Round();
    Round();
    v0_ ^= word;
}

void KeyedHash::Add(std::string_view bytes) noexcept
{
    for (unsigned char byte : bytes) {
        tail_ |= static_cast<uint64_t>(byte) << (8 * tailBytes_);
        if (++tailBytes_ == 8) {
            Compress(tail_);
            tail_ = 0;
            tailBytes_ = 0;
        }
    }
    total_ += bytes.size();
}

void KeyedHash::AddU64(uint64_t value) noexcept
{
    // Low byte first on every platform, so the result equals adding those eight bytes as text.
    char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    Add(std::string_view(bytes, 8));
}

uint64_t KeyedHash::Finish() noexcept
{
    // The tail holds at most 7 bytes, leaving the top byte for the length modulo 256; this
    // separates "a" from "a" plus a NUL.
    Compress(tail_ | (total_ << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < 4; ++i)
        Round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
}

const KeyedHash& KeyedHash::ProcessSeed()
{
    // Drawn once, even with concurrent first calls. Callers hash on a copy, as adding changes the
    // state.
    static const KeyedHash seed = [] {
        std::random_device random;
        auto draw = [&random] { return (static_cast<uint64_t>(random()) << 32) ^ random(); };
        uint64_t key0 = draw();
        uint64_t key1 = draw();
        return KeyedHash(key0, key1);
    }();
    return seed;
}

}  // namespace QelHttpd
