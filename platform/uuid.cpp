#include "platform/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

[[noreturn]] void random_source_failed() {
    std::fputs("random number generator failed\n", stderr);
    std::abort();
}

// Random bytes drawn from the kernel's CSPRNG a block at a time and handed out 16 per id: one
// system call serves 64 ids, where a generator call per id cost more than the id itself (and
// set up the generator's state anew on every fresh thread). Each byte is handed out once.
class RandomBlock {
public:
    RandomBlock() {
        // A forked child must not hand out the ids its parent still holds, nor inherit the lock
        // held by a thread that does not exist in it.
        pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                       [] {
                           instance().used_ = kBlockSize;
                           instance().mutex_.unlock();
                       });
    }

    static RandomBlock& instance() {
        static RandomBlock block;
        return block;
    }

    std::array<std::uint8_t, 16> take() {
        std::array<std::uint8_t, 16> out;
        std::lock_guard lock(mutex_);
        if (used_ == kBlockSize) refill();
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes_[used_ + i];
        used_ += out.size();
        return out;
    }

private:
    static constexpr std::size_t kBlockSize = 1024;

    void refill() {
        std::size_t filled = 0;
        while (filled < kBlockSize) {
            const ssize_t got = getrandom(bytes_.data() + filled, kBlockSize - filled, 0);
            if (got > 0) {
                filled += static_cast<std::size_t>(got);
            } else if (got < 0 && errno != EINTR) {
                random_source_failed();
            }
        }
        used_ = 0;
    }

    std::mutex mutex_;
    std::array<std::uint8_t, kBlockSize> bytes_{};
    std::size_t used_ = kBlockSize;
};

}  // namespace

std::string uuid_v4() {
    std::array<std::uint8_t, 16> bytes = RandomBlock::instance().take();
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace platform
