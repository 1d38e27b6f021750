#include "platform/SaveNames.h"

#include <cstdio>
#include <random>

namespace kestrane::platform {

namespace {

// 64-bit FNV-1a of the name's bytes.
std::uint64_t NameKey(const std::string& name) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace

std::string Hex16(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::uint64_t RandomKey() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return random();
}

std::string PendingNameFor(const std::string& name) {
    return ".kestrane-new-" + Hex16(NameKey(name));
}

std::string RandomPendingName() {
    return ".kestrane-new-" + Hex16(RandomKey());
}

std::string RecoveryNameFor(std::uint64_t inode) {
    return ".kestrane-" + Hex16(inode);
}

} // namespace kestrane::platform
