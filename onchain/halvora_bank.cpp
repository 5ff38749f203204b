/*
 * Encodes the bank's instruction arguments by appending each record's fields to the caller's
 * buffer in a fixed order. That order is the wire format, so moving a line changes what the
 * receiving program reads. The serialize overloads do not write the discriminator;
 * instruction_data puts it in first, whereas the request and sweep builders start their own
 * buffer.
 */
#include "onchain/halvora_bank.hpp"

namespace onchain::halvora_bank::instruction {

namespace {

// These adapters give write_option a callable per value type. It looks at the return type: void
// counts as success, while the Status from write_hashes is passed on to the caller.
void write_u32_value(platform::Bytes& out, std::uint32_t value) { wire::write_u32(out, value); }
void write_u64_value(platform::Bytes& out, std::uint64_t value) { wire::write_u64(out, value); }
void write_public_key(platform::Bytes& out, const BlsPublicKey& key) { wire::write_fixed(out, key); }
platform::Status write_hashes(platform::Bytes& out, const std::vector<Hash32>& hashes) {
    return wire::write_array_list(out, hashes);
}

}  // namespace

platform::Status serialize(const CreateOrAppendRequestBuffer& record, platform::Bytes& buffer) {
    wire::write_fixed(buffer, record.request_seed);
    wire::write_u32(buffer, record.total_proof_hashes);
    wire::write_u32(buffer, record.request_data_length);
    wire::write_fixed(buffer, record.request_account.bytes);
    wire::write_u64(buffer, record.valid_till);
    wire::write_u64(buffer, record.epoch);
    wire::write_u32(buffer, record.leaf_index);
    wire::write_fixed(buffer, record.aggregated_public_key);
    wire::write_fixed(buffer, record.aggregated_signature);
    wire::write_u32(buffer, record.chunk_start_index);
    // A failure here leaves the fields already appended in the buffer, so the caller must discard
    // it.
    if (auto written = write_hashes(buffer, record.proof_hashes); !written) return written;
    wire::write_u32(buffer, record.request_data_offset);
    // The fixed fields and the two list counts take 204 bytes, so a chunk with 24 hashes and no
    // request data encodes to 204 + 768 = 972 bytes.
    return wire::write_byte_list(buffer, record.request_data);
}

platform::Status serialize(const CreateOrAppendMerkleProofBuffer& record, platform::Bytes& buffer) {
    wire::write_fixed(buffer, record.merkle_proof_seed);
    wire::write_u32(buffer, record.total_proof_hashes);
    wire::write_u64(buffer, record.epoch);
    wire::write_u32(buffer, record.leaf_index);
    wire::write_fixed(buffer, record.aggregated_public_key);
    wire::write_u32(buffer, record.chunk_start_index);
    // A chunk of 28 hashes comes to 120 + 896 = 1016 bytes before the discriminator.
    return write_hashes(buffer, record.proof_hashes);
}

platform::Status serialize(const InvalidateRequest& record, platform::Bytes& buffer) {
    wire::write_fixed(buffer, record.request_account.bytes);
    wire::write_u64(buffer, record.valid_till);
    wire::write_fixed(buffer, record.aggregated_signature);
    // An absent option still takes its tag byte. With all four absent the record is 32 + 8 + 32 +
    // 4 = 76 bytes.
    if (auto written = wire::write_option(buffer, record.proof_hashes, write_hashes); !written) return written;
    // Fixed-size optionals cannot fail to encode.
    (void)wire::write_option(buffer, record.leaf_index, write_u32_value);
    (void)wire::write_option(buffer, record.epoch, write_u64_value);
    return wire::write_option(buffer, record.aggregated_public_key, write_public_key);
}

platform::Status serialize(const UpdateMerkleRootState& record, platform::Bytes& buffer) {
    wire::write_u64(buffer, record.epoch);
    wire::write_fixed(buffer, record.merkle_root);
    wire::write_fixed(buffer, record.aggregated_signature);
    // Unlike InvalidateRequest, this record has no optional epoch, since the epoch is already its
    // first field; three tags follow the signature.
    if (auto written = wire::write_option(buffer, record.proof_hashes, write_hashes); !written) return written;
    // Fixed-size optionals cannot fail to encode.
    (void)wire::write_option(buffer, record.leaf_index, write_u32_value);
    return wire::write_option(buffer, record.aggregated_public_key, write_public_key);
}

platform::Bytes request_instruction_data() { return start_instruction_data(kRequest); }

platform::Bytes sweep_instruction_data(std::uint64_t user_deposit_addresses_idx) {
    platform::Bytes data = start_instruction_data(kSweep);
    // Eight discriminator bytes and this index make 16 bytes in total.
    wire::write_u64(data, user_deposit_addresses_idx);
    return data;
}

}  // namespace onchain::halvora_bank::instruction
