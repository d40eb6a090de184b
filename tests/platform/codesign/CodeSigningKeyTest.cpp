// The program's SHA-256 and Ed25519 keys against OpenSSL's: the same digests, the same public
// keys and signatures, and key files each can read from the other.

#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "TessivaneSensors/platform/Base64.h"
#include "TessivaneSensors/platform/Sha256.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using PKey = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

std::string openSslSha256(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string openSslPublicKey(EVP_PKEY* key) {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, raw, &length), 1);
    return std::string(reinterpret_cast<const char*>(raw), length);
}

std::string openSslSign(EVP_PKEY* key, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()),
              1);
    return std::string(reinterpret_cast<const char*>(signature), length);
}

bool openSslVerify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()),
             EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return key && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

void writeKeyFile(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    Testing::writeFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(Sha256, AgreesWithOpenSslAcrossBlockBoundariesAndSplitUpdates) {
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7 + 3));
    for (std::size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 128, 300}) {
        const std::string_view bytes(data.data(), length);
        EXPECT_EQ(Sha256::digest(bytes), openSslSha256(bytes)) << length;
        Sha256 split;
        for (std::size_t at = 0; at < length; at += 17) split.update(bytes.substr(at, 17));
        EXPECT_EQ(split.finish(), openSslSha256(bytes)) << length;
    }
    EXPECT_EQ(Sha256::lowerHex(Sha256::digest("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CodeSigningKey, KeysSignaturesAndKeyFilesAgreeWithOpenSsl) {
    Testing::TempDir dir;
    const std::string message = "code directory \x00\xff bytes";
    for (int round = 0; round < 3; ++round) {
        // OpenSSL's key file, read here: the same public key and, Ed25519 being deterministic,
        // the same signature.
        PKey theirs(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
        ASSERT_TRUE(theirs);
        const fs::path theirFile = dir.path() / ("openssl-" + std::to_string(round) + ".pem");
        {
            std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
            ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), theirs.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
            char* data = nullptr;
            const long length = BIO_get_mem_data(bio.get(), &data);
            writeKeyFile(theirFile, std::string(data, static_cast<std::size_t>(length)));
        }
        std::string why;
        const auto read = CodeSigningKey::loadPrivate(theirFile, &why);
        ASSERT_TRUE(read) << why;
        EXPECT_EQ(read->publicKey(), openSslPublicKey(theirs.get()));
        EXPECT_EQ(read->sign(message), openSslSign(theirs.get(), message));

        // This layer's key file, read by OpenSSL: byte for byte the file OpenSSL writes.
        const auto ours = CodeSigningKey::generate();
        const fs::path ourFile = dir.path() / ("ours-" + std::to_string(round) + ".pem");
        ASSERT_TRUE(ours.savePrivate(ourFile).ok());
        struct stat st {};
        ASSERT_EQ(::stat(ourFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(ourFile.c_str(), "r"), std::fclose);
        ASSERT_TRUE(file);
        PKey back(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
        ASSERT_TRUE(back);
        EXPECT_EQ(openSslPublicKey(back.get()), ours.publicKey());
        const std::string signature = ours.sign(message);
        EXPECT_EQ(signature, openSslSign(back.get(), message));
        EXPECT_TRUE(openSslVerify(ours.publicKey(), message, signature));
        EXPECT_TRUE(CodeSigningKey::verify(ours.publicKey(), message, openSslSign(back.get(), message)));
        {
            std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
            ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), back.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
            char* data = nullptr;
            const long length = BIO_get_mem_data(bio.get(), &data);
            EXPECT_EQ(Testing::readFile(ourFile), std::string(data, static_cast<std::size_t>(length)));
        }
        EXPECT_FALSE(ours.savePrivate(ourFile).ok()) << "a key file is never replaced";
    }
}

TEST(CodeSigningKey, VerifyRefusesEveryAlteredPart) {
    const auto key = CodeSigningKey::generate();
    const std::string message = "sealed";
    const std::string signature = key.sign(message);
    ASSERT_TRUE(CodeSigningKey::verify(key.publicKey(), message, signature));
    std::string flippedSignature = signature, flippedMessage = message, flippedKey = key.publicKey();
    flippedSignature[10] ^= 1;
    flippedMessage[0] ^= 1;
    flippedKey[5] ^= 1;
    EXPECT_FALSE(CodeSigningKey::verify(key.publicKey(), message, flippedSignature));
    EXPECT_FALSE(CodeSigningKey::verify(key.publicKey(), flippedMessage, signature));
    EXPECT_FALSE(CodeSigningKey::verify(flippedKey, message, signature));
    EXPECT_FALSE(CodeSigningKey::verify(CodeSigningKey::generate().publicKey(), message, signature));
    EXPECT_FALSE(CodeSigningKey::verify(key.publicKey().substr(1), message, signature));
    EXPECT_FALSE(CodeSigningKey::verify(key.publicKey(), message, signature + "x"));
}

TEST(CodeSigningKey, ReadsBothKeyFileFormsAndRefusesAnythingElse) {
    Testing::TempDir dir;
    const auto key = CodeSigningKey::generate();
    const fs::path saved = dir.path() / "saved.pem";
    ASSERT_TRUE(key.savePrivate(saved).ok());
    const std::string pem = Testing::readFile(saved);
    const auto der = base64Decoded(pem.substr(28, pem.size() - 28 - 26), Base64Alphabet::standard);
    ASSERT_TRUE(der);
    ASSERT_EQ(der->size(), 48u);
    const std::string seed(der->begin() + 16, der->end());
    auto pemOf = [](std::string bytes) {
        return "-----BEGIN PRIVATE KEY-----\n" + base64Encoded(bytes, Base64Alphabet::standard) +
               "\n-----END PRIVATE KEY-----\n";
    };
    const std::string v1Prefix("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
    const std::string v2Prefix("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
    const std::string publicTag("\x81\x21\x00", 3);
    std::string otherPublic = key.publicKey();
    otherPublic[0] ^= 1;
    std::string x25519 = v1Prefix;
    x25519[11] = 0x6e;

    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        const char* refusal;  // null: read, with the key's own public key
    };
    const Case cases[] = {
        {"with its public key", pemOf(v2Prefix + seed + publicTag + key.publicKey()), 0600, nullptr},
        {"after other text", "Key of the notary\n" + pem, 0400, nullptr},
        {"with another public key", pemOf(v2Prefix + seed + publicTag + otherPublic), 0600, "does not belong"},
        {"an X25519 key", pemOf(x25519 + seed), 0600, "not an Ed25519 key"},
        {"a short key", pemOf(v1Prefix + seed.substr(1)), 0600, "not an Ed25519 key"},
        {"a byte too many", pemOf(v1Prefix + seed + "x"), 0600, "not an Ed25519 key"},
        {"no end line", pem.substr(0, pem.size() - 26), 0600, "not a PEM private key"},
        {"a public key block", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", 0600,
         "not a PEM private key"},
        {"not base64", "-----BEGIN PRIVATE KEY-----\n#!\n-----END PRIVATE KEY-----\n", 0600, "not a PEM private key"},
        {"readable by the group", pem, 0640, "mode must be 0600"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path path = dir.path() / ("key-" + std::to_string(index++));
        writeKeyFile(path, c.text, c.mode);
        std::string why;
        const auto read = CodeSigningKey::loadPrivate(path, &why);
        if (!c.refusal) {
            ASSERT_TRUE(read) << c.what << ": " << why;
            EXPECT_EQ(read->publicKey(), key.publicKey()) << c.what;
        } else {
            EXPECT_FALSE(read) << c.what;
            EXPECT_NE(why.find(c.refusal), std::string::npos) << c.what << ": " << why;
        }
    }
}

}  // namespace
}  // namespace TessivaneSensors
