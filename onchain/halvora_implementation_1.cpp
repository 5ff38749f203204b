/*
 * Encodes fill and withdraw arguments as fixed-size records appended to the caller's buffer. Both
 * fills share one template and come to 48 bytes, so only the discriminator written by
 * instruction_data tells them apart.
 */
#include "onchain/halvora_implementation_1.hpp"

namespace onchain::halvora_implementation_1::instruction {

namespace {

template <class Fill>
void serialize_fill(const Fill& record, platform::Bytes& buffer) {
    wire::write_u64(buffer, record.amount);
    wire::write_u64(buffer, record.second_amount);
    wire::write_fixed(buffer, record.request_account.bytes);
}

}  // namespace

void serialize(const InitiateFlashFill& record, platform::Bytes& buffer) { serialize_fill(record, buffer); }

void serialize(const InitiateDelegateFill& record, platform::Bytes& buffer) { serialize_fill(record, buffer); }

void serialize(const Withdraw& record, platform::Bytes& buffer) {
    // All 32 bytes of the amount are written, low byte first, making the record 64 bytes.
    wire::write_fixed(buffer, record.amount.to_le_bytes());
    wire::write_fixed(buffer, record.request_account.bytes);
}

}  // namespace onchain::halvora_implementation_1::instruction
