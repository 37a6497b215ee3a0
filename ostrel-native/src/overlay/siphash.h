// SipHash with 1 compression and 3 finalisation rounds (and the 2-4 variant it is checked against),
// streaming, keys given as two 64-bit words. Used for link ids and text keys: fast and stable, not
// meant to resist an adversary. Plain value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel {

class SipHasher {
public:
    SipHasher(uint64_t k0 = 0, uint64_t k1 = 0, int compression = 1, int finalization = 3);

    void write(std::span<const uint8_t> bytes);
    void write(std::string_view text) { write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); }
    void write_u32(uint32_t v);
    void write_u64(uint64_t v);
    void write_f32(float v);
    uint64_t finish() const;

private:
    void compress(uint64_t m);
    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;
    size_t length_ = 0;
    int c_, d_;
};

uint64_t siphash13(std::span<const uint8_t> bytes);

// A URL link's widget id: the top bit set over the low 32 bits of the URL's hash (its bytes and 0xFF).
uint32_t url_link_id(std::string_view url);
// A numeric link's id: the number with its top bit cleared.
inline uint32_t numeric_link_id(uint32_t id) { return id & 0x7FFFFFFFu; }

}  // namespace ostrel
