/*
 * Keeps the serial ledger in memory and moves it between the store and JSON text. Records stay in
 * rising serial order: highest relies on that by reading only the last record, and parse_ledger
 * enforces it while loading. render_ledger and parse_ledger use the same six fields.
 */
#include "ledger.hpp"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "sha256.hpp"
#include "signature.hpp"
#include "store.hpp"

namespace hm {

// Zero when empty, so parse_ledger's check also refuses serial 0 as the first record; after
// records 3 and 7, a next 7 or 5 is refused.
std::uint64_t SerialLedger::highest() const { return records.empty() ? 0 : records.back().serial; }

SerialRecord* SerialLedger::find(std::uint64_t serial) {
    for (auto& r : records)
        if (r.serial == serial) return &r;
    return nullptr;
}

const SerialRecord* SerialLedger::find(std::uint64_t serial) const {
    return const_cast<SerialLedger*>(this)->find(serial);
}

// The first larger serial: with records 3, 5 and 9, after(4) is 5 and after(9) is null.
const SerialRecord* SerialLedger::after(std::uint64_t serial) const {
    for (const auto& r : records)
        if (r.serial > serial) return &r;
    return nullptr;
}

// The newest live record decides, passing over records that were only staged; with no live record
// the answer is unsigned.
bool SerialLedger::signs() const {
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->live) return it->is_signed;
    return false;
}

std::string render_ledger(const SerialLedger& ledger) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : ledger.records)
        list.push_back({{"serial", r.serial},
                        {"sha256", r.sha256},
                        {"version", r.version},
                        {"staged", r.staged},
                        {"live", r.live},
                        {"signed", r.is_signed}});
    nlohmann::ordered_json doc = {{"serials", std::move(list)}};
    return doc.dump(1, ' ', true) + "\n";
}

std::optional<SerialLedger> parse_ledger(std::string_view text, std::string& error) {
    SerialLedger ledger;
    try {
        // Bad JSON, a missing field or a wrong type all throw json exceptions, ending the load
        // with their message; an empty serials array gives an empty ledger.
        const auto doc = nlohmann::json::parse(text);
        for (const auto& item : doc.at("serials")) {
            SerialRecord r;
            r.serial = item.at("serial").get<std::uint64_t>();
            r.sha256 = item.at("sha256").get<std::string>();
            r.version = item.at("version").get<std::string>();
            r.staged = item.at("staged").get<bool>();
            r.live = item.at("live").get<bool>();
            r.is_signed = item.at("signed").get<bool>();
            if (!is_lower_hex64(r.sha256) || r.serial > kMaxSerial || r.serial <= ledger.highest()) {
                error = "serial " + std::to_string(r.serial) + " is not recorded as this tool records it";
                return std::nullopt;
            }
            ledger.records.push_back(std::move(r));
        }
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
        return std::nullopt;
    }
    return ledger;
}

std::optional<IoError> load_ledger(const Store& store, SerialLedger& ledger) {
    ledger = {};
    IoError err;
    const auto text = store.read_serials(err);
    // A missing file is an empty ledger, not an error.
    if (!text) return err.err == ENOENT ? std::nullopt : std::optional<IoError>(err);
    std::string why;
    auto parsed = parse_ledger(*text, why);
    if (!parsed) return IoError{"cannot read the serial record (" + why + ") in", store.serials_path().string(), 0};
    ledger = std::move(*parsed);
    return std::nullopt;
}

std::optional<IoError> save_ledger(const Store& store, const SerialLedger& ledger) {
    return store.put_serials(render_ledger(ledger));
}

}  // namespace hm
