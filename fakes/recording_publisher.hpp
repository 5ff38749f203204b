#pragma once

// A publisher that keeps what it is given instead of handing it to a broker, for tests of code
// that publishes through the one-operation interface.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clients/message_publisher.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace fakes {

struct Publication {
    std::string routing_key;
    std::string body;
    common::clients::Confirmation confirmation;
};

class RecordingPublisher final : public common::clients::MessagePublisher {
public:
    platform::Status publish(std::optional<std::string_view> routing_key, platform::ByteView payload,
                             common::clients::Confirmation confirmation) const override {
        std::lock_guard lock(mutex_);
        if (failure_) return platform::fail_unavailable(*failure_);
        published_.push_back(Publication{std::string(routing_key.value_or("")),
                                         std::string(payload.begin(), payload.end()), confirmation});
        return {};
    }

    // From now on every publication fails with `text` and is not kept.
    void fail_with(std::string text) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(text);
    }

    std::vector<Publication> publications() const {
        std::lock_guard lock(mutex_);
        return published_;
    }

    // The bodies published with `routing_key`, in order.
    std::vector<std::string> bodies(std::string_view routing_key) const {
        std::vector<std::string> out;
        for (const auto& publication : publications()) {
            if (publication.routing_key == routing_key) out.push_back(publication.body);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<Publication> published_;
    std::optional<std::string> failure_;
};

}  // namespace fakes
