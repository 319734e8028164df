/*
 * Opens AES-128-GCM sealed data through the crypto library's EVP interface, reusing one decryption
 * context per thread that is bound to a cipher fetched once per process. open checks every size
 * first, then re-keys the context with key and nonce, feeds the additional data and the
 * ciphertext, hands in the expected tag, and lets the final step verify it. Each call sets its own
 * key and nonce, so one thread's packets can follow each other on the same context.
 */
#include "TovrinCore/inspection/AES128GCM.h"

#include <climits>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace tovrin {
namespace {

const EVP_CIPHER* cipher() {
    // Fetched once and kept for the life of the process.
    static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    return fetched;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// One context per thread, set to the cipher once and only re-keyed for every packet: handing the
// cipher in again would free and remake the cipher's state each time, an allocation per packet.
EVP_CIPHER_CTX* threadContext() {
    // The lambda runs once per thread, so a context that could not be made or bound to the cipher
    // stays null, and every open on that thread fails.
    thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context = [] {
        std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> made(EVP_CIPHER_CTX_new());
        if (made && (cipher() == nullptr ||
                     EVP_DecryptInit_ex2(made.get(), cipher(), nullptr, nullptr, nullptr) != 1)) {
            made.reset();
        }
        return made;
    }();
    return context.get();
}

}  // namespace

bool AES128GCM::open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                     std::span<const uint8_t> additionalData, std::span<const uint8_t> ciphertext,
                     std::span<const uint8_t> tag, std::span<uint8_t> plaintext) {
    // EVP_DecryptUpdate takes int lengths, so sizes above INT_MAX are refused rather than cast
    // down.
    if (key.size() != keySize || nonce.size() != nonceSize || tag.size() != tagSize ||
        plaintext.size() != ciphertext.size() || ciphertext.size() > INT_MAX ||
        additionalData.size() > INT_MAX) {
        return false;
    }
    EVP_CIPHER_CTX* context = threadContext();
    if (context == nullptr) return false;
    // A null cipher keeps the one already bound and sets only the key and the nonce.
    if (EVP_DecryptInit_ex2(context, nullptr, key.data(), nonce.data(), nullptr) != 1) return false;
    int written = 0;
    // A null output buffer makes this input authenticated only, never decrypted.
    if (!additionalData.empty() && EVP_DecryptUpdate(context, nullptr, &written, additionalData.data(),
                                                     static_cast<int>(additionalData.size())) != 1) {
        return false;
    }
    if (!ciphertext.empty() && EVP_DecryptUpdate(context, plaintext.data(), &written, ciphertext.data(),
                                                 static_cast<int>(ciphertext.size())) != 1) {
        return false;
    }
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tag.data()),
                                          tag.size()),
        OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(context, params) != 1) return false;
    int finalWritten = 0;
    // Succeeds only when the tag matches; GCM writes nothing here.
    return EVP_DecryptFinal_ex(context, plaintext.data() + ciphertext.size(), &finalWritten) == 1;
}

}  // namespace tovrin
