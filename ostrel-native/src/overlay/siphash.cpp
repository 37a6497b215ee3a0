/*
 * Hashes a stream of bytes into 64 bits. `write` gathers bytes into an eight-byte tail and
 * compresses each full tail into the four state words, so how the input is split between calls
 * does not change the result. `finish` mixes copies of the state, which leaves the hasher usable
 * for further writes.
 */
#include "overlay/siphash.h"

#include <bit>
#include <cstring>

namespace ostrel {

namespace {

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher::SipHasher(uint64_t k0, uint64_t k1, int compression, int finalization)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_(compression),
      d_(finalization) {}

void SipHasher::compress(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < c_; ++i) round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

void SipHasher::write(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
        // Bytes fill the word from the low end: with 3 already held, the next is shifted by 24
        // bits.
        tail_ |= uint64_t{b} << (8 * (length_ % 8));
        ++length_;
        if (length_ % 8 == 0) {
            compress(tail_);
            tail_ = 0;
        }
    }
}

void SipHasher::write_u32(uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    write(b);
}

void SipHasher::write_u64(uint64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    write(b);
}

void SipHasher::write_f32(float v) { write_u32(std::bit_cast<uint32_t>(v)); }

uint64_t SipHasher::finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // The tail holds at most seven bytes here, so the length's low byte fits above it. It tells
    // apart inputs that differ only in trailing zero bytes.
    const uint64_t b = (uint64_t{length_ & 0xFF} << 56) | tail_;
    v3 ^= b;
    for (int i = 0; i < c_; ++i) round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xFF;
    for (int i = 0; i < d_; ++i) round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(std::span<const uint8_t> bytes) {
    SipHasher h;
    h.write(bytes);
    return h.finish();
}

uint32_t url_link_id(std::string_view url) {
    SipHasher h;
    h.write(url);
    const uint8_t end = 0xFF;
    h.write({&end, 1});
    // The forced top bit keeps URL ids apart from numeric ones, whose top bit is cleared.
    return 0x80000000u | static_cast<uint32_t>(h.finish());
}

}  // namespace ostrel
