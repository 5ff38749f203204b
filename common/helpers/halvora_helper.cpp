/*
 * Decodes NUL-padded account text through the onchain helper and replaces whatever error that
 * gives with one fixed message.
 */
#include "common/helpers/halvora_helper.hpp"

#include "onchain/account_helpers.hpp"

namespace common::helpers {

platform::Result<std::string> bytes_to_string_without_padding(platform::ByteView bytes) {
    auto text = onchain::decode_nul_padded_text(bytes);
    if (!text) return platform::fail_internal("Invalid String");
    return text;
}

}  // namespace common::helpers
