/*
 * Makes random identifiers and SHA-256 digests, and turns bytes into lowercase hex text. The
 * digest of a buffer is taken in one call, while a file is fed block by block into an OpenSSL
 * context. File failures come back as an Error carrying a readable sentence rather than as an
 * exception from the digest code. The functions share no mutable state of their own.
 */
#include "kiv/foundation/identity.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "kiv/foundation/unique_fd.hpp"

namespace kiv::foundation {

namespace {

// Lets the smart pointer free the context on every way out of the hashing, early error returns
// included.
struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

std::string readError(const std::filesystem::path& path, int error) {
    return "The file " + path.string() + " could not be read: " + std::generic_category().message(error) +
           ".";
}

}  // namespace

std::string makeUuid() {
    std::array<uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The system generator is the fallback should OpenSSL's ever be unseeded.
        std::random_device device;
        // Each call yields a wider integer, of which the low eight bits are kept.
        for (auto& b : bytes) b = static_cast<uint8_t>(device());
    }
    // The high four bits are replaced and the low four stay random: 0xA7 becomes 0x47, so the
    // third group starts with 4.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10: 0xFF turns into 0xBF, so the fourth group starts with 8, 9, A or
    // B.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHexUpper[bytes[i] >> 4];
        text += kHexUpper[bytes[i] & 0x0F];
    }
    return text;
}

Sha256Digest sha256(std::span<const uint8_t> bytes) {
    Sha256Digest digest{};
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

Result<Sha256Digest> sha256OfFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error{readError(path, errno)};

    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return Error{"The SHA-256 digest of " + path.string() + " could not be started."};
    }
    // Streams the file in blocks, so movies of any size hash in constant memory.
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so trying again skips
            // nothing.
            if (errno == EINTR) continue;
            return Error{readError(path, errno)};
        }
        // Zero means end of file; an empty file gets here at once and yields the digest of no
        // bytes.
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    }
    Sha256Digest digest{};
    EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
    return digest;
}

std::string hexLower(std::span<const uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        // The high half comes first and leading zeros are kept, so 0x0A becomes "0a" and the text
        // is exactly twice as long as the input.
        text += kHexLower[b >> 4];
        text += kHexLower[b & 0x0F];
    }
    return text;
}

}  // namespace kiv::foundation
