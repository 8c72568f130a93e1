// The store's record of every serial it handed out, launcher/serials.json
// (never served). A serial is spent once it is staged or published, so no two
// manifests ever carry the same one, whatever was staged and abandoned; the
// record also tells whether the store's releases are signed, and which stage
// a later serial overtook.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs_util.hpp"

namespace hm {

class Store;

struct SerialRecord {
    std::uint64_t serial = 0;
    std::string sha256;   // of the manifest's bytes
    std::string version;
    bool staged = false;  // written for an offline signature (build or rollback --stage)
    bool live = false;    // put live: at once, or later by release
    bool is_signed = false;
};

struct SerialLedger {
    std::vector<SerialRecord> records;  // in the order handed out, serials rising

    std::uint64_t highest() const;
    SerialRecord* find(std::uint64_t serial);
    const SerialRecord* find(std::uint64_t serial) const;
    // The record handed out right after `serial`: what overtook a stage.
    const SerialRecord* after(std::uint64_t serial) const;
    // Whether the newest release that went live was signed: then launchers
    // with keys follow this store, and an unsigned release would strand them.
    bool signs() const;
};

std::string render_ledger(const SerialLedger& ledger);
// Nothing when `text` is not a ledger this tool wrote; `error` says why.
std::optional<SerialLedger> parse_ledger(std::string_view text, std::string& error);

// The store's ledger; a store without one (never published, or by an older
// tool) has an empty one.
std::optional<IoError> load_ledger(const Store& store, SerialLedger& ledger);
std::optional<IoError> save_ledger(const Store& store, const SerialLedger& ledger);

}  // namespace hm
