#pragma once

#include <string>

#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace common::helpers {

// Text of a fixed-width, NUL-padded text field of request account data: the whole field is
// decoded as UTF-8 and every NUL character is removed, wherever it stands. Bytes that are not
// UTF-8 fail with "Invalid String".
platform::Result<std::string> bytes_to_string_without_padding(platform::ByteView bytes);

}  // namespace common::helpers
